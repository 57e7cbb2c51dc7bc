/*
 * Finds agent setups that would run the wrong velk binary and describes them in one line of text.
 * `detectManagedAgentMCPWrapperProblems` ties the checks together: it reads the wrapper scripts,
 * notes the binary each one names, and hands that map to the check of running processes, then adds
 * the check of the agents' own configuration files. Each check returns an empty string when it has
 * nothing to report, and `joinAgentMCPWrapperProblems` drops those. Files or process lists that
 * cannot be read are mostly passed over in silence, so an empty result does not prove that
 * everything was examined.
 */
#include "agentconfig/diagnostics.hpp"

#include <dirent.h>

#include <algorithm>

#include "agentconfig/read_file.hpp"
#include "agentconfig/table.hpp"
#include "agentconfig/wrapper.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/shell.hpp"
#include "base/text.hpp"

namespace velk::agentconfig {

namespace {

constexpr std::string_view kWrapperPrefix = "velk-agent-";

}  // namespace

base::Result<std::string> readProcessTable(const base::Environment& env) {
  auto ps = env.processes.LookPath("ps");
  if (!ps) return base::Fail(ps.error());
  base::SpawnOptions opts;
  opts.path = *ps;
  // The "=" after each column name suppresses its header, so each output line is a process.
  opts.argv = {*ps, "-axo", "pid=,command="};
  // ps needs nothing of ours: no secret of this process reaches it.
  opts.env = {"PATH=" + env.processes.Getenv("PATH").value_or(""), "LC_ALL=C"};
  auto ran = env.processes.Run(base::Background(), opts, {});
  if (!ran) return base::Fail(ran.error());
  if (!ran->status.Success()) return base::Fail(base::NewError("ps: {}", ran->status.String()));
  return ran->out;
}

namespace {

// The names in `dir` that begin with the wrapper prefix, in name order.
std::vector<std::string> wrapperNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (base::HasPrefix(name, kWrapperPrefix)) names.push_back(name);
  }
  ::closedir(d);
  // `readdir` promises no order; sorting keeps the message the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

// Looks for the variable under `mcpServers.velk.env` and `velk.env` at this level, then descends
// into each member, so settings nested per project are found too. Only the presence of the key
// counts; its value is not read.
bool jsonValueVelkEnvOverride(const base::Json& v) {
  auto hasOverride = [](const base::Json& holder) {
    if (!holder.is_object()) return false;
    auto env = holder.find("env");
    return env != holder.end() && env->is_object() && env->contains("VELK_AGENT_VELK");
  };
  if (v.is_object()) {
    if (auto servers = v.find("mcpServers"); servers != v.end() && servers->is_object()) {
      if (auto velk = servers->find("velk"); velk != servers->end() && hasOverride(*velk)) {
        return true;
      }
    }
    if (auto velk = v.find("velk"); velk != v.end() && hasOverride(*velk)) return true;
    for (const auto& member : v) {
      if (jsonValueVelkEnvOverride(member)) return true;
    }
    return false;
  }
  if (v.is_array()) {
    return std::any_of(v.begin(), v.end(),
                       [](const base::Json& e) { return jsonValueVelkEnvOverride(e); });
  }
  return false;
}

}  // namespace

std::string managedWrapperAgentID(std::string_view path) {
  std::string name = base::Base(base::TrimSpace(path));
  // "/x/bin/velk-agent-codex" gives "codex"; the bare prefix with no id after it gives an empty
  // string.
  if (name.size() <= kWrapperPrefix.size() || !base::HasPrefix(name, kWrapperPrefix)) return "";
  return base::TrimSpace(name.substr(kWrapperPrefix.size()));
}

