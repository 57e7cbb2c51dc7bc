/*
 * Builds, installs and reads back a bash launcher script for an agent. An install first makes a
 * plan: it derives the path and script text, looks at what is on disk and refuses what it does not
 * recognise as a wrapper. Only then is the plan written, so a refused install changes nothing. The
 * marker line links the two steps, since the script carries it and the ownership check looks for
 * it. Separate readers recover the velk path from a script's text, which ties them to the quoting
 * the builder uses.
 */
#include "agentconfig/wrapper.hpp"

#include <sys/stat.h>

#include <optional>
#include <vector>

#include "agentconfig/read_file.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/quote.hpp"
#include "base/shell.hpp"
#include "base/text.hpp"

namespace velk::agentconfig {

std::string setupVelkCommandPath(const base::Environment& env) {
  if (auto exe = env.processes.Executable();
      exe && !base::TrimSpace(*exe).empty() && base::Base(*exe) == "velk") {
    return *exe;
  }
  if (auto found = env.processes.LookPath("velk"); found && !base::TrimSpace(*found).empty()) {
    return *found;
  }
  return "velk";
}

base::Result<std::string> setupAgentWrapperPath(std::string_view home, std::string_view id) {
  std::string h = base::TrimSpace(home);
  std::string i = base::TrimSpace(id);
  if (h.empty()) return base::Fail(base::NewError("velk home is required"));
  if (i.empty()) return base::Fail(base::NewError("agent id is required"));
  return base::JoinPath({h, "bin", "velk-agent-" + i});
}

std::string setupAgentWrapperContent(std::string_view home, std::string_view velkPath,
                                     std::string_view id) {
  std::string s;
  s += "#!/usr/bin/env bash\n";
  s += kAgentWrapperMarker;
  s += "\nset -euo pipefail\n";
  s += "export VELK_HOME=" + base::ShellSingleQuote(home) + "\n";
  s += "configured_velk=" + base::ShellSingleQuote(velkPath) + "\n";
  s += "agent_id=" + base::ShellSingleQuote(id) + "\n";
  s += "find_velk() {\n";
  s += "  if [[ \"$configured_velk\" == /* && -x \"$configured_velk\" ]]; then\n";
  s += "    printf '%s\\n' \"$configured_velk\"\n";
  s += "    return 0\n";
  s += "  fi\n";
  // The :- default keeps set -u from ending the script when VELK_AGENT_VELK is unset.
  s += "  if [[ -n \"${VELK_AGENT_VELK:-}\" && -x \"${VELK_AGENT_VELK}\" ]]; then\n";
  s += "    printf '%s\\n' \"${VELK_AGENT_VELK}\"\n";
  s += "    return 0\n";
  s += "  fi\n";
  s += "  return 1\n";
  s += "}\n";
  // The || branch catches find_velk's return 1; without it set -e would end the script at this
  // assignment with no message.
  s += "velk_command=\"$(find_velk)\" || {\n";
  s += "  printf 'VELK agent wrapper could not find a runnable velk binary. Re-run velk agent "
       "connect %s or set VELK_AGENT_VELK if the configured binary is unavailable.\\n' "
       "\"$agent_id\" >&2\n";
  s += "  exit 127\n";
  s += "}\n";
  // exec gives the shell's process to velk, so the agent's stdin, stdout and exit status belong to
  // velk directly.
  s += "exec \"$velk_command\" agent mcp \"$agent_id\" \"$@\"\n";
  return s;
}

base::Result<plannedAgentWrapper> planAgentWrapper(std::string_view home, std::string_view velkPath,
                                                   std::string_view id,
                                                   const base::Environment& env) {
  auto path = setupAgentWrapperPath(home, id);
  if (!path) return base::Fail(path.error());
  plannedAgentWrapper plan{*path, setupAgentWrapperContent(home, velkPath, id)};
  // Lstat does not follow links, so a symlink here is reported as itself and refused below instead
  // of being read or replaced.
  auto info = env.files.Lstat(plan.path);
  if (!info && !base::Is(info.error(), base::ErrNotExist)) return base::Fail(info.error());
  if (info) {
    if (!info->isRegular) {
      return base::Fail(base::NewError("agent wrapper path is not a regular file: {}", plan.path));
    }
    auto existing = readAgentFile(plan.path);
    if (!existing) return base::Fail(existing.error());
    // A wrapper cut short by a crash is still ours: it is replaced like any other.
    if (base::ClassifyManagedScript(*existing, kAgentWrapperMarker) ==
        base::ManagedScript::foreign) {
      return base::Fail(
          base::NewError("agent wrapper path {} already exists and is not managed by velk",
                         base::Quote(plan.path)));
    }
    // Moved only after the ownership check has read it. The plan keeps the old text for current()
    // to compare; on a first install previous stays empty and current() is false.
    plan.previous = std::move(*existing);
    plan.previousMode = info->mode;
  }
  return plan;
}

base::Error writePlannedAgentWrapper(const plannedAgentWrapper& plan,
                                     const base::Environment& env) {
  // Identical text is left in place and only its mode is set back to 0700, in case the execute bit
  // was lost.
  if (plan.current()) return env.files.Chmod(plan.path, 0700);
  if (base::Error err = env.files.MkdirAll(base::Dir(plan.path), 0700)) return err;
  // Replaced in one rename: an agent never starts half a wrapper, and a crash leaves the old one.
  return env.files.WriteFile(plan.path, plan.content, 0700);
}

base::Result<std::string> setupInstallAgentWrapper(std::string_view home, std::string_view velkPath,
                                                   std::string_view id,
                                                   const base::Environment& env) {
  auto plan = planAgentWrapper(home, velkPath, id, env);
  if (!plan) return base::Fail(plan.error());
  if (base::Error err = writePlannedAgentWrapper(*plan, env)) return base::Fail(err);
  return plan->path;
}

bool agentWrapperTorn(std::string_view text) {
  return base::ClassifyManagedScript(text, kAgentWrapperMarker) == base::ManagedScript::torn;
}

namespace {

// The lines of `text`, without their newlines.
std::vector<std::string> linesOf(std::string_view text) { return base::Split(text, "\n"); }

// The text of one single-quoted shell word as `shellSingleQuote` writes it; nullopt when `word`
// is not such a word.
std::optional<std::string> unquoteSingle(std::string_view word) {
  // The length test comes first so that a lone quote, which is both front and back, is not taken
  // for a whole word.
  if (word.size() < 2 || word.front() != '\'' || word.back() != '\'') return std::nullopt;
  std::string out;
  std::string_view body = word.substr(1, word.size() - 2);
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\'') {
      out += body[i];
      continue;
    }
    // Inside the word a quote may appear only as '\'' so it'\''s decodes to it's, and a stray
    // quote rejects the word. Adding 3 here plus the loop's own step passes all four characters.
    if (body.substr(i, 4) != "'\\''") return std::nullopt;
    out += '\'';
    i += 3;
  }
  return out;
}

