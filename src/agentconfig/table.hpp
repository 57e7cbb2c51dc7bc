// The coding agents that velk can wire to its MCP server: one fixed table of eight rows, each
// saying where the agent keeps its configuration file and in which format velk's entry goes
// there, plus detection and selection of rows.
//
// The table is built afresh on every call; configuration paths are computed from the
// environment it was built with each time a row's `ConfigPath` runs (the rows keep a reference
// to it). Nothing here writes anything. Safe to call from several threads.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.hpp"
#include "base/error.hpp"

namespace velk::agentconfig {

// One row of the agent table.
struct setupAgentSpec {
  std::string ID;
  std::string Label;
  std::string Format;  // "toml", "json", "pi-package", "opencode-json" or "manual"
  // The configuration file path; its argument is unused (callers pass ""). Manual rows give "".
  std::function<std::string(std::string_view)> ConfigPath;
};

// The user's home directory (`env`'s); an error when it cannot be determined.
base::Result<std::string> setupUserHomeDir(const base::Environment& env);
// The absolute path of a program found on PATH (`env`'s lookup).
base::Result<std::string> setupLookPath(std::string_view name, const base::Environment& env);

// The eight rows, in table order, over `env` (which must outlive them).
std::vector<setupAgentSpec> setupSupportedAgents(const base::Environment& env);
// The rows whose client program is on PATH or whose configuration file exists, in order.
std::vector<setupAgentSpec> detectSetupAgents(const std::vector<setupAgentSpec>& specs,
                                              const base::Environment& env);
// The rows named by `ids` (trimmed, blanks and repeats skipped), in the order of `ids`; an
// unknown id: "unsupported setup agent %q".
base::Result<std::vector<setupAgentSpec>> selectSetupAgents(
    const std::vector<setupAgentSpec>& specs, const std::vector<std::string>& ids);
// True when one row's configuration file exists (a dangling link counts).
bool setupAnyExistingAgentConfig(const std::vector<setupAgentSpec>& specs,
                                 const base::Environment& env);

// Pi's agent directory for the given user home.
std::string setupPiAgentConfigDir(std::string_view userHome, const base::Environment& env);
// OpenCode's configuration file for the given user home.
std::string setupOpenCodeConfigPath(std::string_view userHome, const base::Environment& env);
// The program an agent runs as: "codex" for codex-cli, "claude" for claude-code, else the id.
std::string agentProgramName(std::string_view id);
// Every row's id mapped to its configuration path now ("" for manual rows).
std::map<std::string, std::string> supportedAgentConfigPaths(const base::Environment& env);

}  // namespace velk::agentconfig