// The first field is the pid, and all fields before "agent mcp" form the binary, since its path
// may contain spaces. "412 /opt/my apps/velk agent mcp codex" gives "412", "/opt/my apps/velk" and
// "codex". The search starts at index 2 so that the binary has at least one field, and stops while
// an agent id can still follow. Other lines give an empty `PID`, which the caller takes as no
// match.
liveAgentMCPProcess parseLiveAgentMCPProcessLine(std::string_view line) {
  std::vector<std::string> f = base::Fields(base::TrimSpace(line));
  if (f.size() <= 3) return {};
  for (size_t i = 2; i + 2 < f.size(); ++i) {
    if (f[i] == "agent" && f[i + 1] == "mcp") {
      std::vector<std::string> binary(f.begin() + 1, f.begin() + static_cast<long>(i));
      return {f[0], base::Join(binary, " "), f[i + 2]};
    }
  }
  return {};
}

base::Result<std::vector<liveAgentMCPProcess>> listLiveAgentMCPProcesses(
    const base::Environment& env) {
  auto table = readProcessTable(env);
  if (!table) return base::Fail(table.error());
  std::vector<liveAgentMCPProcess> found;
  for (const std::string& line : base::Split(*table, "\n")) {
    liveAgentMCPProcess p = parseLiveAgentMCPProcessLine(line);
    if (!p.PID.empty()) found.push_back(std::move(p));
  }
  return found;
}

// Both paths are made absolute and freed of symbolic links before they are compared, so a link to
// the expected binary matches. If a step fails, the path from the step before is used.
bool liveAgentMCPProcessMatchesExpected(std::string_view binary, std::string_view expected,
                                        const base::Environment& env) {
  std::string b = base::TrimSpace(binary);
  std::string e = base::TrimSpace(expected);
  if (b.empty() || e.empty()) return false;
  auto comparable = [&env](const std::string& p) {
    auto abs = env.files.Abs(p);
    std::string path = abs ? *abs : p;
    auto resolved = env.files.EvalSymlinks(path);
    return base::Clean(resolved ? *resolved : path);
  };
  if (comparable(b) == comparable(e)) return true;
  // A process started through PATH may show only "velk", which matches an expected
  // "/usr/local/bin/velk" by its last part.
  return !base::HasPrefix(b, "/") && b == base::Base(e);
}

std::string detectLiveAgentMCPProcessProblems(const std::map<std::string, std::string>& expected,
                                              const base::Environment& env) {
  if (expected.empty()) return "";
  auto processes = listLiveAgentMCPProcesses(env);
  // A failed listing counts as no problem, so a machine without ps gives no false warning.
  if (!processes || processes->empty()) return "";
  std::vector<std::string> problems;
  for (const liveAgentMCPProcess& p : *processes) {
    auto it = expected.find(p.AgentID);
    if (it == expected.end() || base::TrimSpace(it->second).empty()) continue;
    if (liveAgentMCPProcessMatchesExpected(p.Binary, it->second, env)) continue;
    problems.push_back("pid " + p.PID + " " + p.AgentID + " -> " + p.Binary + " (expected " +
                       it->second + ")");
  }
  if (problems.empty()) return "";
  return "live agent MCP process is using a stale or unmanaged velk binary: " +
         base::Join(problems, ", ") +
         "; restart the affected agent session so its MCP connection is reopened";
}

// Scans line by line instead of parsing TOML. Any other table header ends the section, so the same
// key elsewhere does not count.
bool codexVelkEnvOverride(std::string_view text) {
  bool inside = false;
  for (const std::string& raw : base::Split(text, "\n")) {
    std::string line = base::TrimSpace(raw);
    if (base::HasPrefix(line, "[") && base::HasSuffix(line, "]")) {
      inside = line == "[mcp_servers.velk.env]";
      continue;
    }
    if (inside && base::HasPrefix(line, "VELK_AGENT_VELK") &&
        base::HasPrefix(base::TrimSpace(line.substr(15)), "=")) {
      return true;
    }
  }
  return false;
}

bool jsonVelkEnvOverride(std::string_view text) {
  auto parsed = base::Parse(text);
  // Text that is not valid JSON counts as having no override.
  return parsed && jsonValueVelkEnvOverride(*parsed);
}

