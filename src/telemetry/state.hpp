// The local memory of opt-in usage telemetry: consent, the yearly install id, the counters of
// successful root commands since the last usage ping, and earlier install hashes kept for
// erasure requests.
//
// A `Store` is a plain value naming the state file; every operation reads and writes the file
// afresh without a lock, so two processes finishing together each write their own copy and the
// later write stands. The allow-lists are built once and only read afterwards; everything here
// is safe to call from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace velk::telemetry {

// A counter table: key -> count.
using Counts = std::map<std::string, std::int64_t>;

// An earlier install hash to be erased; a zero `ExpiresAt` never expires.
struct ErasureID {
  std::string Hash;
  base::Time ExpiresAt;
};

struct State {
  bool Enabled = false;
  base::Time ConsentAt;
  std::string InstallID;  // 64 lower-case hexadecimal characters
  std::int64_t InstallYear = 0;
  base::Time LastPingAt;
  std::int64_t Commands24h = 0;
  std::int64_t CommandsTotal = 0;
  Counts RootCommands;
  Counts Setup;
  Counts Features;
  Counts Safety;
  Counts Errors;
  Counts Performance;
  std::vector<ErasureID> ErasureIDs;
};

inline const base::Error ErrBlockedByEnv =
    base::Error::Sentinel("telemetry blocked by VELK_TELEMETRY_DISABLED");
inline const base::Error ErrTestContextPath =
    base::Error::Sentinel("telemetry state path must be explicit in test contexts");

// The state file. A blank `Path` means velk-telemetry.json in the user configuration directory
// of `env` (outside a test context: under VELK_TEST=1 only with
// VELK_TELEMETRY_ALLOW_DEFAULT_STATE_PATH=1).
struct Store {
  // Variables, the default location and the install id's randomness; must outlive the store.
  const base::Environment& env;
  std::string Path;

  // A missing file or one that does not decode gives the empty state and no error.
  base::Result<State> Load() const;
  // Replaces the file with indented JSON and a newline through a temporary file and a rename;
  // mode 0600 when created, an existing file's mode otherwise.
  base::Error Save(const State& state) const;
  // Records consent at `now`; refused while the environment blocks telemetry.
  base::Result<State> Enable(base::Time now) const;
  // Withdraws consent; nothing else changes.
  base::Result<State> Disable() const;
  // The install hashes to erase: the current one first, then the kept erasure ids, without
  // repeats. Changes nothing.
  base::Result<std::vector<std::string>> ErasureHashes() const;
  // Deletes the state file and gives `ErasureHashes` as they were.
  base::Result<std::vector<std::string>> Forget() const;
  // Counts one successful allow-listed root command; silent, never fails.
  void RecordRootCommand(std::string_view name, base::Time now) const;

  // The state file's path.
  base::Result<std::string> path() const;
};

// VELK_TELEMETRY_DISABLED, lower-cased and trimmed, is "1", "on", "yes" or "true".
bool DisabledByEnv(const base::Environment& env);

// SHA-256 over a fixed label, NUL, the id, NUL and the year in decimal, as lower-case hex.
std::string InstallHash(std::string_view installID, std::int64_t year);

// The allow-lists.
const std::set<std::string>& RootCommandAllowList();
const std::set<std::string>& SetupAllowList();
const std::set<std::string>& InstallMethodAllowList();
const std::set<std::string>& FeaturesAllowList();
const std::set<std::string>& SafetyAllowList();
const std::set<std::string>& ErrorsAllowList();
const std::set<std::string>& PerformanceAllowList();
// One to 64 characters of letters, digits, ".", "_", "+" and "-".
bool IsToken(std::string_view text);

// The keys (trimmed) of `counts` that are in `allowed` with a count above 0.
Counts cloneAllowed(const Counts& counts, const std::set<std::string>& allowed);
// The keys with a count above 0, in ascending byte order.
std::vector<std::string> sortedCountKeys(const Counts& counts);
// Makes sure the state holds an install id of the UTC year of `t`; a replaced id of an
// earlier year is kept as an erasure id for 400 days.
base::Error ensureInstallID(State& state, base::Time t, const base::Environment& env);
// Trims the install id and drops blank erasure ids and those expired at `now`.
void normalizeState(State& state, base::Time now);
// Trimmed, non-empty, first occurrences in order.
std::vector<std::string> dedupeStrings(const std::vector<std::string>& list);
// The UTC calendar year of `t`.
std::int64_t utcYear(base::Time t);

// The state file's JSON text (indented, newline-terminated) and its reader.
std::string encodeState(const State& state);
base::Result<State> decodeState(std::string_view text);

}  // namespace velk::telemetry
