#include "agentconfig/editors.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include "agentconfig/assets.hpp"
#include "agentconfig/atomic_write.hpp"
#include "agentconfig/json_edit.hpp"
#include "agentconfig/read_file.hpp"
#include "agentconfig/toml_scan.hpp"
#include "agentconfig/wrapper.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"

namespace velk::agentconfig {

// The Pi extension template: the one embedded file of assets/pi.
std::string_view piExtensionTemplate() { return piAssets().front().data; }

namespace {

namespace je = jsonedit;

constexpr std::string_view kCodexHeader = "[mcp_servers.velk]";

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// A parsed document whose root is an object, with the root's range.
struct objectDoc {
  base::Json value;
  je::Span root;
};

// `old` parsed; its root must be an object (a null document included, which is refused).
base::Result<objectDoc> parseObject(std::string_view old) {
  auto parsed = base::Parse(old);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) {
    return base::Fail(base::NewError("existing configuration is not a JSON object"));
  }
  return objectDoc{std::move(*parsed), je::rootSpan(old)};
}

// A new document holding only `value` under `name`.
std::string freshDocument(std::string_view name, const base::OrderedJson& value) {
  base::OrderedJson doc = base::OrderedJson::object();
  doc[std::string(name)] = value;
  return base::EncodeIndent(doc) + "\n";
}

base::OrderedJson jsonEntry(std::string_view wrapper) {
  base::OrderedJson entry = base::OrderedJson::object();
  entry["command"] = std::string(wrapper);
  return entry;
}

base::OrderedJson openCodeEntry(std::string_view wrapper) {
  base::OrderedJson entry = base::OrderedJson::object();
  entry["type"] = "local";
  entry["command"] = base::OrderedJson::array({std::string(wrapper)});
  entry["enabled"] = true;
  return entry;
}

std::string trimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return std::string(s);
}

bool isHeader(const tomlStatement& st) { return st.kind != tomlStatement::Kind::keyValue; }

base::Error uneditable(std::string_view why) {
  return base::NewError("{}; the file was left unchanged, edit it by hand", why);
}

// Keys of velk's Codex entry that tune how Codex treats the server rather than what it runs; a
// rewrite of the entry keeps them as the user wrote them, with the `tools.*` tables.
bool isCodexTuningKey(const std::vector<std::string>& rel) {
  if (rel.empty()) return false;
  if (rel[0] == "tools") return rel.size() > 1;
  return rel.size() == 1 && (rel[0] == "startup_timeout_sec" || rel[0] == "tool_timeout_sec" ||
                             rel[0] == "enabled_tools" || rel[0] == "disabled_tools");
}

std::string dottedKey(const std::vector<std::string>& rel) { return base::Join(rel, "."); }

// The comment that ends the line starting at `at`, with the blanks before it ("" when none).
std::string_view trailingComment(std::string_view text, size_t at) {
  size_t eol = text.find('\n', at);
  std::string_view line = text.substr(at, eol == std::string_view::npos ? eol : eol - at);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      if (c == '\\' && quote == '"') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      size_t from = i;
      while (from > 0 && (line[from - 1] == ' ' || line[from - 1] == '\t')) --from;
      return line.substr(from);
    }
  }
  return {};
}

