/*
 * Judges how closely an agent's wiring matches what velk would write and reports it as a state
 * plus a sentence. `inspectAgentConfig` reads the client's file and passes its text or parsed JSON
 * to the checker for the row's format, which looks for velk's entry and compares it with the
 * managed form. Content that differs without a more exact word for it ends as "unverified". The
 * wrapper is judged separately by `inspectAgentWrapper`, which rebuilds the expected content and
 * compares it whole. Everything travels through arguments; no state is kept between calls and no
 * file is written.
 */
#include "agentconfig/inspect.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agentconfig/editors.hpp"
#include "agentconfig/read_file.hpp"
#include "agentconfig/toml_scan.hpp"
#include "agentconfig/wrapper.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace velk::agentconfig {
namespace {

// Matches the name case-sensitively. The pointer refers into `obj`, so the document must outlive
// it.
const base::Json* exactMember(const base::Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(name));
  return it == obj.end() ? nullptr : &*it;
}

// The object `parent.<container>.velk`, or nullptr.
const base::Json* velkEntry(const base::Json& doc, std::string_view container) {
  const base::Json* holder = exactMember(doc, container);
  // A container or entry of another type, such as `"velk": true`, counts as absent, so callers
  // report "missing" for it.
  if (!holder || !holder->is_object()) return nullptr;
  const base::Json* entry = exactMember(*holder, "velk");
  return entry && entry->is_object() ? entry : nullptr;
}

// A missing member or one of another type matches neither `true` nor `false`: `"enabled": "false"`
// does not make an entry disabled.
bool isBool(const base::Json* v, bool want) {
  return v && v->is_boolean() && v->get<bool>() == want;
}

configInspection inspectJSON(const base::Json& doc, std::string_view wrapper) {
  const base::Json* entry = velkEntry(doc, "mcpServers");
  if (!entry) return {"missing", "VELK MCP entry is absent."};
  // Tested before the comparison below, so an entry the user switched off is reported as disabled
  // whatever else it holds.
  if (isBool(exactMember(*entry, "disabled"), true) ||
      isBool(exactMember(*entry, "enabled"), false)) {
    return {"disabled", "VELK MCP entry is disabled."};
  }
  const base::Json* command = exactMember(*entry, "command");
  // The managed entry holds `command` and nothing else. An added `args` or `env` makes the size 2
  // and the entry unverified, even when the command is right.
  if (entry->size() == 1 && command && command->is_string() &&
      command->get<std::string>() == wrapper) {
    return {"current", "Managed MCP entry is present."};
  }
  return {"unverified", "Configuration differs from the managed MCP entry."};
}

configInspection inspectOpenCode(const base::Json& doc, std::string_view wrapper) {
  const base::Json* entry = velkEntry(doc, "mcp");
  if (!entry) return {"missing", "VELK MCP entry is absent."};
  if (isBool(exactMember(*entry, "enabled"), false))
    return {"disabled", "VELK MCP entry is disabled."};
  const base::Json* command = exactMember(*entry, "command");
  const base::Json* type = exactMember(*entry, "type");
  bool commandOK = command && command->is_array() && command->size() == 1 &&
                   (*command)[0].is_string() && (*command)[0].get<std::string>() == wrapper;
  bool typeOK = type && type->is_string() && type->get<std::string>() == "local";
  // The three members must be exactly `type`, `command` and `enabled`. `enabled` has to be written
  // out as true: an entry without it is not disabled, but with two members it is not current
  // either.
  if (entry->size() == 3 && commandOK && typeOK && isBool(exactMember(*entry, "enabled"), true)) {
    return {"current",
            "Managed OpenCode 1.x MCP entry is present; client overrides still require a live "
            "check."};
  }
  return {"unverified", "Configuration differs from the managed OpenCode 1.x MCP entry."};
}

configInspection inspectPi(const base::Json& doc, std::string_view home, std::string_view wrapper,
                           std::string_view id, const base::Environment& env) {
  const std::string dir = piPackageDir(home);
  const base::Json* packages = exactMember(doc, "packages");
  bool listed = false;
  if (packages && packages->is_array()) {
    for (const base::Json& el : *packages) {
      // Only a plain string spelled exactly like `dir` counts; an object element or another
      // spelling of the same path does not.
      if (el.is_string() && el.get<std::string>() == dir) listed = true;
    }
  }
  if (!listed) return {"missing", "Managed Pi package is absent from settings."};
  auto installed = readAgentFile(base::JoinPath({dir, "extensions", "velk", "index.js"}));
  // The whole text is compared, so an extension written for another wrapper path or agent id is
  // outdated too, as is one that cannot be read.
  if (installed && *installed == setupPiExtensionContent(wrapper, id)) {
    return {"current", "Managed package and persistent MCP bridge are present."};
  }
  return {"outdated", "Managed Pi extension is missing or differs from this VELK build."};
}

