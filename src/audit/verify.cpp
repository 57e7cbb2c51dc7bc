// Reading every event and checking the chain.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "audit/errors.hpp"
#include "audit/internal.hpp"
#include "audit/log.hpp"
#include "base/fs.hpp"
#include "base/quote.hpp"

namespace velk::audit {

namespace {

// Opens the log for reading: the descriptor, -1 when the file does not exist, or
// "open audit log: ...".
base::Result<int> openForReading(const std::string& path) {
  // The -1 for a missing file is a success value, so callers must test for it before they wrap the
  // descriptor or scan it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno == ENOENT) return -1;
  base::Error cause = base::PathError("open", path, errno);
  return base::Fail(base::Errorf(cause, "open audit log: {}", cause));
}

// The key that verifies a line of `scheme` ("" and "sha256": none, i.e. plain SHA-256).
base::Result<base::ByteView> keyForScheme(std::string_view scheme, const base::SecureBytes& key) {
  // Lines without a scheme are checked exactly like "sha256" lines, whether or not the log holds a
  // key.
  if (scheme.empty() || scheme == kSchemeSHA256) return base::ByteView();
  if (scheme == kSchemeHMACSHA256) {
    // An empty view stands for plain SHA-256, so passing an empty key on would turn a missing key
    // into a misleading hash mismatch.
    if (key.empty()) {
      return base::Fail(base::Errorf(ErrHMACKeyNotInstalled, "hmac key not installed for scheme {}",
                                     base::Quote(scheme)));
    }
    // The view borrows from `key`, so the caller has to keep its copy alive while hashing with it.
    return base::ByteView(key);
  }
  return base::Fail(base::NewError("unknown audit scheme {}", base::Quote(scheme)));
}

}  // namespace

base::Result<std::vector<Event>> Log::Events() const {
  auto fd = openForReading(path_);
  if (!fd) return base::Fail(fd.error());
  std::vector<Event> events;
  if (*fd < 0) return events;
  const base::UniqueFd closer(*fd);

  LineScanner scanner(*fd);
  while (auto line = scanner.Next()) {
    // An oversized line makes the whole read fail here, while VerifyDetailed reports the same line
    // as damage at a position.
    if (scanner.tooLong()) return base::Fail(LineTooLongError());
    auto event = DecodeEvent(*line);
    if (!event)
      return base::Fail(base::Errorf(event.error(), "decode audit event: {}", event.error()));
    events.push_back(std::move(*event));
  }
  // Next() also stops on a read failure. Without this check a list cut short would pass for the
  // complete log.
  if (scanner.err()) {
    return base::Fail(base::Errorf(scanner.err(), "scan audit log: {}", scanner.err()));
  }
  return events;
}

base::Result<VerifyReport> Log::VerifyDetailed(const std::optional<ChainHead>& keyedStart) const {
  // One copy of the key serves the whole pass, so a WithKey from another thread cannot change the
  // key between two lines.
  base::SecureBytes key = HMACKey();
  auto fd = openForReading(path_);
  if (!fd) return base::Fail(fd.error());
  VerifyReport report;
  if (*fd < 0) {
    // A missing log verifies as an intact chain of zero entries, and only the missing start shows
    // that entries were expected.
    report.OK = true;
    if (keyedStart) report.KeyedStartMissingAt = keyedStart->Sequence;
    return report;
  }
  const base::UniqueFd closer(*fd);

  // `total` counts the decoded lines, including one that then fails a check. After three good
  // lines, an undecodable fourth gives total 3 and corruption at 4, while a fourth with a wrong
  // hash gives 4 and 4. The tallies of unkeyed lines are reset because they would cover only part
  // of the log.
  auto fail = [&report](std::int64_t total, std::int64_t at, base::Error err) {
    report.OK = false;
    report.TotalEntries = total;
    report.FirstCorruptionAt = at;
    report.Err = std::move(err);
    report.UnauthenticatedAfterKeyed = 0;
    report.FirstUnauthenticatedAt.reset();
    return report;
  };

  std::int64_t n = 0;
  std::string previousHash;
  bool keyedSeen = false;
  bool keyedStartHeld = false;
  LineScanner scanner(*fd);
  while (auto line = scanner.Next()) {
    // A line too long to read is damage at that line, like one that does not decode.
    if (scanner.tooLong()) return fail(n, n + 1, LineTooLongError());
    auto event = DecodeEvent(*line);
    if (!event) {
      return fail(n, n + 1, base::Errorf(event.error(), "decode audit event: {}", event.error()));
    }
    ++n;
    const std::int64_t seq = event->Sequence;
    // The sequence must equal the line's position, which exposes removed, repeated or reordered
    // lines. With sequences 1, 2, 4 the third line fails: the report says 3 and the error text
    // names 4. Past this check `seq` and `n` are equal.
    if (seq != n) return fail(n, n, base::NewError("audit sequence mismatch at {}", seq));
    // `previousHash` starts empty, so the first line passes only with an empty "prev_hash".
    if (event->PrevHash != previousHash) {
      return fail(n, seq, base::NewError("audit chain mismatch at {}", seq));
    }
    // The key is chosen per line, so a log that began unkeyed and became keyed later verifies in
    // one pass.
    auto lineKey = keyForScheme(event->Scheme, key);
    if (!lineKey) {
      return fail(n, seq,
                  base::Errorf(lineKey.error(), "audit scheme at {}: {}", seq, lineKey.error()));
    }
    // The hash is rebuilt from the decoded event, not from the line's raw bytes. An event whose
    // hash cannot be rebuilt counts as a mismatch.
    auto recomputed = HashEvent(*lineKey, *event);
    if (!recomputed || !base::ConstantTimeEqual(recomputed->second, event->Hash)) {
      return fail(n, seq, base::NewError("audit hash mismatch at {}", seq));
    }
    if (event->Scheme == kSchemeHMACSHA256) {
      keyedSeen = true;
      if (keyedStart && seq == keyedStart->Sequence && event->Hash == keyedStart->Hash) {
        keyedStartHeld = true;
      }
    } else if (keyedSeen) {
      // Unkeyed lines before the first keyed one are not counted, and those after it leave the
      // report OK. Schemes sha256, hmac-sha256-v1, sha256, sha256 give a count of 2 and a first
      // position of 3.
      ++report.UnauthenticatedAfterKeyed;
      if (!report.FirstUnauthenticatedAt) report.FirstUnauthenticatedAt = seq;
    }
    previousHash = event->Hash;
  }
  // A read failure discards the report, because the lines seen so far prove neither an intact nor
  // a damaged log.
  if (scanner.err()) {
    return base::Fail(base::Errorf(scanner.err(), "scan audit log: {}", scanner.err()));
  }
  report.OK = true;
  report.TotalEntries = n;
  if (keyedStart && !keyedStartHeld) report.KeyedStartMissingAt = keyedStart->Sequence;
  return report;
}

// No keyed start is passed, and unkeyed lines after keyed ones are not an error here. Callers who
// care about either need VerifyDetailed.
base::Error Log::Verify() const {
  auto report = VerifyDetailed();
  if (!report) return report.error();
  if (report->OK) return {};
  return report->Err;
}

}  // namespace velk::audit