std::string withNewline(std::string_view piece) {
  std::string out(piece);
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

// What a rewrite of velk's entry keeps of the old one, and what it drops.
struct codexKept {
  std::string headerComment;         // the comment on the `[mcp_servers.velk]` line
  std::string keys;                  // tuning keys of that table, their lines as written
  std::string tables;                // the `tools.*` tables, as written
  std::vector<std::string> dropped;  // the user's keys left out, relative to the entry
};

// Sorts the statements of velk's entry in `text` into kept and dropped. `carried` tells whether
// velk's new entry carries a key's old value (by the key relative to the entry and the value's
// text): such a key is dropped quietly.
codexKept sortCodexEntry(std::string_view text, const std::vector<tomlStatement>& statements,
                         const std::function<bool(std::string_view, std::string_view)>& carried) {
  codexKept kept;
  const std::vector<std::string> entry = {"mcp_servers", "velk"};
  const std::vector<std::string>* table = nullptr;  // the table the statements are in
  bool keepTable = false;
  for (size_t i = 0; i < statements.size(); ++i) {
    const tomlStatement& st = statements[i];
    if (isHeader(st)) {
      table = &st.path;
      keepTable = false;
      if (!isCodexVelkEntryPath(st.path)) continue;
      const std::vector<std::string> rel(st.path.begin() + 2, st.path.end());
      if (st.kind == tomlStatement::Kind::table && rel.empty()) {
        if (kept.headerComment.empty()) kept.headerComment = trailingComment(text, st.begin);
      } else if (st.kind == tomlStatement::Kind::table && isCodexTuningKey(rel)) {
        keepTable = true;
        size_t end = text.size();
        for (size_t j = i + 1; j < statements.size(); ++j) {
          if (isHeader(statements[j])) {
            end = statements[j].begin;
            break;
          }
        }
        kept.tables += withNewline(text.substr(st.begin, end - st.begin));
      }
      continue;
    }
    if (!isCodexVelkEntryPath(st.path) || keepTable) continue;
    const std::vector<std::string> rel(st.path.begin() + 2, st.path.end());
    if (table && *table == entry && isCodexTuningKey(rel)) {
      kept.keys += withNewline(text.substr(st.begin, st.end - st.begin));
      continue;
    }
    if (rel.size() == 1 && carried(rel[0], base::TrimSpace(st.value))) continue;
    kept.dropped.push_back(rel.empty() ? dottedKey(st.path) : dottedKey(rel));
  }
  return kept;
}

// `text` with every statement of velk's entry taken out, in whatever TOML spelling: tables such
// as `[mcp_servers.velk]`, `[ mcp_servers . "velk" ]` or `[mcp_servers.velk.env]` with the lines
// they govern, and dotted or inline keys such as `mcp_servers.velk.command = ...` or, under
// `[mcp_servers]`, `velk = {...}`. `block`, when given, takes the place of the first velk table,
// or goes at the end when there is none; `entryFor`, when given, makes what goes there from the
// old text and its statements instead. A file that does not parse, or whose `mcp_servers` is not
// a plain table, is refused; so is an edit whose result would not parse.
base::Result<std::string> editCodexEntry(
    std::string_view text, const std::string* block,
    const std::function<std::string(std::string_view, const std::vector<tomlStatement>&)>&
        entryFor = nullptr) {
  auto statements = scanTOML(text);
  if (!statements) return base::Fail(uneditable(statements.error().message()));
  for (const tomlStatement& st : *statements) {
    if (st.path.size() == 1 && st.path[0] == "mcp_servers" &&
        st.kind != tomlStatement::Kind::table) {
      return base::Fail(uneditable(
          "mcp_servers is written as an inline value or an array of tables, which velk cannot "
          "extend without rewriting it"));
    }
  }
  std::string entry;
  if (block) entry = entryFor ? entryFor(text, *statements) : *block + "\n";
  std::string out;
  bool placed = false;
  size_t copied = 0;
  const size_t n = statements->size();
  for (size_t i = 0; i < n; ++i) {
    const tomlStatement& st = (*statements)[i];
    if (!isCodexVelkEntryPath(st.path)) continue;
    size_t end = st.end;
    if (isHeader(st)) {
      end = text.size();
      for (size_t j = i + 1; j < n; ++j) {
        if (isHeader((*statements)[j])) {
          end = (*statements)[j].begin;
          break;
        }
      }
    }
    if (st.begin < copied) continue;  // inside a velk table already taken out
    out.append(text.substr(copied, st.begin - copied));
    if (isHeader(st) && block && !placed) {
      out += entry;
      placed = true;
    }
    copied = end;
  }
  out.append(text.substr(copied));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (block && !placed) {
    if (!out.empty()) out += "\n\n";
    out += entry;
    while (!out.empty() && out.back() == '\n') out.pop_back();
  }
  if (auto check = scanTOML(out); !check) {
    return base::Fail(
        uneditable("velk's entry cannot be replaced here without breaking the file (" +
                   check.error().message() + ")"));
  }
  return out;
}

// Whether every line break of `text` is a CRLF (and there is one).
bool usesCRLF(std::string_view text) {
  size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return false;
  for (; lf != std::string_view::npos; lf = text.find('\n', lf + 1)) {
    if (lf == 0 || text[lf - 1] != '\r') return false;
  }
  return true;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, at)) {
    out.append(text.substr(at, hit - at));
    out.append(to);
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

// `edit` applied to `old` in LF form; a file whose line breaks are all CRLF gets them back.
base::Result<std::string> editKeepingLineEnds(
    std::string_view old, const std::function<base::Result<std::string>(std::string_view)>& edit) {
  if (!usesCRLF(old)) return edit(old);
  auto edited = edit(replaceAll(old, "\r\n", "\n"));
  if (!edited) return edited;
  return replaceAll(*edited, "\n", "\r\n");
}

base::Result<std::string> readConfig(std::string_view path, const base::Environment& env) {
  auto content = readAgentFile(path);
  if (!content) {
    if (base::Is(content.error(), base::ErrNotExist)) return std::string();
    return base::Fail(content.error());
  }
  return content;
}

base::Error refuseSymlink(std::string_view path, const base::Environment& env) {
  if (auto info = env.files.Lstat(path); info && info->isSymlink) {
    return base::NewError("agent config path is a symlink: {}", path);
  }
  return {};
}

// The new content of one file-based agent's configuration.
base::Result<std::string> upsertFor(const setupAgentSpec& spec, std::string_view path,
                                    std::string_view old, std::string_view wrapper,
                                    std::vector<std::string>& dropped) {
  if (spec.Format == "json") return upsertJSONMCPServerConfig(old, wrapper);
  if (spec.Format == "toml") {
    auto next = upsertCodexMCPServerConfig(old, wrapper, &dropped);
    if (!next)
      return base::Fail(base::Errorf(next.error(), "Codex config {}: {}", path, next.error()));
    return next;
  }
  if (spec.Format == "opencode-json") {
    auto next = updateOpenCodeMCPConfig(old, wrapper, false);
    if (!next)
      return base::Fail(base::Errorf(next.error(), "OpenCode config {}: {}", path, next.error()));
    return next;
  }
  return base::Fail(base::NewError("unsupported setup config format {}", base::Quote(spec.Format)));
}

}  // namespace

