// The choice between JSON and human output that every command makes.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <ostream>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace velk::app::cli {

using humanRenderer = std::function<base::Error(std::ostream& out)>;

// Writes `value` with the common JSON response writer ("_schema":1 first, then a newline).
base::Error writeJSONResponse(std::ostream& out, const base::Json& value);
base::Error writeJSONResponse(std::ostream& out, const base::OrderedJson& value);

// Whether the command writes JSON: its own switch or the global `json` switch is set.
bool wantsJSON(const base::Context& ctx, bool jsonFlag);

// The payload through the JSON writer when the command's own switch or the global `json`
// switch is set; otherwise the human renderer on the same writer.
base::Error renderJSONOrHuman(const base::Context& ctx, std::ostream& out, bool jsonFlag,
                              const base::Json& payload, const humanRenderer& human);
base::Error renderJSONOrHuman(const base::Context& ctx, std::ostream& out, bool jsonFlag,
                              const base::OrderedJson& payload, const humanRenderer& human);

}  // namespace velk::app::cli
