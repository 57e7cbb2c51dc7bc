// The agent command family's view of the command line: the `Deps` record through which
// `velk agent` reaches the vault, the daemon, the agents' configuration files and the output
// functions, and the records it exchanges with them.
//
// The command line fills the record for each command (`defaultAgentDeps` in `app`); the
// family only calls through it. A record is built for one command and used on its thread.
#pragma once

#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/agentops/supported.hpp"
#include "app/ui/family_types.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/flags.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "daemonclient/protocol.hpp"
#include "daemonclient/starter.hpp"
#include "store/store.hpp"

namespace velk::daemonclient {
class Client;
}  // namespace velk::daemonclient

namespace velk::app::agentops {

// The way to the daemon: the command line's starter itself.
using Starter = daemonclient::Starter;
using StarterPtr = daemonclient::StarterPtr;

// The result of wiring one agent's MCP configuration.
struct AgentSetupOutcome {
  std::string ID;          // "id"
  std::string Label;       // "label"
  std::string ConfigPath;  // "config_path"
  std::string BackupPath;  // "backup_path", left out when empty
  bool Changed = false;    // "changed"
  // The user's keys of velk's entry that the rewrite left out, kept in the backup
  // ("dropped_keys", left out when empty).
  std::vector<std::string> Dropped;

  friend bool operator==(const AgentSetupOutcome&, const AgentSetupOutcome&) = default;
};

using ui::HumanRenderer;
using ui::LabelValues;
using ui::ProjectContext;
using ui::RenderJSONOrHumanFunc;
using ui::RenderSimpleActionFunc;

struct Deps {
  // The status report of one agent (a free-form table).
  std::function<base::Result<base::Json>(const base::Context& ctx, std::string_view agentID)>
      AgentStatus;
  std::function<base::Result<store::AgentConsumer>(store::Handle& handle, std::string_view name)>
      StoreGetAgent;
  std::function<base::Result<StarterPtr>()> AgentNewStarter;
  // The agent session's environment entries ("NAME=value"); they carry the session token.
  std::function<base::Result<base::EnvList>(const base::Context& ctx, store::Handle& handle,
                                            const store::AgentConsumer& consumer,
                                            const StarterPtr& starter, std::string_view hostLabel)>
      AgentBuildExecutionEnv;
  std::function<base::Error(const base::Context& ctx, const StarterPtr& starter,
                            std::string_view sessionToken, int pid)>
      AgentRegisterProcess;
  std::function<base::Error(const base::Context& ctx, std::istream& in, std::ostream& out)>
      AgentServeMCP;
  std::function<base::Result<std::vector<profiles::SupportStatus>>()> AgentLoadSupportStatuses;
  std::function<base::Result<store::Handle>(const base::Context& ctx)> OpenVault;
  std::function<std::map<std::string, std::string>()> AgentConfigPaths;
  RenderJSONOrHumanFunc RenderJSONOrHuman;
  RenderSimpleActionFunc RenderSimpleAction;
  std::function<base::Error(std::ostream& out, const std::vector<std::string>& words)>
      PrintHelpTopic;
};

}  // namespace velk::app::agentops
