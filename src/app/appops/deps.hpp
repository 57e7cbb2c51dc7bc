// The app command family's view of the command line: the `Deps` record through which
// `velk app` reaches the vault, the daemon, the file system and the output functions, and the
// records it exchanges with them.
//
// The command line fills the record for each command (`defaultAppDeps` in `app`); the family
// only calls through it. A record is built for one command and used on its thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/family_types.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/flags.hpp"
#include "base/json.hpp"
#include "store/store.hpp"

namespace velk::runner {
struct Result;  // the outcome of one child run
}  // namespace velk::runner

namespace velk::app::appops {

// A tri-state switch: not set means the decision is taken later.
struct OptionalBool {
  bool Set = false;    // the user decided
  bool Value = false;  // the decision

  friend bool operator==(const OptionalBool&, const OptionalBool&) = default;
};

// The settings of one `app connect`.
struct AppConnectConfig {
  std::string Name;         // trimmed
  std::string ProjectRoot;  // canonical; empty for an app without a project
  std::string Target;       // manifest target name, trimmed
  std::string Command;      // trimmed
  std::string DotenvEnv;    // the variable that receives the temporary dotenv file's path
  OptionalBool InstallLauncher;
  OptionalBool AddToPath;
  std::map<std::string, std::string> LiteralEnv;
  std::map<std::string, std::string> EnvMappings;
  std::map<std::string, std::string> FileMappings;
  std::map<std::string, std::string> DotenvMappings;

  friend bool operator==(const AppConnectConfig&, const AppConnectConfig&) = default;
};

// The outcome of putting the launcher directory on PATH.
struct AppPathUpdate {
  std::string ConfigPath;  // "config_path", left out when empty: the start-up file examined
  bool Changed = false;    // "changed": whether it was written

  friend bool operator==(const AppPathUpdate&, const AppPathUpdate&) = default;
};

// A saved app and what its launcher step did to PATH.
struct ConsumerOutcome {
  store::AppConsumer Consumer;
  AppPathUpdate PathUpdate;
};

using ui::HumanRenderer;
using ui::LabelValues;
using ui::ProjectContext;
using ui::RenderJSONOrHumanFunc;
using ui::RenderSimpleActionFunc;

struct Deps {
  // Runs the app in the mode "run" or "shell", reaching the daemon through the command's own
  // starter.
  std::function<base::Result<runner::Result>(
      const base::Context& ctx, store::Handle& handle, const store::AppConsumer& consumer,
      const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
      std::string_view mode)>
      AppExecuteConsumer;
  std::function<base::Result<store::Handle>(const base::Context& ctx)> OpenVault;
  std::function<void(std::string_view eventType, std::string_view actor, const base::Json& details)>
      AppendAudit;
  RenderJSONOrHumanFunc RenderJSONOrHuman;
  std::function<base::Error(std::ostream& out, const std::vector<std::string>& words)>
      PrintHelpTopic;
  std::function<base::Result<ProjectContext>(const base::Context& ctx, std::string_view root)>
      ResolveProjectRoot;
  std::function<base::Result<ConsumerOutcome>(const base::Context& ctx, store::Handle& handle,
                                              const AppConnectConfig& config, std::istream& in,
                                              std::ostream& out, std::ostream& err)>
      ConnectConsumer;
  // Refuses the command in an agent-protected context, so that an agent cannot wire itself a
  // new way to vault items; unset, nothing is refused.
  std::function<base::Error(const base::Context& ctx, store::Handle& handle)>
      RefuseProtectedContext;
};

}  // namespace velk::app::appops
