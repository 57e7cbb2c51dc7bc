// The usage ping's report: counters under allow-listed keys, a hashed install id, the version
// and the platform, and nothing else. Stateless; safe to use from several threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "telemetry/state.hpp"

namespace velk::telemetry {

struct CommandCount {
  std::string Name;
  std::int64_t Count = 0;
};

struct Payload {
  std::int64_t SchemaVersion = 0;
  std::string InstallIDHash;
  std::string VelkVersion;
  std::string OS;
  std::string Arch;
  std::string InstallMethod;
  std::int64_t PeriodHours = 0;
  std::int64_t Commands24h = 0;
  std::int64_t CommandsTotal = 0;
  std::vector<CommandCount> TopRootCommands;
  Counts Setup;
  Counts Features;
  Counts Safety;
  Counts Errors;
  Counts Performance;
};

inline const base::Error ErrTelemetryDisabled = base::Error::Sentinel("telemetry is disabled");

struct BuiltPayload {
  Payload payload;
  State state;  // the state after the install-id step; the caller saves it to keep the change
};

// The report for `state` at `now` (the zero time means the clock of `env`); a new install id
// comes from `env`'s randomness. Errors: "telemetry is disabled", "generate telemetry install
// id: %w".
base::Result<BuiltPayload> BuildPayload(const State& state, std::string_view version,
                                        std::string_view installMethod, base::Time now,
                                        const base::Environment& env);
// The first allow-list or format rule the payload breaks.
base::Error ValidatePayload(const Payload& payload);
// The validated payload as compact JSON.
base::Result<std::string> EncodePayload(const Payload& payload);
// The payload's JSON object (every member written), without validation.
base::OrderedJson ToJson(const Payload& payload);
// A counter table as a JSON object, keys in ascending byte order.
base::OrderedJson countsJSON(const Counts& counts);
// At most `limit` allow-listed rows, highest count first, equal counts by name.
std::vector<CommandCount> topRootCommands(const Counts& counts, size_t limit);

}  // namespace velk::telemetry
