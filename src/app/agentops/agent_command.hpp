// `velk agent`: connects coding agents to velk and runs them under it. Every subcommand reaches
// the vault, the daemon, the agents' files and the output only through the `Deps` record it is
// given, runs on the calling thread and ends with it.
//
// An agent id comes first: the first argument that does not begin with "-" is the id, and
// options follow it.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agentconfig/editors.hpp"
#include "agentconfig/table.hpp"
#include "app/agentops/deps.hpp"
#include "app/cli/subcommand_table.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/flags.hpp"
#include "base/proc.hpp"

namespace velk::app::agentops {

// Dispatches `velk agent <subcommand>`; `err` is used by launch and shell only, and `env` (the
// user's shell) by shell.
base::Error AgentCommand(const base::Context& ctx, const std::vector<std::string>& args,
                         std::istream& in, std::ostream& out, const Deps& deps, std::ostream& err,
                         const base::Environment& env);

base::Error agentConnectHandler(const base::Context& ctx, const std::vector<std::string>& args,
                                std::ostream& out, const Deps& deps, const base::Environment& env);
base::Error agentDisconnectHandler(const base::Context& ctx, const std::vector<std::string>& args,
                                   std::ostream& out, const Deps& deps);
base::Error agentListHandler(const base::Context& ctx, const std::vector<std::string>& args,
                             std::ostream& out, const Deps& deps);
base::Error agentStatusHandler(const base::Context& ctx, const std::vector<std::string>& args,
                               std::ostream& out, const Deps& deps);
base::Error agentListSupportedHandler(const base::Context& ctx,
                                      const std::vector<std::string>& args, std::ostream& out,
                                      const Deps& deps, const base::Environment& env);
base::Error agentMCPHandler(const base::Context& ctx, const std::vector<std::string>& args,
                            std::istream& in, std::ostream& out, const Deps& deps,
                            const base::Environment& env);
base::Error agentLaunchHandler(const base::Context& ctx, const std::vector<std::string>& args,
                               std::istream& in, std::ostream& out, const Deps& deps,
                               std::ostream& err, const base::Environment& machine, bool shellMode);

// The agent table's row of `agentID` ("unsupported setup agent %q" when there is none).
base::Result<agentconfig::setupAgentSpec> agentTableRow(std::string_view agentID,
                                                        const base::Environment& env);
// The velk home as agents are wired to it: absolute, because the wrapper, the agent's
// configuration and a launched agent's environment outlive the working directory a relative
// VELK_HOME was given in (an agent started elsewhere would run a wrapper found there).
base::Result<std::string> agentHome(const base::Environment& env);
// One agent of the table's wiring under the home `home`, checked and worked out before anything
// is written ("unsupported setup agent %q" for an id the table lacks).
base::Result<agentconfig::plannedAgentConfig> planAgentWiring(std::string_view agentID,
                                                              std::string_view home,
                                                              const base::Environment& env);
// Writes a planned wiring; a write that fails takes back what the call wrote before it.
base::Result<AgentSetupOutcome> applyAgentWiring(const agentconfig::plannedAgentConfig& plan,
                                                 const base::Environment& env);
// Wires one agent of the table (wrapper and configuration entry) under the home `home`.
base::Result<AgentSetupOutcome> writeAgentConfig(std::string_view agentID, std::string_view home,
                                                 const base::Environment& env);
// Takes velk's entry out of the agent's configuration file at `path`.
base::Error removeAgentConfig(std::string_view agentID, std::string_view path,
                              const base::Environment& env);

base::Error printAgentHelp(std::ostream& out);
// The subcommand words that completion offers.
std::vector<cli::subcommandWord> agentSubcommands();

// VELK_AGENT_MCP_PREFLIGHT_TIMEOUT (of `env`) read as a duration; 250ms when unset, blank or
// invalid.
base::Duration agentMCPPreflightTimeout(const base::Environment& env);

// The restore steps of variables the command set, run from last to first.
using RestoreList = std::vector<std::function<void()>>;
// Sets one variable of this process and records how to undo it.
base::Error setMCPEnv(RestoreList& restore, std::string_view name, std::string_view value);
// Puts the agent session environment into this process (best effort; the first failure ends it).
base::Error prepareAgentMCPEnv(const base::Context& ctx, std::string_view agentID,
                               RestoreList& restore, const Deps& deps);

}  // namespace velk::app::agentops