// The text between double quotes when `word` is one double-quoted run without inner quotes.
std::optional<std::string> unquoteDouble(std::string_view word) {
  if (word.size() < 3 || word.front() != '"' || word.back() != '"') return std::nullopt;
  std::string_view body = word.substr(1, word.size() - 2);
  if (body.find('"') != std::string_view::npos) return std::nullopt;
  return std::string(body);
}

}  // namespace

std::string managedWrapperConfiguredPath(std::string_view text) {
  constexpr std::string_view kKey = "configured_velk=";
  for (const std::string& line : linesOf(text)) {
    if (!base::HasPrefix(line, kKey)) continue;
    std::string_view word = std::string_view(line).substr(kKey.size());
    auto value = word.starts_with('\'') ? unquoteSingle(word) : unquoteDouble(word);
    // A line that does not decode, or decodes to nothing, does not end the search; a later
    // configured_velk= line can still answer.
    if (value && !value->empty()) return base::TrimSpace(*value);
  }
  return "";
}

// Matches an exec line by its fixed pieces. For exec "/opt/velk" agent mcp "a1" "$@" the value of
// close is 9, and of the 21 characters from there the middle takes 13 and the tail 6, leaving 2
// for a1. The exec line of a current wrapper has the same shape and yields the literal
// $velk_command, so ask managedWrapperConfiguredPath first.
std::string legacyManagedWrapperConfiguredPath(std::string_view text) {
  constexpr std::string_view kExec = "exec \"";
  constexpr std::string_view kTail = "\" \"$@\"";
  for (const std::string& line : linesOf(text)) {
    if (!base::HasPrefix(line, kExec) || !base::HasSuffix(line, kTail)) continue;
    std::string_view rest = std::string_view(line).substr(kExec.size());
    size_t close = rest.find('"');
    if (close == 0 || close == std::string_view::npos) continue;
    std::string_view after = rest.substr(close);
    constexpr std::string_view kMiddle = "\" agent mcp \"";
    // The size test keeps the subtraction below from wrapping around. In a line ending mcp " "$@"
    // one quote would serve both the middle and the tail, giving 18 characters where 19 are
    // needed.
    if (!after.starts_with(kMiddle) || after.size() < kMiddle.size() + kTail.size()) continue;
    std::string_view id =
        after.substr(kMiddle.size(), after.size() - kMiddle.size() - kTail.size());
    if (id.empty() || id.find('"') != std::string_view::npos) continue;
    return base::TrimSpace(rest.substr(0, close));
  }
  return "";
}

}  // namespace velk::agentconfig