// --- JSON (Claude Code, Cursor) ---

base::Result<std::string> upsertJSONMCPServerConfig(std::string_view old,
                                                    std::string_view wrapper) {
  base::OrderedJson servers = base::OrderedJson::object();
  servers["velk"] = jsonEntry(wrapper);
  if (blank(old)) return freshDocument("mcpServers", servers);
  auto doc = parseObject(old);
  if (!doc) return base::Fail(doc.error());
  auto existing = je::findMember(old, doc->root, "mcpServers");
  if (!existing) return je::setMember(old, doc->root, "mcpServers", servers);
  if (old[existing->begin] != '{') {
    return base::Fail(base::NewError("existing mcpServers value is not an object"));
  }
  return je::setMember(old, *existing, "velk", jsonEntry(wrapper));
}

base::Result<std::string> removeJSONMCPServerConfig(std::string_view old) {
  if (blank(old)) return std::string("{}\n");
  auto doc = parseObject(old);
  if (!doc) return base::Fail(doc.error());
  auto existing = je::findMember(old, doc->root, "mcpServers");
  if (!existing) return std::string(old);
  if (old[existing->begin] != '{') {
    return base::Fail(base::NewError("existing mcpServers value is not an object"));
  }
  return je::removeMember(old, *existing, "velk");
}

// --- TOML (Codex CLI) ---

bool isCodexVelkEntryPath(const std::vector<std::string>& path) {
  return path.size() >= 2 && path[0] == "mcp_servers" && path[1] == "velk";
}

