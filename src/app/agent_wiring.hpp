// The command line's side of the agent family: the operations `defaultAgentDeps` puts into the
// family's record (the status report, the agent session environment) and the root handler of
// `velk agent`.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/agentops/deps.hpp"
#include "app/ui/invocation.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "daemonclient/protocol.hpp"
#include "daemonclient/starter.hpp"
#include "store/store.hpp"

namespace velk::app {

// The handler of the root command `agent`: `AgentCommand` over `defaultAgentDeps`.
base::Error agentConsumerCommand(const ui::Invocation& call);

// The status report of one agent (a map written in ascending key order).
base::Result<base::Json> agentStatus(const base::Context& ctx, std::string_view agentID,
                                     const base::Environment& env);

// The agent session environment for `consumer`; binds its project, reaches the daemon and opens
// an agent-safe session.
base::Result<base::EnvList> buildAgentExecutionEnv(const base::Context& ctx, store::Handle& handle,
                                                   const daemonclient::StarterPtr& starter,
                                                   std::string_view hostLabel,
                                                   const store::AgentConsumer& consumer);
daemonclient::OpenSessionRequest agentOpenSessionRequest(std::string_view hostLabel,
                                                         const store::AgentConsumer& consumer,
                                                         const base::Environment& env);
// Sends the agent session request.
base::Result<daemonclient::OpenSessionResponse> openAgentSession(
    const base::Context& ctx, const std::shared_ptr<daemonclient::Client>& client,
    std::string_view hostLabel, const store::AgentConsumer& consumer,
    const base::Environment& env);
// Binds process `pid` to the session of `token`; nothing to do for an empty token or pid <= 0.
base::Error registerProtectedProcess(const base::Context& ctx,
                                     const daemonclient::StarterPtr& starter,
                                     std::string_view token, int pid);

}  // namespace velk::app
