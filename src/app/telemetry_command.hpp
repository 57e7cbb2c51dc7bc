// The `telemetry` command family: status, preview, enable, disable and forget of the opt-in
// usage ping. Each run reads and writes the telemetry state file afresh.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/cli/subcommand_table.hpp"
#include "app/ui/invocation.hpp"
#include "app/ui/settings.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "telemetry/payload.hpp"

namespace velk::app {

// What status, preview, enable and disable print.
struct telemetryStatusPayload {
  bool Enabled = false;
  bool BlockedByEnv = false;
  std::string LastPingAt;
  std::string InstallIDHashPrefix;
  std::string Endpoint;
  std::int64_t SchemaVersion = 1;
  std::int64_t Commands24h = 0;
  std::int64_t CommandsTotal = 0;
  bool WouldSend = false;
  std::string Reason;
  std::optional<telemetry::Payload> Payload;
};

// The root handler: the first word picks the subcommand; none (or a help word) prints the help
// topic. Another word fails with "unknown telemetry subcommand %q".
base::Error telemetryCommand(const ui::Invocation& call);
// The subcommand words, as completion offers them.
std::vector<cli::subcommandWord> telemetrySubcommands();

// The status record in `env` with the endpoint of `settings`; with `preview` and a ping that
// would be sent, the payload too (a created or rotated install id is saved).
base::Result<telemetryStatusPayload> telemetryStatus(bool preview, const base::Environment& env,
                                                     const ui::Settings& settings);

// The built-in endpoint of `settings` is set and accepted by the endpoint check.
bool telemetryEndpointTrusted(const ui::Settings& settings);

// Asks "Enable telemetry? [y/N]: " on `out` (when given) and reads the answer from `in` through
// `askYesNo` (no input is the default, no).
base::Result<bool> confirmTelemetry(std::istream* in, std::ostream* out);

}  // namespace velk::app
