// Verification summary and NDJSON export of the audit log, shared by the `audit` commands and
// the daemon's audit routes.
//
// Stateless free functions, safe to call from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/log.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace velk::auditlog {

struct VerifyResult {
  bool OK = false;
  base::Time LastVerifiedAt;
  std::int64_t TotalEntries = 0;
  std::optional<std::int64_t> FirstCorruptionAt;
  std::int64_t UnauthenticatedAfterKeyed = 0;
  std::optional<std::int64_t> FirstUnauthenticatedAt;
  std::string Error;  // the report's error text when the log did not verify
  // `KeyedStartMissingAt` of the report: the log does not hold the keyed chain's recorded start.
  std::optional<std::int64_t> KeyedStartMissingAt;
};

// The last line of an export: {"_trailer":true,"sha256":..,"hmac":..,"count":..}.
struct ExportTrailer {
  bool Trailer = true;
  std::string SHA256;  // hex SHA-256 over every exported line with its "\n"
  std::string HMAC;    // hex HMAC-SHA256 under the export key over the raw digest
  std::int64_t Count = 0;
};

inline constexpr size_t kExportKeySize = 32;

// Summarises a detailed verification. `log` may be null ("audit log is unavailable"); a zero
// `now` means the current time of the log's clock. `keyedStart`, when given, is where the vault
// recorded that its keyed chain began (see `EnsureKeyedChainSeed`).
base::Result<VerifyResult> Verify(const audit::Log* log, base::Time now,
                                  const std::optional<audit::ChainHead>& keyedStart = std::nullopt);
// The summary of a detailed verification already run, verified at `at`.
VerifyResult SummaryOf(const audit::VerifyReport& report, base::Time at);

// Receives the export's bytes; an error ends the export.
using Writer = std::function<base::Error(std::string_view data)>;

// Writes the events whose timestamps lie within [from, to] (a zero bound is open) as NDJSON,
// then the trailer line. `key` must be 32 bytes ("audit export trailer key must be 32 bytes").
base::Result<ExportTrailer> ExportNDJSON(const Writer& out, const std::vector<audit::Event>& events,
                                         base::ByteView key, base::Time from, base::Time to);

// The trailer as its JSON record.
base::OrderedJson TrailerJson(const ExportTrailer& trailer);

}  // namespace velk::auditlog