std::string codexEnvVarsValue(const std::vector<std::string>& extra) {
  std::vector<std::string> names(kCodexEnvVars.begin(), kCodexEnvVars.end());
  for (const std::string& name : extra) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  std::vector<std::string> quoted;
  for (const std::string& name : names) quoted.push_back(base::EncodeString(name));
  return "[" + base::Join(quoted, ", ") + "]";
}

std::string codexMCPServerBlock(std::string_view wrapper, const std::vector<std::string>& extra) {
  return fmt::format("{}\ncommand = {}\nenv_vars = {}", kCodexHeader, base::EncodeString(wrapper),
                     codexEnvVarsValue(extra));
}

base::Result<std::string> upsertCodexMCPServerConfig(std::string_view old, std::string_view wrapper,
                                                     std::vector<std::string>* dropped) {
  const std::string block = codexMCPServerBlock(wrapper);
  const std::string command = base::EncodeString(wrapper);
  // velk's table, with the user's header comment, tuning keys and tool tables after its own.
  const auto entryFor = [&](std::string_view text, const std::vector<tomlStatement>& statements) {
    // The names the old entry passes on; the user's own stay in the list after velk's.
    std::optional<std::vector<std::string>> listed;
    for (const tomlStatement& st : statements) {
      if (st.kind == tomlStatement::Kind::keyValue && st.path.size() == 3 &&
          isCodexVelkEntryPath(st.path) && st.path[2] == "env_vars") {
        listed = tomlStringArray(st.value);
      }
    }
    const auto carried = [&](std::string_view key, std::string_view value) {
      if (key == "command") return value == command;
      return key == "env_vars" && listed.has_value();
    };
    codexKept kept = sortCodexEntry(text, statements, carried);
    if (dropped) *dropped = std::move(kept.dropped);
    const std::string own =
        codexMCPServerBlock(wrapper, listed.value_or(std::vector<std::string>{}));
    std::string entry = std::string(kCodexHeader) + kept.headerComment +
                        own.substr(kCodexHeader.size()) + "\n" + kept.keys;
    if (!kept.tables.empty()) entry += kept.tables;
    return entry;
  };
  if (dropped) dropped->clear();
  return editKeepingLineEnds(old, [&](std::string_view lf) -> base::Result<std::string> {
    std::string text = trimTrailingNewlines(lf);
    if (text.empty()) return block + "\n";
    auto edited = editCodexEntry(text, &block, entryFor);
    if (!edited) return edited;
    size_t lead = edited->find_first_not_of('\n');
    return (lead == std::string::npos ? std::string() : edited->substr(lead)) + "\n";
  });
}

base::Result<std::string> removeCodexMCPServerConfig(std::string_view old) {
  return editKeepingLineEnds(old, [](std::string_view lf) -> base::Result<std::string> {
    std::string text = trimTrailingNewlines(lf);
    if (text.empty()) return std::string();
    auto edited = editCodexEntry(text, nullptr);
    if (!edited) return edited;
    return base::TrimSpace(*edited) + "\n";
  });
}

// --- OpenCode ---

base::Result<std::string> updateOpenCodeMCPConfig(std::string_view old, std::string_view wrapper,
                                                  bool remove) {
  if (blank(old)) {
    if (remove) return std::string(old);
    base::OrderedJson mcp = base::OrderedJson::object();
    mcp["velk"] = openCodeEntry(wrapper);
    return freshDocument("mcp", mcp);
  }
  auto parsed = base::Parse(old);
  if (parsed && parsed->is_null()) {
    return base::Fail(base::NewError("OpenCode configuration must be an object"));
  }
  if (!parsed || !parsed->is_object()) {
    return base::Fail(base::NewError(
        "automatic setup requires a JSON object without comments or trailing commas; existing "
        "JSONC was left unchanged. Add the local mcp.velk entry manually ({}), or select a "
        "separate JSON file with OPENCODE_CONFIG for both velk agent connect opencode and opencode",
        base::Encode(openCodeEntry(wrapper.empty() ? "/path/to/velk-agent-opencode" : wrapper))));
  }
  je::Span root = je::rootSpan(old);
  auto mcp = je::findMember(old, root, "mcp");
  if (mcp && old[mcp->begin] != '{') {
    return base::Fail(base::NewError("existing mcp value is not an object"));
  }
  if (mcp && je::findMember(old, *mcp, "servers")) {
    return base::Fail(base::NewError(
        "mcp.servers configuration is not the OpenCode 1.x format supported by this adapter; "
        "existing configuration was left unchanged"));
  }
  if (remove) return mcp ? je::removeMember(old, *mcp, "velk") : std::string(old);
  if (!mcp) {
    base::OrderedJson fresh = base::OrderedJson::object();
    fresh["velk"] = openCodeEntry(wrapper);
    return je::setMember(old, root, "mcp", fresh);
  }
  return je::setMember(old, *mcp, "velk", openCodeEntry(wrapper));
}

