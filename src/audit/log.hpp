// The append-only, hash-chained audit log (audit.jsonl under the home directory).
//
// Each line is one `Event` in compact JSON. Every event carries the "hash" of the line before
// it; its own "hash" is HMAC-SHA256 under the log's key ("hmac-sha256-v1") when the `Log`
// holds a key, else SHA-256 ("sha256"), over the compact encoding of "sequence", "timestamp",
// "type", "actor" (left out when empty), "details" (left out when absent or empty) and
// "prev_hash", in that order. Appends are serialised within a `Log` by its mutex and across
// `Log` values and processes by flock(2) on the sibling file audit.jsonl.lock.
//
// A `Log` is shared by reference (`LogPtr`) and safe to use from several threads at once.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Event carries its free-form details by value, so it needs the complete JSON type (the
// precompiled header holds it already).
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "paths/paths.hpp"

namespace velk::audit {

inline constexpr std::string_view kSchemeHMACSHA256 = "hmac-sha256-v1";
inline constexpr std::string_view kSchemeSHA256 = "sha256";

// One line of the log. JSON members in declaration order.
struct Event {
  std::int64_t Sequence = 0;  // "sequence": 1 for the first line, +1 per line
  base::Time Timestamp;       // "timestamp": RFC 3339, UTC
  std::string Type;           // "type"
  std::string Actor;          // "actor": left out when empty
  base::Json Details;         // "details": an object; left out when null or empty
  std::string PrevHash;       // "prev_hash": "" on the first line
  std::string Hash;           // "hash": 64 lower-case hex digits
  std::string Scheme;         // "scheme": left out when empty (read as "sha256")
};

// The result of a detailed verification.
struct VerifyReport {
  bool OK = false;
  std::int64_t TotalEntries = 0;
  std::optional<std::int64_t> FirstCorruptionAt;
  base::Error Err;
  std::int64_t UnauthenticatedAfterKeyed = 0;
  std::optional<std::int64_t> FirstUnauthenticatedAt;
  // When the verification was given the start of the keyed chain (where the vault says its keyed
  // chain began) and the log does not hold a keyed entry of that hash at that sequence: that
  // sequence. Set only in an OK report: the log links, but not to the chain the vault began.
  std::optional<std::int64_t> KeyedStartMissingAt;
};

// The end of the chain: the last event's sequence and hash (0 and "" for an empty log).
struct ChainHead {
  std::int64_t Sequence = 0;
  std::string Hash;
};

// The identity of the log file at one moment; a cached last event is trusted only while the
// file's state is unchanged.
struct FileState {
  std::int64_t size = 0;
  std::int64_t modTimeNanos = 0;
  std::int64_t changeTimeSec = 0;
  std::int64_t changeTimeNsec = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool cacheable = false;
  friend bool operator==(const FileState&, const FileState&) = default;
};

// The steps of appending below the environment; tests replace them to fail the open, cut a
// write short or make every file state uncacheable.
struct LogSteps {
  // Opens the log write-only for appending (created 0600); gives the descriptor.
  std::function<base::Result<int>(const std::string& path)> OpenAppend;
  // The write of an appended line (write(2)).
  std::function<ssize_t(int fd, const void* data, size_t size)> Write;
  std::function<FileState(const struct stat& st)> FileStateFromStat;

  // The real write and the real file state.
  static LogSteps System();
};

class Log {
 public:
  // A log over `path` with the environment's clock and file system and no key. `env` must
  // outlive the log. Prefer New / NewForPaths.
  explicit Log(std::string path, const base::Environment& env, LogSteps steps = LogSteps::System());
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Stores a copy of `key` (empty clears it) and returns this log. The cache is untouched.
  Log& WithKey(base::ByteView key);
  // A copy of the stored key; empty when there is none.
  base::SecureBytes HMACKey() const;
  // Where a log that holds no key may still learn one: asked before every append while the log
  // has no key (appends wait for the answer, one question at a time); a non-empty answer keys
  // the log from then on. For a process that starts before the key exists.
  using KeySource = std::function<base::SecureBytes()>;
  Log& WithKeySource(KeySource source);

  // Appends one event and returns it as written. `details` must be null or an object.
  // Text that is not valid UTF-8 in the type, the actor and the details (keys and strings)
  // is repaired first, each bad byte becoming U+FFFD.
  base::Result<Event> Append(std::string_view type, std::string_view actor,
                             const base::Json& details);
  base::Result<Event> Append(std::string_view type, std::string_view actor);

  // The last event's sequence and hash; {0, ""} for a missing or empty log.
  base::Result<ChainHead> Checkpoint();
  // Every event in file order; a missing log gives an empty list.
  base::Result<std::vector<Event>> Events() const;
  // Checks the whole chain. The error is set only when the file cannot be read at all. With
  // `keyedStart`, the report also says whether the log holds that keyed entry.
  base::Result<VerifyReport> VerifyDetailed(
      const std::optional<ChainHead>& keyedStart = std::nullopt) const;
  // Success when the log verifies, else the error that stopped verification.
  base::Error Verify() const;

  const std::string& path() const { return path_; }
  // The environment the log was made with.
  const base::Environment& environment() const { return *env_; }

 private:
  struct LastEvent;
  base::Result<LastEvent> readLastLocked() REQUIRES(mu_);
  void cacheEvent(const Event& event) REQUIRES(mu_);
  void clearCache() REQUIRES(mu_);
  void adoptKeyFromSource() EXCLUDES(mu_);

  // Serialises the questions to `keySource_`; taken before `mu_`, never while holding it.
  base::Mutex keySourceMu_;
  mutable base::Mutex mu_;
  std::string path_;
  const base::Environment* env_;
  LogSteps steps_;
  base::SecureBytes key_ GUARDED_BY(mu_);
  KeySource keySource_ GUARDED_BY(mu_);
  std::optional<Event> cachedEvent_ GUARDED_BY(mu_);
  FileState cachedState_ GUARDED_BY(mu_);
  bool cacheValid_ GUARDED_BY(mu_) = false;
};

using LogPtr = std::shared_ptr<Log>;

// A log over the per-user audit path (the error of resolving the paths unchanged). `env` must
// outlive the log.
base::Result<LogPtr> New(const base::Environment& env);
// A log over `p.AuditPath`.
LogPtr NewForPaths(const paths::Paths& p, const base::Environment& env);

// --- Encoding (the exact bytes the chain depends on) -------------------------------------

// The event as a record with all eight members (the optional ones left out when empty).
base::OrderedJson EventJson(const Event& event);
// The compact line, without the newline. Fails for numbers that cannot be encoded (NaN).
base::Result<std::string> EncodeEvent(const Event& event);
// The bytes the hash covers: "sequence", "timestamp", "type", "actor", "details", "prev_hash".
base::Result<std::string> HashedBytes(const Event& event);
// One line decoded into an Event: unknown members ignored, names matched without regard to
// case, every detail number read as a double-precision value.
base::Result<Event> DecodeEvent(std::string_view line);

// Takes the cross-process lock for the log at `logPath` (flock(2) through `env`); the result
// releases it. Errors: "open audit lock: ...", "lock audit log: <errno text>".
base::Result<std::function<void()>> LockAuditFile(const std::string& logPath,
                                                  const base::Environment& env);

}  // namespace velk::audit