// Whether velk's Codex entry hands the variable `name` to the server: listed in `env_vars`, or
// set under `env`. An `env_vars` that is not a plain list of strings counts when it names the
// variable as a string anywhere.
bool codexEntryPasses(const std::vector<tomlStatement>& statements, std::string_view name) {
  for (const tomlStatement& st : statements) {
    const auto& p = st.path;
    // A key inside the entry has at least three parts, as in `mcp_servers.velk.env_vars`; the size
    // test also guards the `p[2]` reads below.
    if (st.kind != tomlStatement::Kind::keyValue || p.size() < 3 || !isCodexVelkEntryPath(p)) {
      continue;
    }
    if (p[2] == "env_vars" && p.size() == 3) {
      if (auto listed = tomlStringArray(st.value)) {
        if (std::find(listed->begin(), listed->end(), name) != listed->end()) return true;
      } else if (st.value.find(fmt::format("\"{}\"", name)) != std::string_view::npos ||
                 st.value.find(fmt::format("'{}'", name)) != std::string_view::npos) {
        return true;
      }
    }
    // Four parts mean one variable, as in `env.VELK_SOCKET`. Three parts mean `env` was given as
    // one value, such as an inline table, whose raw text is searched for the name.
    if (p[2] == "env" && ((p.size() == 4 && p[3] == name) ||
                          (p.size() == 3 && st.value.find(name) != std::string_view::npos))) {
      return true;
    }
  }
  return false;
}

// Whether velk's Codex entry has `command` set to the wrapper, in any string spelling.
bool codexEntryRuns(const std::vector<tomlStatement>& statements, std::string_view wrapper) {
  for (const tomlStatement& st : statements) {
    if (st.kind == tomlStatement::Kind::keyValue && st.path.size() == 3 &&
        isCodexVelkEntryPath(st.path) && st.path[2] == "command") {
      // The brackets turn the single value into a one-element list, so the list reader decodes its
      // quoting: `'/x/w'` becomes `['/x/w']` and yields `/x/w`. A value that is not a string gives
      // no list and thus false.
      auto command = tomlStringArray("[" + std::string(st.value) + "]");
      return command && command->size() == 1 && command->front() == wrapper;
    }
  }
  return false;
}

configInspection inspectCodex(std::string_view content, std::string_view path, std::string_view id,
                              std::string_view wrapper) {
  // Filled in only for the two states in which the editor refuses the file, because connecting
  // again would meet the same refusal.
  const std::string byHand =
      fmt::format("edit {} by hand, then run velk agent connect {}", path, id);
  auto statements = scanTOML(content);
  if (!statements) {
    return {"invalid",
            "Configuration is not valid TOML (" + statements.error().message() +
                "); Codex cannot read it and velk will not edit it.",
            byHand};
  }
  // The editor serves as the yardstick: it is run on the text and its result compared with the
  // input. Keys it keeps for the user, such as `enabled_tools`, stand in both texts and so do not
  // count as a difference; neither do blank lines or CRLF.
  auto managed = upsertCodexMCPServerConfig(content, wrapper);
  if (!managed) return {"unverified", managed.error().message() + ".", byHand};
  if (agentConfigNonemptyLines(content) == agentConfigNonemptyLines(*managed)) {
    return {"current", "Managed MCP entry is present."};
  }
  const bool present =
      std::any_of(statements->begin(), statements->end(),
                  [](const tomlStatement& st) { return isCodexVelkEntryPath(st.path); });
  if (present) {
    std::vector<std::string> missing;
    for (std::string_view name : kCodexEnvVars) {
      if (!codexEntryPasses(*statements, name)) missing.emplace_back(name);
    }
    // `missing` keeps the order of `kCodexEnvVars`, whose first name is the master password, so
    // looking at the front is enough. This case applies whatever the entry's command is.
    if (!missing.empty() && missing.front() == kCodexEnvVars.front()) {
      return {"outdated",
              "VELK MCP entry does not pass VELK_MASTER_PASSWORD to the server (env_vars), so "
              "vault tools fail under Codex."};
    }
    // velk's entry as an older velk wrote it, before it passed its own settings: under Codex the
    // server would miss the user's socket, configuration file, wrapper choice and preflight
    // timeout. An entry whose command the user changed stays theirs to check.
    if (!missing.empty() && codexEntryRuns(*statements, wrapper)) {
      return {"outdated",
              fmt::format("VELK MCP entry does not pass {} to the server (env_vars), so velk "
                          "under Codex ignores these settings of the shell that started it.",
                          base::Join(missing, ", "))};
    }
  }
  return {"unverified", "Configuration differs from the managed MCP entry."};
}