std::string detectAgentMCPConfigEnvOverrides(const base::Environment& env) {
  auto home = setupUserHomeDir(env);
  if (!home || base::TrimSpace(*home).empty()) return "";
  struct check {
    std::string path;
    bool (*test)(std::string_view);
  };
  const check checks[] = {
      {base::JoinPath(*home, ".codex/config.toml"), codexVelkEnvOverride},
      {base::JoinPath(*home, ".claude.json"), jsonVelkEnvOverride},
      {base::JoinPath(*home, "Library/Application Support/Claude/claude_desktop_config.json"),
       jsonVelkEnvOverride},
  };
  std::vector<std::string> found;
  for (const check& c : checks) {
    auto text = readAgentFile(c.path);
    if (text && c.test(*text)) found.push_back(c.path);
  }
  if (found.empty()) return "";
  return "agent MCP config sets VELK_AGENT_VELK for velk; this can pin agents to stale binaries "
         "and shadow the managed wrapper: " +
         base::Join(found, ", ") + "; re-run velk agent connect for the affected agent";
}

std::string joinAgentMCPWrapperProblems(const std::vector<std::string>& parts) {
  std::vector<std::string> kept;
  for (const std::string& p : parts) {
    std::string t = base::TrimSpace(p);
    if (!t.empty()) kept.push_back(t);
  }
  return base::Join(kept, "; ");
}

std::string detectManagedAgentMCPWrapperProblems(const base::Environment& env) {
  std::string home = base::TrimSpace(env.processes.Getenv("VELK_HOME").value_or(""));
  if (home.empty()) {
    auto user = setupUserHomeDir(env);
    if (!user || base::TrimSpace(*user).empty()) return "";
    home = base::JoinPath(*user, ".velk");
  }
  const std::string bin = base::JoinPath(home, "bin");
  std::vector<std::string> names = wrapperNames(bin);
  // Without wrappers there is no expected binary to compare processes with, so only the
  // configuration check remains.
  if (names.empty()) return detectAgentMCPConfigEnvOverrides(env);

  std::vector<std::string> problems;
  std::vector<std::string> torn;
  std::map<std::string, std::string> expected;
  for (const std::string& name : names) {
    const std::string path = base::JoinPath(bin, name);
    auto text = readAgentFile(path);
    if (!text) continue;
    // Must come before the marker test: a file cut short may have lost its marker and would then
    // be skipped as not ours.
    if (agentWrapperTorn(*text)) {
      const std::string id = managedWrapperAgentID(path);
      torn.push_back(id.empty() ? name
                                : name + " (re-run velk agent connect " + base::ShellWord(id) + ")");
      continue;
    }
    if (text->find(kAgentWrapperMarker) == std::string::npos) continue;
    std::string configured = managedWrapperConfiguredPath(*text);
    if (configured.empty()) configured = legacyManagedWrapperConfiguredPath(*text);
    // A bare "velk" names no fixed file, so there is nothing to stat or to compare with a running
    // process.
    if (configured.empty() || configured == "velk") continue;
    // Recorded before the file is checked, so a running process is still compared when the
    // configured binary is missing.
    if (std::string id = managedWrapperAgentID(path); !id.empty()) expected[id] = configured;
    auto info = env.files.Stat(configured);
    // Any execute bit is enough: 0755 & 0111 is not 0 and passes, while 0644 & 0111 is 0 and is
    // reported.
    if (!info || info->isDir || (info->mode & 0111) == 0) {
      problems.push_back(name + " -> " + configured);
    }
  }
  std::string first;
  if (!problems.empty()) {
    first = "managed agent MCP wrapper points at missing or non-executable velk: " +
            base::Join(problems, ", ") +
            "; re-run velk agent connect or velk setup for the affected agent";
  }
  std::string damaged;
  if (!torn.empty()) {
    damaged = "managed agent MCP wrapper is empty or cut short: " + base::Join(torn, ", ");
  }
  return joinAgentMCPWrapperProblems({damaged, first,
                                      detectLiveAgentMCPProcessProblems(expected, env),
                                      detectAgentMCPConfigEnvOverrides(env)});
}

}  // namespace velk::agentconfig
