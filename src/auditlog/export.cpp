/*
 * Turns verification reports into summaries and writes events out as lines closed by a keyed
 * trailer. During an export each event passes the time filter, is encoded, goes to the writer and
 * then enters a running digest. The trailer is built from that digest once the last event is
 * through, so its own line is not covered by it. Nothing is kept between calls.
 */
#include "auditlog/export.hpp"

#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>

namespace velk::auditlog {

namespace {

// Incremental SHA-256 over the exported lines.
class StreamingSha256 {
 public:
  // Failure here throws instead of giving a Result, so ExportNDJSON can throw as well as return an
  // error.
  StreamingSha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error("sha256: cannot initialise digest");
    }
  }
  void Update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  base::Digest256 Final() {
    base::Digest256 out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &len);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace

base::Result<VerifyResult> Verify(const audit::Log* log, base::Time now,
                                  const std::optional<audit::ChainHead>& keyedStart) {
  if (log == nullptr) return base::Fail(base::Error::New("audit log is unavailable"));
  auto report = log->VerifyDetailed(keyedStart);
  if (!report) return base::Fail(report.error());
  // With a zero `now` the clock is read after the check has finished, so the time marks its end.
  return SummaryOf(*report, now.IsZero() ? log->environment().clock.Now() : now);
}

VerifyResult SummaryOf(const audit::VerifyReport& report, base::Time at) {
  VerifyResult result;
  result.OK = report.OK;
  result.LastVerifiedAt = at;
  result.TotalEntries = report.TotalEntries;
  result.FirstCorruptionAt = report.FirstCorruptionAt;
  result.UnauthenticatedAfterKeyed = report.UnauthenticatedAfterKeyed;
  result.FirstUnauthenticatedAt = report.FirstUnauthenticatedAt;
  result.KeyedStartMissingAt = report.KeyedStartMissingAt;
  // The text stays empty for an OK report, even one with unkeyed lines or a missing keyed start.
  if (!report.OK && report.Err) result.Error = report.Err.message();
  return result;
}

base::OrderedJson TrailerJson(const ExportTrailer& trailer) {
  // The ordered type keeps members as inserted, so the order of these assignments is the order in
  // the trailer line.
  base::OrderedJson j = base::OrderedJson::object();
  j["_trailer"] = trailer.Trailer;
  j["sha256"] = trailer.SHA256;
  j["hmac"] = trailer.HMAC;
  j["count"] = trailer.Count;
  return j;
}

base::Result<ExportTrailer> ExportNDJSON(const Writer& out, const std::vector<audit::Event>& events,
                                         base::ByteView key, base::Time from, base::Time to) {
  // The key is checked before the first write, so a wrong size leaves the output untouched.
  if (key.size() != kExportKeySize) {
    return base::Fail(base::NewError("audit export trailer key must be {} bytes", kExportKeySize));
  }
  StreamingSha256 digest;
  ExportTrailer trailer;
  for (const audit::Event& event : events) {
    // Events outside the bounds enter neither digest nor count. An event exactly at `from` or `to`
    // is kept, since only strictly earlier or later ones are skipped.
    if (!from.IsZero() && event.Timestamp.Before(from)) continue;
    if (!to.IsZero() && event.Timestamp.After(to)) continue;
    auto line = base::EncodeChecked(audit::EventJson(event));
    if (!line) return base::Fail(line.error());
    line->push_back('\n');
    // A failing writer ends the export with earlier lines already delivered and no trailer, so
    // output without a trailer is incomplete.
    if (base::Error err = out(*line)) return base::Fail(err);
    digest.Update(*line);
    ++trailer.Count;
  }
  base::Digest256 sum = digest.Final();
  trailer.SHA256 = base::HexEncode(sum);
  // The HMAC input is the raw 32-byte digest, not its hex text, so a checker must decode "sha256"
  // first.
  trailer.HMAC = base::HexEncode(base::HmacSha256(key, sum));
  auto encoded = base::EncodeChecked(TrailerJson(trailer));
  if (!encoded) return base::Fail(encoded.error());
  encoded->push_back('\n');
  if (base::Error err = out(*encoded)) return base::Fail(err);
  return trailer;
}

}  // namespace velk::auditlog
