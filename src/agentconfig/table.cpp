/*
 * Answers which coding agents are present and where they keep their configuration, asking only the
 * environment it is given. setupSupportedAgents builds rows whose path functions read variables
 * when called, so a later change to CODEX_HOME shows in the next call, while the home directory is
 * looked up once and copied into the rows. Detection, selection and the existence check then work
 * on whatever rows they are handed; the first two return copies, whose path functions may still
 * refer to the same environment.
 */
#include "agentconfig/table.hpp"

#include <algorithm>
#include <set>

#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"

namespace velk::agentconfig {

base::Result<std::string> setupUserHomeDir(const base::Environment& env) {
  return env.processes.UserHomeDir();
}
base::Result<std::string> setupLookPath(std::string_view name, const base::Environment& env) {
  return env.processes.LookPath(name);
}

namespace {

// The variable's value trimmed; empty when unset or blank.
std::string envValue(std::string_view name, const base::Environment& env) {
  return base::TrimSpace(env.processes.Getenv(name).value_or(""));
}

// Without the first branch an empty `a` would move a relative `b` to the file system's root:
// ".codex/config.toml" would become "/.codex/config.toml".
std::string joinClean(std::string_view a, std::string_view b) {
  if (a.empty()) return base::Clean(b);
  return base::Clean(std::string(a) + "/" + std::string(b));
}

// The client program each row is detected by.
std::string clientProgram(std::string_view id) { return agentProgramName(id); }

}  // namespace

std::string agentProgramName(std::string_view id) {
  if (id == "codex-cli") return "codex";
  if (id == "claude-code") return "claude";
  return std::string(id);
}

std::string setupPiAgentConfigDir(std::string_view userHome, const base::Environment& env) {
  std::string dir = envValue("PI_CODING_AGENT_DIR", env);
  if (dir.empty()) return joinClean(userHome, ".pi/agent");
  // Only "~" and a leading "~/" stand for the home: with home "/home/u", "~/pi" gives
  // "/home/u/pi", while "~other/pi" or a relative path is returned as written.
  if (dir == "~") return std::string(userHome);
  if (base::HasPrefix(dir, "~/")) return joinClean(userHome, dir.substr(2));
  return dir;
}

std::string setupOpenCodeConfigPath(std::string_view userHome, const base::Environment& env) {
  std::string explicitPath = envValue("OPENCODE_CONFIG", env);
  // An explicit path wins over both directories and is returned without checking that it exists.
  if (!explicitPath.empty()) return explicitPath;
  std::string base = envValue("XDG_CONFIG_HOME", env);
  if (base.empty()) base = joinClean(userHome, ".config");
  std::string candidate = joinClean(base, "opencode/opencode.json");
  // The .jsonc file is preferred when it exists, even beside a .json one. With neither present the
  // .json path is returned, so the result may name a file that does not exist.
  if (env.files.Lstat(candidate + "c")) return candidate + "c";
  return candidate;
}

std::vector<setupAgentSpec> setupSupportedAgents(const base::Environment& env) {
  auto home = setupUserHomeDir(env);
  // An unknown home becomes "" instead of failing the whole table; the rows can still be built and
  // listed.
  std::string h = home ? base::TrimSpace(*home) : "";
  auto manual = [](std::string_view) { return std::string(); };
  return {
      {"codex-cli", "Codex CLI", "toml",
       [h, &env](std::string_view) {
         // The variable replaces the .codex directory, not the home: CODEX_HOME=/x gives
         // /x/config.toml.
         std::string dir = envValue("CODEX_HOME", env);
         return dir.empty() ? joinClean(h, ".codex/config.toml") : joinClean(dir, "config.toml");
       }},
      {"claude-code", "Claude Code", "json",
       [h, &env](std::string_view) {
         std::string dir = envValue("CLAUDE_CONFIG_DIR", env);
         return dir.empty() ? joinClean(h, ".claude.json") : joinClean(dir, ".claude.json");
       }},
      {"cursor", "Cursor", "json",
       [h](std::string_view) { return joinClean(h, ".cursor/mcp.json"); }},
      {"pi", "Pi", "pi-package",
       [h, &env](std::string_view) {
         return joinClean(setupPiAgentConfigDir(h, env), "settings.json");
       }},
      {"opencode", "OpenCode", "opencode-json",
       [h, &env](std::string_view) { return setupOpenCodeConfigPath(h, env); }},
      {"aider", "Aider", "manual", manual},
      {"hermes", "Hermes", "manual", manual},
      {"openclaw", "OpenClaw", "manual", manual},
  };
}

std::vector<setupAgentSpec> detectSetupAgents(const std::vector<setupAgentSpec>& specs,
                                              const base::Environment& env) {
  std::vector<setupAgentSpec> found;
  for (const setupAgentSpec& spec : specs) {
    // A program on PATH is enough by itself, so an agent that has not written a configuration file
    // yet is still found.
    auto program = setupLookPath(clientProgram(spec.ID), env);
    bool installed = program && !program->empty();
    if (!installed && spec.ConfigPath) {
      std::string path = spec.ConfigPath("");
      // Manual rows give an empty path, which leaves PATH as their only way in. Stat follows
      // links, so a dangling link does not count here, unlike in setupAnyExistingAgentConfig.
      installed = !path.empty() && env.files.Stat(path).has_value();
    }
    if (installed) found.push_back(spec);
  }
  return found;
}

base::Result<std::vector<setupAgentSpec>> selectSetupAgents(
    const std::vector<setupAgentSpec>& specs, const std::vector<std::string>& ids) {
  std::vector<setupAgentSpec> selected;
  std::set<std::string> seen;
  for (const std::string& raw : ids) {
    std::string id = base::TrimSpace(raw);
    // The set holds trimmed ids, so " pi" and "pi" select one row, placed where the first of them
    // stood.
    if (id.empty() || !seen.insert(id).second) continue;
    auto row = std::find_if(specs.begin(), specs.end(),
                            [&](const setupAgentSpec& s) { return s.ID == id; });
    // One unknown id fails the whole selection; the rows gathered so far are dropped.
    if (row == specs.end())
      return base::Fail(base::NewError("unsupported setup agent {}", base::Quote(id)));
    selected.push_back(*row);
  }
  return selected;
}

bool setupAnyExistingAgentConfig(const std::vector<setupAgentSpec>& specs,
                                 const base::Environment& env) {
  for (const setupAgentSpec& spec : specs) {
    // Calling an empty std::function throws, hence the test before the call.
    if (spec.Format == "manual" || !spec.ConfigPath) continue;
    std::string path = spec.ConfigPath("");
    if (!path.empty() && env.files.Lstat(path)) return true;
  }
  return false;
}

std::map<std::string, std::string> supportedAgentConfigPaths(const base::Environment& env) {
  std::map<std::string, std::string> paths;
  for (const setupAgentSpec& spec : setupSupportedAgents(env)) {
    paths[spec.ID] = spec.ConfigPath ? spec.ConfigPath("") : "";
  }
  return paths;
}

}  // namespace velk::agentconfig
