// Diagnostics of what can pin a coding agent to the wrong velk executable, or cut it off: a
// managed wrapper that is empty or cut short, a managed wrapper whose configured executable is
// gone, an agent MCP server process still running another executable, and an agent
// configuration that sets VELK_AGENT_VELK for velk's entry. The doctor reports the one line
// `detectManagedAgentMCPWrapperProblems` gives. Nothing here changes a file or a process, and
// nothing fails: whatever cannot be read counts as nothing found.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.hpp"
#include "base/error.hpp"

namespace velk::agentconfig {

// One running agent MCP server from the process table.
struct liveAgentMCPProcess {
  std::string PID;
  std::string Binary;  // the executable as listed, possibly several words
  std::string AgentID;
};

// The process table as `ps -axo pid=,command=` prints it (ps found and run through the
// environment).
base::Result<std::string> readProcessTable(const base::Environment& env);

// The problem text; empty when all is well. Variables, the home directory and the process
// table are `env`'s.
std::string detectManagedAgentMCPWrapperProblems(const base::Environment& env);

std::string managedWrapperAgentID(std::string_view path);
std::string detectLiveAgentMCPProcessProblems(const std::map<std::string, std::string>& expected,
                                              const base::Environment& env);
bool liveAgentMCPProcessMatchesExpected(std::string_view binary, std::string_view expected,
                                        const base::Environment& env);
base::Result<std::vector<liveAgentMCPProcess>> listLiveAgentMCPProcesses(
    const base::Environment& env);
// A process of interest, or one with an empty PID.
liveAgentMCPProcess parseLiveAgentMCPProcessLine(std::string_view line);
std::string detectAgentMCPConfigEnvOverrides(const base::Environment& env);
bool codexVelkEnvOverride(std::string_view text);
bool jsonVelkEnvOverride(std::string_view text);
std::string joinAgentMCPWrapperProblems(const std::vector<std::string>& parts);

}  // namespace velk::agentconfig
