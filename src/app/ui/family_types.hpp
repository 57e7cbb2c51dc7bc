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
#include "store/store.hpp"

namespace velk::app::ui {

// The colour inputs of one output, as the command-family wiring fills them.
struct ColorOptions {
  bool Interactive = false;  // the output writer is an interactive terminal
  bool Disable = false;      // the global no-colour switch
  bool NoColorEnv = false;   // NO_COLOR is set (not empty) in the writer's environment
  bool Quiet = false;        // the global quiet switch
  bool Verbose = false;      // the global verbose switch

  friend bool operator==(const ColorOptions&, const ColorOptions&) = default;
};

// A project root as a command sees it.
struct ProjectContext {
  std::string Root;  // canonical project root, or the working directory
  bool LooksLikeGitRepo = false;
};

// A project's binding after making sure it exists.
struct EnsuredBinding {
  store::Binding Binding;
  std::vector<store::VisibleReference> References;
  bool Created = false;  // bound by this call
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