// --- Pi settings ---

namespace {

// The elements of `packages` that are the string `dir`; `packages` must be an array.
std::vector<je::Span> packageEntries(std::string_view doc, je::Span packages,
                                     std::string_view dir) {
  std::vector<je::Span> found;
  for (const je::Span& el : je::elements(doc, packages)) {
    auto value = base::Parse(doc.substr(el.begin, el.end - el.begin));
    if (value && value->is_string() && value->get<std::string>() == dir) found.push_back(el);
  }
  return found;
}

}  // namespace

base::Result<std::string> upsertPiSettingsPackageConfig(std::string_view old,
                                                        std::string_view dir) {
  base::OrderedJson list = base::OrderedJson::array({std::string(dir)});
  if (blank(old)) return freshDocument("packages", list);
  auto doc = parseObject(old);
  if (!doc) return base::Fail(doc.error());
  auto packages = je::findMember(old, doc->root, "packages");
  if (!packages) return je::setMember(old, doc->root, "packages", list);
  if (old[packages->begin] != '[') {
    return base::Fail(base::NewError("existing packages value is not an array"));
  }
  if (!packageEntries(old, *packages, dir).empty()) return std::string(old);
  return je::appendElement(old, *packages, std::string(dir));
}

base::Result<std::string> removePiSettingsPackageConfig(std::string_view old,
                                                        std::string_view dir) {
  if (blank(old)) return std::string("{}\n");
  auto doc = parseObject(old);
  if (!doc) return base::Fail(doc.error());
  auto packages = je::findMember(old, doc->root, "packages");
  if (!packages) return std::string(old);
  if (old[packages->begin] != '[') {
    return base::Fail(base::NewError("existing packages value is not an array"));
  }
  return je::removeElements(old, *packages, packageEntries(old, *packages, dir));
}

// --- the Pi package ---

std::string_view piPackageJSON() {
  return "{\n"
         "  \"name\": \"velk-pi\",\n"
         "  \"version\": \"1.0.0\",\n"
         "  \"type\": \"module\",\n"
         "  \"keywords\": [\"pi-package\"],\n"
         "  \"pi\": {\n"
         "    \"extensions\": [\"./extensions\"]\n"
         "  }\n"
         "}\n";
}

std::string piPackageDir(std::string_view home) { return base::JoinPath(home, "pi-package"); }

std::string setupPiExtensionContent(std::string_view wrapper, std::string_view id) {
  constexpr std::string_view kCommand = "__VELK_MCP_COMMAND__";
  constexpr std::string_view kAgent = "__VELK_AGENT_ID__";
  std::string_view tpl = piExtensionTemplate();
  std::string out;
  size_t i = 0;
  while (i < tpl.size()) {
    if (tpl.substr(i).starts_with(kCommand)) {
      out += base::EncodeString(wrapper);
      i += kCommand.size();
    } else if (tpl.substr(i).starts_with(kAgent)) {
      out += base::EncodeString(id);
      i += kAgent.size();
    } else {
      out += tpl[i++];
    }
  }
  return out;
}

