// The shapes every command family's dependency record uses to reach the command line's shared
// project lookup and renderers. Each family takes them into its own namespace.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace velk::app::ui {

// A project root as a command sees it.
struct ProjectContext {
  std::string Root;  // canonical project root, or the working directory
  bool LooksLikeGitRepo = false;
};

// Writes the payload as JSON when the command's switch or the global one is set, otherwise
// runs the human renderer on the same writer.
using HumanRenderer = std::function<base::Error(std::ostream& out)>;
using RenderJSONOrHumanFunc =
    std::function<base::Error(const base::Context& ctx, std::ostream& out, bool jsonFlag,
                              const base::OrderedJson& payload, const HumanRenderer& human)>;

// Label-value pairs in display order, and the simple action block that shows them.
using LabelValues = std::vector<std::pair<std::string, std::string>>;
using RenderSimpleActionFunc =
    std::function<base::Error(const base::Context& ctx, std::ostream& out, std::string_view title,
                              std::string_view lead, const LabelValues& pairs)>;

}  // namespace velk::app::ui
