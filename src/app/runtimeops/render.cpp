/*
 * Lays out the result screens for backups and the daemon ping. Each text screen is a headline
 * stage followed by a block of key and value pairs, and a failed write of the first part ends the
 * screen with that error.
 */
#include "app/runtimeops/render.hpp"

#include <fmt/format.h>

#include "app/cli/json_output.hpp"
#include "app/cli/output.hpp"
#include "app/cli/render_parts.hpp"
#include "app/cli/stream_write.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace velk::app::runtimeops {
// --- runtime ---

base::Error renderBackupResult(std::ostream& out, std::string_view title, std::string_view lead,
                               std::string_view path, const store::AuditCheckpoint& checkpoint) {
  if (auto err = cli::cliWriteStage(out, title, lead)) return err;
  // The sequence and hash come straight from the checkpoint the caller passes; nothing is looked
  // up here.
  return cli::cliWriteKeyValues(out, "Details",
                                {{"Path", cli::cliDisplayPath(out, path)},
                                 {"Audit sequence", std::to_string(checkpoint.Sequence)},
                                 {"Audit hash", checkpoint.Hash}});
}

base::Error renderPingResult(std::ostream& out, const daemonclient::PingResponse& ping) {
  if (auto err = cli::cliWriteStage(out, "Daemon reachable", "The local VELK daemon responded.")) {
    return err;
  }
  return cli::cliWriteKeyValues(out, "Daemon",
                           {{"Name", ping.Name},
                            {"Version", ping.Version},
                            {"Server time", base::FormatRFC3339(ping.ServerTime)}});
}

base::Error renderPingJSONOrHuman(const base::Context& ctx, std::ostream& out, bool jsonFlag,
                                  const daemonclient::PingResponse& ping) {
  // The JSON value is built in both modes, since it is an ordinary argument. The lambda holds
  // `ping` by reference, so it must run before this function returns.
  return cli::renderJSONOrHuman(ctx, out, jsonFlag, daemonclient::ToJson(ping),
                           [&ping](std::ostream& w) { return renderPingResult(w, ping); });
}

}  // namespace velk::app::runtimeops
