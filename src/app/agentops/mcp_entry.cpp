// `velk agent mcp <id>`: the MCP server as an agent's managed wrapper starts it. Before serving
// it tries, within a short limit, to put the agent session environment into this process and
// to register the process with that session; whatever happens there, the server is served, and
// every variable it set is put back afterwards.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>

#include "app/agentops/agent_command.hpp"
#include "app/agentops/session_env.hpp"
#include "base/fd.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "daemonclient/client.hpp"

namespace velk::app::agentops {

namespace {

constexpr base::Duration kDefaultPreflight = std::chrono::milliseconds(250);

}  // namespace

base::Duration agentMCPPreflightTimeout(const base::Environment& env) {
  std::string raw =
      base::TrimSpace(env.processes.Getenv("VELK_AGENT_MCP_PREFLIGHT_TIMEOUT").value_or(""));
  if (raw.empty()) return kDefaultPreflight;
  auto parsed = base::ParseDuration(raw);
  return parsed ? *parsed : kDefaultPreflight;
}

base::Error setMCPEnv(RestoreList& restore, std::string_view name, std::string_view value) {
  const std::string key = base::TrimSpace(name);
  if (key.empty()) return {};
  auto undo = base::SetenvWithUndo(key, value);
  if (!undo) return undo.error();
  restore.push_back(std::move(*undo));
  return {};
}

base::Error prepareAgentMCPEnv(const base::Context& ctx, std::string_view agentID,
                               RestoreList& restore, const Deps& deps) {
  if (!deps.OpenVault) return notConfigured("OpenVault");
  auto handle = deps.OpenVault(ctx);
  if (!handle) return handle.error();
  auto consumer = agentConsumerFor(*handle, agentID, deps);
  if (!consumer) return consumer.error();
  consumer->ProjectRoot =
      base::TrimSpace(completeProjectRoot(ctx, consumer->ProjectRoot, handle->store().env()));
  if (base::Error err = setMCPEnv(restore, "VELK_AGENT_CONSUMER", consumer->Name)) return err;
  if (!consumer->ProjectRoot.empty()) {
    if (base::Error err =
            setMCPEnv(restore, "VELK_AGENT_PROJECT_ROOT", consumer->ProjectRoot)) {
      return err;
    }
  }
  if (!deps.AgentNewStarter) return notConfigured("AgentNewStarter");
  auto starter = deps.AgentNewStarter();
  if (!starter) return starter.error();
  if (!deps.AgentBuildExecutionEnv) return notConfigured("AgentBuildExecutionEnv");
  auto env =
      deps.AgentBuildExecutionEnv(ctx, *handle, *consumer, *starter, "agent:" + consumer->Name);
  if (!env) return env.error();
  const base::SecretString token = sessionTokenOf(*env);
  if (!token.empty()) {
    // The session opened here is this server's own: it is closed once the server has ended.
    if (StarterPtr st = *starter) {
      restore.push_back([st, token] {
        auto [closing, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
        if (auto client = st->Connect(closing)) {
          (void)(*client)->RevokeSession(closing, token.view());  // a daemon gone holds none
          (void)(*client)->Close();
        }
        cancel();
      });
    }
    if (!deps.AgentRegisterProcess) return notConfigured("AgentRegisterProcess");
    if (base::Error err = deps.AgentRegisterProcess(ctx, *starter, token.view(), ::getpid()))
      return err;
  }
  for (const base::SecretString& entry : *env) {
    const std::string_view text = entry.view();
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    auto undo = base::SetenvWithUndo(text.substr(0, eq), text.substr(eq + 1));
    if (!undo) return undo.error();
    if (*undo) restore.push_back(std::move(*undo));
  }
  return {};
}

base::Error agentMCPHandler(const base::Context& ctx, const std::vector<std::string>& args,
                            std::istream& in, std::ostream& out, const Deps& deps,
                            const base::Environment& env) {
  auto [rawID, rest] = splitAgentID(args);
  base::FlagSet flags = newFlagSet("agent mcp");
  if (base::Error err = flags.Parse(rest)) return err;
  if (base::TrimSpace(rawID).empty() || flags.NArg() > 0) {
    return base::NewError("usage: velk agent mcp <agent-id>");
  }
  if (!deps.AgentServeMCP) return base::NewError("agentops: AgentServeMCP not configured");
  RestoreList restore;
  // The restore steps run from the last to the first when the command ends.
  base::ScopeExit runner([&restore] {
    for (auto it = restore.rbegin(); it != restore.rend(); ++it) {
      if (*it) (*it)();
    }
  });
  if (setMCPEnv(restore, "VELK_AGENT_CONSUMER", rawID))
    return deps.AgentServeMCP(ctx, in, out);
  const base::Duration limit = agentMCPPreflightTimeout(env);
  if (limit > base::Duration::zero()) {
    auto [preflight, cancel] = base::WithTimeout(ctx, limit);
    (void)prepareAgentMCPEnv(preflight, rawID, restore, deps);
    cancel();
  } else {
    (void)prepareAgentMCPEnv(ctx, rawID, restore, deps);
  }
  return deps.AgentServeMCP(ctx, in, out);
}

}  // namespace velk::app::agentops
