// Wiring coding agents to velk's MCP server by editing their own configuration files, and
// unwiring them. Each agent first gets its managed wrapper; then one entry named "velk" whose
// command is the wrapper goes into the agent's file in the agent's format. JSON files are
// edited in place: every byte outside the entry stays as it was. Every write goes through
// `setupAtomicWrite`.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "agentconfig/table.hpp"
#include "agentconfig/wrapper.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"

namespace velk::agentconfig {

// The result of wiring one agent.
struct setupAgentOutcome {
  std::string ID;
  std::string Label;
  std::string ConfigPath;  // the edited file; the wrapper for manual agents; Pi's settings
  std::string BackupPath;  // empty when none
  bool Changed = false;    // the configuration file was replaced
  // The user's keys of velk's entry that the rewrite left out (the backup holds them).
  std::vector<std::string> Dropped;
};

// Wires the rows in order; the first error ends the call (agents wired before it stay wired;
// the failing one is left as it was found, see `applyAgentConfig`). The wrappers name `env`'s
// executable; backups are stamped with its clock.
base::Result<std::vector<setupAgentOutcome>> setupWriteAgentConfigs(
    const std::vector<setupAgentSpec>& specs, std::string_view home, const base::Environment& env);

// One agent's wiring worked out before anything is written: every check that can refuse it (the
// wrapper path, the configuration file and its content) has passed, and what each file will
// hold is known.
struct plannedAgentConfig {
  setupAgentSpec spec;
  std::string home;
  plannedAgentWrapper wrapper;
  std::string configPath;  // empty for a manual agent
  std::string old;         // the configuration file as read (empty when missing)
  std::string next;        // what it is to hold
  std::vector<std::string> dropped;
};
// Reads and checks, writes nothing; the refusals are those of `setupWriteAgentConfigs`.
base::Result<plannedAgentConfig> planAgentConfig(const setupAgentSpec& spec, std::string_view home,
                                                 const base::Environment& env);
// Writes a planned wiring: the wrapper, Pi's package, then the configuration file. When a write
// fails, what the call wrote before it is taken back (a backup the atomic writer made stays).
base::Result<setupAgentOutcome> applyAgentConfig(const plannedAgentConfig& plan,
                                                 const base::Environment& env);
// Takes velk's entry out of the file at `path` (the one recorded at connect time); `home` is
// the velk home (Pi's package directory lies there). A missing file needs nothing.
base::Error removeAgentConsumerConfig(const setupAgentSpec& spec, std::string_view path,
                                      std::string_view home, const base::Environment& env);

// The editors, from the old content to the new.
base::Result<std::string> upsertJSONMCPServerConfig(std::string_view old, std::string_view wrapper);
base::Result<std::string> removeJSONMCPServerConfig(std::string_view old);
// The variables velk's Codex entry names in `env_vars`. Codex hands an MCP server only a short
// fixed list of its own variables (HOME, PATH, ...) plus the ones named there, and velk reads its
// master password, its daemon socket, its command-line settings (under XDG_CONFIG_HOME), the
// wrapper's choice of executable and the preflight timeout from these. A name that is unset
// where Codex runs is simply not passed.
inline constexpr std::array<std::string_view, 5> kCodexEnvVars = {
    "VELK_MASTER_PASSWORD", "VELK_SOCKET", "VELK_AGENT_VELK", "VELK_AGENT_MCP_PREFLIGHT_TIMEOUT",
    "XDG_CONFIG_HOME"};
// The `env_vars` value velk writes: `kCodexEnvVars`, then the names of `extra` that are not
// among them (the user's own), each once.
std::string codexEnvVarsValue(const std::vector<std::string>& extra = {});
// Codex: velk's `[mcp_servers.velk]` table, which passes `kCodexEnvVars` (and `extra`) through.
// A file that does not parse, or that spells the entry in a way velk cannot replace safely, is
// refused.
std::string codexMCPServerBlock(std::string_view wrapper,
                                const std::vector<std::string>& extra = {});
// Whether a TOML key path lies inside velk's Codex entry, `mcp_servers.velk`.
bool isCodexVelkEntryPath(const std::vector<std::string>& path);
// A rewrite replaces what decides what runs (`command`, `args`, `env`, the env table and any
// other key) and keeps how Codex treats the server as the user wrote it: a comment on the
// table's header line, `startup_timeout_sec`, `tool_timeout_sec`, `enabled_tools`,
// `disabled_tools` and the `tools.*` tables. The names the user added to `env_vars` stay listed
// after velk's own (an `env_vars` that is not a list of strings is replaced). `dropped`, when
// given, receives the user's keys that were left out (relative to the entry, as "args" or
// "env.KEY"). A file whose line breaks are all CRLF keeps them.
base::Result<std::string> upsertCodexMCPServerConfig(std::string_view old, std::string_view wrapper,
                                                     std::vector<std::string>* dropped = nullptr);
base::Result<std::string> removeCodexMCPServerConfig(std::string_view old);
base::Result<std::string> updateOpenCodeMCPConfig(std::string_view old, std::string_view wrapper,
                                                  bool remove);
base::Result<std::string> upsertPiSettingsPackageConfig(std::string_view old, std::string_view dir);
base::Result<std::string> removePiSettingsPackageConfig(std::string_view old, std::string_view dir);

// --- the Pi package ---

// Writes <home>/pi-package (package.json and extensions/velk/index.js) and returns its path.
base::Result<std::string> setupInstallPiPackage(std::string_view home, std::string_view wrapper,
                                                std::string_view id, const base::Environment& env);
// The extension for the wrapper and agent id.
std::string setupPiExtensionContent(std::string_view wrapper, std::string_view id);
// The fixed package.json of the Pi package.
std::string_view piPackageJSON();
// <home>/pi-package.
std::string piPackageDir(std::string_view home);

}  // namespace velk::agentconfig