base::Result<std::string> setupInstallPiPackage(std::string_view home, std::string_view wrapper,
                                                std::string_view id, const base::Environment& env) {
  const std::string dir = piPackageDir(home);
  const std::string extDir = base::JoinPath({dir, "extensions", "velk"});
  if (base::Error err = env.files.MkdirAll(extDir, 0700)) return base::Fail(err);
  // Each file is replaced in one rename, so Pi never loads half an extension; one that is
  // there keeps its mode.
  auto write = [&env](const std::string& path, std::string_view content) {
    return base::ReplaceFileKeepingMode(env, path, content, 0600);
  };
  if (base::Error err = write(base::JoinPath(dir, "package.json"), piPackageJSON())) {
    return base::Fail(err);
  }
  if (base::Error err =
          write(base::JoinPath(extDir, "index.js"), setupPiExtensionContent(wrapper, id))) {
    return base::Fail(err);
  }
  return dir;
}

// --- wiring ---

namespace {

// What one agent's wiring wrote, so that a wiring that fails half-way can take it back: each
// file's content before (or that there was none) and the directories that had to be made.
class undoLog {
 public:
  explicit undoLog(const base::Environment& env) : env_(env) {}

  // Before `dir` and its parents are made: remembers the ones that are missing.
  void makingDirs(const std::string& dir) {
    for (std::string d = dir; !d.empty(); d = base::Dir(d)) {
      auto info = env_.files.Lstat(d);
      if (info || !base::Is(info.error(), base::ErrNotExist)) break;
      dirs_.push_back(d);
      if (base::Dir(d) == d) break;
    }
  }
  // Before `path` is written, when its content is known already.
  void writing(const std::string& path, std::optional<std::string> previous, mode_t mode) {
    files_.push_back({path, std::move(previous), mode});
  }
  // Before `path` is written: what is there now. A file that cannot be read back, or that is not
  // a regular file, is not put back.
  void writing(const std::string& path) {
    auto info = env_.files.Lstat(path);
    if (!info) {
      if (base::Is(info.error(), base::ErrNotExist)) writing(path, std::nullopt, 0);
      return;
    }
    if (!info->isRegular) return;
    auto content = readAgentFile(path);
    if (content) writing(path, std::move(*content), info->mode);
  }

  // Puts every file back as it was, the last written first, then removes the directories that
  // were made (those still empty). The first failure to put a file back is returned.
  base::Error undo() {
    base::Error first;
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
      base::Error err;
      if (!it->previous) {
        err = env_.files.Remove(it->path);
        if (base::Is(err, base::ErrNotExist)) err = {};
      } else {
        // A file the wiring left as it was (a current wrapper) only gets its mode back.
        auto now = readAgentFile(it->path);
        if (!now || *now != *it->previous) {
          err = env_.files.WriteFile(it->path, *it->previous, it->mode);
        }
        if (!err) err = env_.files.Chmod(it->path, it->mode);
      }
      if (err && !first) first = err;
    }
    std::sort(dirs_.begin(), dirs_.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& d : dirs_) (void)env_.files.Remove(d);  // a directory left is harmless
    return first;
  }

 private:
  struct file {
    std::string path;
    std::optional<std::string> previous;
    mode_t mode = 0;
  };
  const base::Environment& env_;
  std::vector<file> files_;
  std::vector<std::string> dirs_;
};

// `cause`, with the failure to take the wiring back when there was one.
base::Error undone(const base::Error& cause, undoLog& log) {
  base::Error undoErr = log.undo();
  if (!undoErr) return cause;
  return base::Errorf(cause, "{} (rollback failed: {})", cause, undoErr);
}

}  // namespace