// `text` (JSON with comments, as OpenCode reads its configuration) with its comments and the
// commas that end an object or an array turned into blanks; strings are left alone. What is left
// parses as JSON exactly when OpenCode would read the file.
std::string jsoncAsJSON(std::string_view text) {
  // Works on a copy of the same length: removed characters become spaces and line breaks stay, so
  // offsets and line numbers still fit the original text.
  std::string out(text);
  size_t lastComma = std::string::npos;  // a comma with only blanks and comments after it so far
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '"') {
      lastComma = std::string::npos;
      // Stops on the closing quote. The character after a backslash is skipped so that `\"` does
      // not end the string, and the `//` of a URL inside a string is never taken for a comment.
      for (++i; i < out.size() && out[i] != '"'; ++i) {
        if (out[i] == '\\') ++i;
      }
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
      for (; i < out.size() && out[i] != '\n'; ++i) out[i] = ' ';
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
      const size_t close = out.find("*/", i + 2);
      const size_t end = close == std::string::npos ? out.size() : close + 2;
      for (; i < end; ++i) {
        if (out[i] != '\n') out[i] = ' ';
      }
      // Steps back because the outer loop's `++i` would otherwise skip the first character after
      // the comment.
      --i;
    } else if (c == ',') {
      lastComma = i;
    } else if (c == '}' || c == ']') {
      if (lastComma != std::string::npos) out[lastComma] = ' ';
      lastComma = std::string::npos;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      lastComma = std::string::npos;
    }
  }
  return out;
}

}  // namespace

std::string agentConfigNonemptyLines(std::string_view text) {
  std::vector<std::string> kept;
  for (std::string line : base::Split(text, "\n")) {
    // Drops the carriage return of a CRLF break but keeps indentation: "a\r\n\r\n  b\n" gives "a\n
    // b".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!base::TrimSpace(line).empty()) kept.push_back(line);
  }
  return base::Join(kept, "\n");
}

configInspection inspectAgentConfig(const setupAgentSpec& spec, std::string_view home,
                                    std::string_view wrapper, const base::Environment& env) {
  // Must come first: a manual agent has no configuration file to read.
  if (spec.Format == "manual") return {"manual", "Client wiring must be checked in the client."};
  const std::string path = spec.ConfigPath ? spec.ConfigPath("") : "";
  auto content = readAgentFile(path);
  if (!content) {
    if (base::Is(content.error(), base::ErrNotExist)) {
      return {"missing", "Client configuration does not exist."};
    }
    return {"unreadable", "Client configuration could not be read."};
  }
  // TOML is judged on its raw text and has to leave before the JSON parse below.
  if (spec.Format == "toml") return inspectCodex(*content, path, spec.ID, wrapper);
  // Only OpenCode's format has comments and trailing commas removed first; the other JSON formats
  // are parsed as they stand.
  auto doc = base::Parse(spec.Format == "opencode-json" ? jsoncAsJSON(*content) : *content);
  if (!doc || !doc->is_object()) {
    return {"unverified",
            "Configuration is not a JSON object; custom configuration must be checked in the "
            "client."};
  }
  if (spec.Format == "pi-package") return inspectPi(*doc, home, wrapper, spec.ID, env);
  if (spec.Format == "opencode-json") return inspectOpenCode(*doc, wrapper);
  return inspectJSON(*doc, wrapper);
}

bool agentWrapperMatchesCurrentBinary(std::string_view content, std::string_view home,
                                      std::string_view id, const base::Environment& env) {
  const std::string current = setupVelkCommandPath(env);
  if (content == setupAgentWrapperContent(home, current, id)) return true;
  // The wrapper may name the same executable by another path, for instance through a symbolic
  // link. Equal device and inode numbers prove that both paths lead to one file.
  const std::string configured = managedWrapperConfiguredPath(content);
  if (configured.empty()) return false;
  auto a = env.files.Stat(configured);
  auto b = env.files.Stat(current);
  if (!a || !b || a->dev != b->dev || a->ino != b->ino) return false;
  // Rebuilt with the path the wrapper itself names, so that path is the only difference allowed;
  // an edit elsewhere in the wrapper still fails.
  return content == setupAgentWrapperContent(home, configured, id);
}

std::string inspectAgentWrapper(std::string_view wrapperPath, std::string_view home,
                                std::string_view id, const base::Environment& env) {
  // `Lstat` does not follow links, so a symbolic link in the wrapper's place is "not_regular" even
  // when its target is a regular file.
  auto info = env.files.Lstat(wrapperPath);
  if (!info) return base::Is(info.error(), base::ErrNotExist) ? "missing" : "unreadable";
  if (!info->isRegular) return "not_regular";
  // One execute bit of the three is enough: 0744 passes, 0644 does not.
  if ((info->mode & 0111) == 0) return "not_executable";
  auto content = readAgentFile(wrapperPath);
  if (!content) return "unreadable";
  // Asked before the comparison, since a torn wrapper would otherwise come out as "unverified" and
  // hide that connecting again replaces it.
  if (agentWrapperTorn(*content)) return "broken";
  return agentWrapperMatchesCurrentBinary(*content, home, id, env) ? "current" : "unverified";
}

}  // namespace velk::agentconfig
