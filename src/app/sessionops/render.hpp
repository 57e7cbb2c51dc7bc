// The result screens of the session family.
//
// See app/cli/render_parts.hpp for what every renderer promises.
#pragma once

#include <ostream>
#include <string_view>

#include "base/error.hpp"
#include "daemonclient/protocol.hpp"

namespace velk::app::sessionops {

// --- sessions ---

base::Error renderSessionOpenResult(std::ostream& out, std::string_view sessionID,
                                    std::string_view hostLabel, std::string_view projectRoot,
                                    std::string_view expires);
base::Error renderSessionResolveResult(std::ostream& out,
                                       const daemonclient::ResolveSessionResponse& response);

}  // namespace velk::app::sessionops