base::Result<plannedAgentConfig> planAgentConfig(const setupAgentSpec& spec, std::string_view home,
                                                 const base::Environment& env) {
  auto wrapper = planAgentWrapper(home, setupVelkCommandPath(env), spec.ID, env);
  if (!wrapper) return base::Fail(wrapper.error());
  plannedAgentConfig plan{spec, std::string(home), std::move(*wrapper), "", "", "", {}};
  if (spec.Format == "manual") return plan;
  const std::string path = spec.ConfigPath ? spec.ConfigPath("") : "";
  if (base::Error err = refuseSymlink(path, env)) return base::Fail(err);
  auto old = readConfig(path, env);
  if (!old) return base::Fail(old.error());
  auto next = spec.Format == "pi-package"
                  ? upsertPiSettingsPackageConfig(*old, piPackageDir(home))
                  : upsertFor(spec, path, *old, plan.wrapper.path, plan.dropped);
  if (!next) return base::Fail(next.error());
  plan.configPath = path;
  plan.old = std::move(*old);
  plan.next = std::move(*next);
  return plan;
}

base::Result<setupAgentOutcome> applyAgentConfig(const plannedAgentConfig& plan,
                                                 const base::Environment& env) {
  const setupAgentSpec& spec = plan.spec;
  undoLog log(env);
  log.makingDirs(base::Dir(plan.wrapper.path));
  log.writing(plan.wrapper.path, plan.wrapper.previous, plan.wrapper.previousMode);
  if (base::Error err = writePlannedAgentWrapper(plan.wrapper, env)) {
    return base::Fail(undone(err, log));
  }
  setupAgentOutcome outcome{spec.ID, spec.Label, "", "", false, {}};
  if (spec.Format == "manual") {
    outcome.ConfigPath = plan.wrapper.path;
    return outcome;
  }
  if (spec.Format == "pi-package") {
    const std::string dir = piPackageDir(plan.home);
    log.makingDirs(base::JoinPath({dir, "extensions", "velk"}));
    log.writing(base::JoinPath(dir, "package.json"));
    log.writing(base::JoinPath({dir, "extensions", "velk", "index.js"}));
    auto installed = setupInstallPiPackage(plan.home, plan.wrapper.path, spec.ID, env);
    if (!installed) return base::Fail(undone(installed.error(), log));
  }
  auto written = setupAtomicWrite(plan.configPath, plan.old, plan.next, env);
  if (!written) return base::Fail(undone(written.error(), log));
  outcome.ConfigPath = plan.configPath;
  outcome.BackupPath = written->BackupPath;
  outcome.Changed = written->Changed;
  if (outcome.Changed) outcome.Dropped = plan.dropped;
  return outcome;
}

base::Result<std::vector<setupAgentOutcome>> setupWriteAgentConfigs(
    const std::vector<setupAgentSpec>& specs, std::string_view home, const base::Environment& env) {
  std::vector<setupAgentOutcome> outcomes;
  for (const setupAgentSpec& spec : specs) {
    auto plan = planAgentConfig(spec, home, env);
    if (!plan) return base::Fail(plan.error());
    auto outcome = applyAgentConfig(*plan, env);
    if (!outcome) return base::Fail(outcome.error());
    outcomes.push_back(std::move(*outcome));
  }
  return outcomes;
}

base::Error removeAgentConsumerConfig(const setupAgentSpec& spec, std::string_view path,
                                      std::string_view home, const base::Environment& env) {
  if (spec.Format == "manual") return {};
  if (base::Error err = refuseSymlink(path, env)) return err;
  auto old = readAgentFile(path);
  if (!old) {
    if (base::Is(old.error(), base::ErrNotExist)) return {};
    return old.error();
  }
  base::Result<std::string> next;
  if (spec.Format == "json") {
    next = removeJSONMCPServerConfig(*old);
  } else if (spec.Format == "toml") {
    next = removeCodexMCPServerConfig(*old);
    if (!next) return base::Errorf(next.error(), "Codex config {}: {}", path, next.error());
  } else if (spec.Format == "pi-package") {
    next = removePiSettingsPackageConfig(*old, piPackageDir(home));
  } else if (spec.Format == "opencode-json") {
    next = updateOpenCodeMCPConfig(*old, "", true);
  } else {
    return base::NewError("unsupported setup config format {}", base::Quote(spec.Format));
  }
  if (!next) return next.error();
  auto written = setupAtomicWrite(path, *old, *next, env);
  return written ? base::Error() : written.error();
}

}  // namespace velk::agentconfig
