// Helpers shared by the subcommands that run inside an agent session (launch, shell, mcp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/agentops/deps.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/flags.hpp"
#include "base/proc.hpp"
#include "base/secret.hpp"

namespace velk::app::agentops {

// The option set of a subcommand (errors come back to the caller, nothing is printed).
base::FlagSet newFlagSet(std::string_view name);
// The agent id (the first argument when it does not begin with "-") and the arguments after it.
std::pair<std::string, std::vector<std::string>> splitAgentID(const std::vector<std::string>& args);
// "agentops: <field> not configured".
base::Error notConfigured(std::string_view field);

// The saved consumer of `id`, or an unsaved one named `id` whose project root is
// VELK_AGENT_PROJECT_ROOT (trimmed) and whose configuration path is the agent table's.
base::Result<store::AgentConsumer> agentConsumerFor(store::Handle& handle, std::string_view id,
                                                    const Deps& deps);
// The consumer's root when set; else VELK_AGENT_PROJECT_ROOT; else the working directory's git
// repository; else empty.
std::string completeProjectRoot(const base::Context& ctx, std::string_view root,
                                const base::Environment& env);
// The project at `root` (trimmed): its canonical path and whether it looks like a git repository.
base::Result<ProjectContext> projectContextOf(const base::Context& ctx, std::string_view root,
                                              const base::Environment& env);
// The value of the first "VELK_SESSION_TOKEN=" entry, or empty.
base::SecretString sessionTokenOf(const base::EnvList& env);

}  // namespace velk::app::agentops
