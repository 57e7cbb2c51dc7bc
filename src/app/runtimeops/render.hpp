// The result screens of the runtime family: backups and the daemon ping.
//
// See app/cli/render_parts.hpp for what every renderer promises.
#pragma once

#include <ostream>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "daemonclient/protocol.hpp"
#include "store/store.hpp"

namespace velk::app::runtimeops {

// --- runtime ---

base::Error renderBackupResult(std::ostream& out, std::string_view title, std::string_view lead,
                               std::string_view path, const store::AuditCheckpoint& checkpoint);
base::Error renderPingResult(std::ostream& out, const daemonclient::PingResponse& ping);
base::Error renderPingJSONOrHuman(const base::Context& ctx, std::ostream& out, bool jsonFlag,
                                  const daemonclient::PingResponse& ping);

}  // namespace velk::app::runtimeops
