/*
 * Turns a dotenv file, a JSON file or standard input into vault items in two stages.
 * `prepareImport` reads the source, settles the format and plans names and aliases without writing
 * to the vault; `applyPreparedImport` then hands the same bytes to the store.
 * `importCommandWithInput` drives both: it opens the vault early when aliases are needed, stops
 * after the plan for a preview, and otherwise checks the master password, imports, audits and
 * prints. The plan itself is not given to the store, which parses the bytes again, so the parsing
 * rules here have to agree with the store's or the preview shows something other than what is
 * imported.
 */
#include "app/secretops/import_cmd.hpp"

#include <cerrno>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/cli/json_output.hpp"
#include "app/cli/terminal_helpers.hpp"
#include "app/cli/vault_access.hpp"
#include "app/secretops/values.hpp"
#include "auditlog/auditlog.hpp"
#include "base/crypto.hpp"
#include "base/flags.hpp"
#include "base/fs.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "store/bindings.hpp"
#include "store/errors.hpp"
#include "store/import.hpp"
#include "store/index.hpp"

namespace velk::app::secretops {
namespace {

constexpr char kImportUsage[] =
    "usage: velk import [--project-root <path>] [--bind] [--name <name>] [--preview] "
    "[--format auto|env|json] <path|->";
constexpr char kStdinSource[] = "stdin";

// What `importBytes` read, before any planning. By the time it is returned, `format` is "env" or
// "json", with "auto" already resolved.
struct importSource {
  base::SecretString data;
  // The trimmed path, or "stdin" when the argument was "-". A JSON import without a name derives
  // its item name from this.
  std::string source;
  std::string format;
  bool fromStdin = false;
};

// Reads the source whole, once. It stays in memory: a pasted secret never lands in a file that a
// crash or a kill could leave behind, and the import writes these bytes, not a second read.
base::Result<importSource> importBytes(std::string_view rawPath, std::string_view format,
                                       std::istream* in, const base::Environment& env) {
  std::string path = base::TrimSpace(rawPath);
  importSource src;
  if (path != "-") {
    // The file is read before its format is resolved, so an unreadable file reports the read error
    // even when its extension is unsupported too.
    auto data = env.files.ReadFile(path);
    if (!data) return base::Fail(data.error());
    src.data = std::move(*data);
    auto resolved = resolveImportFormat(path, format);
    if (!resolved) return base::Fail(resolved.error());
    src.source = path;
    src.format = *resolved;
    return src;
  }
  if (in == nullptr) {
    return base::Fail(base::NewError("stdin import requested but no stdin reader was provided"));
  }
  src.data.assign(std::istreambuf_iterator<char>(*in), std::istreambuf_iterator<char>());
  // Saved right after the read, because a later library call may overwrite errno before
  // `inputReadError` looks at it.
  const int readErrno = errno;
  if (in->bad()) return base::Fail(base::NewError("read stdin: input stream failed"));
  if (base::Error e = inputReadError(*in, readErrno)) return base::Fail(e);
  // Standard input has no extension, so "auto" settles on "env" for "-". Piped JSON therefore
  // needs an explicit `--format json`.
  auto resolved = resolveImportFormat("-", format);
  if (!resolved) return base::Fail(resolved.error());
  src.source = kStdinSource;
  src.format = *resolved;
  src.fromStdin = true;
  return src;
}

// The aliases of a project as an import plans them, with `projectAlias`'s answers kept at hand:
// each item's smallest alias and the free neutral numbers, so that planning n entries costs
// O(n log n) instead of a walk of the table per entry.
class aliasPlanner {
 public:
  // `free_` starts from the aliases already taken, while `byItem_` turns the table round, from
  // alias -> item to item -> alias.
  explicit aliasPlanner(const std::map<std::string, std::string>& aliases) : free_(aliases) {
    // The table is ordered by alias: the first alias met for an item is its smallest.
    for (const auto& [alias, item] : aliases) byItem_.emplace(item, alias);
  }

  // `projectAlias` (kind, item name, the table with every alias planned so far).
  std::string plan(std::string_view kind, const std::string& itemName) {
    // Covers items that had an alias before as well as names repeated within one import: with A=1
    // and later A=2, both planned rows show the same alias.
    if (auto it = byItem_.find(itemName); it != byItem_.end()) return it->second;
    std::string alias = free_.Next(kind);
    // Both members have to learn of the new alias: `free_` so that the next call does not hand it
    // out again, `byItem_` so that the same item finds it.
    free_.Add(alias);
    byItem_.emplace(itemName, alias);
    return alias;
  }

 private:
  std::map<std::string, std::string, std::less<>> byItem_;
  store::NeutralAliasPool free_;
};

// Plans one "kv" item per assignment, in source order and with duplicates kept. Only the part
// before '=' goes into the plan, so no value reaches the preview. The first bad line fails the
// whole plan.
base::Result<std::vector<importPlanItem>> previewEnvImportItems(
    std::string_view data, bool bind, const std::map<std::string, std::string>& aliasContext) {
  aliasPlanner aliases(aliasContext);
  std::vector<importPlanItem> items;
  data = store::withoutByteOrderMark(data);
  // Counts blank and comment lines too, so an error names the line as an editor shows it: in "#
  // x", "", "oops" the bad line is 3.
  size_t lineNumber = 0;
  size_t pos = 0;
  while (pos < data.size()) {
    ++lineNumber;
    size_t end = data.find('\n', pos);
    std::string_view raw = data.substr(pos, end == std::string_view::npos ? end : end - pos);
    // Steps past the newline, or to the end when there is none. For "A=1\nB=2" `pos` goes 0, 4, 7
    // and the loop stops; a final newline adds no empty last line.
    pos = end == std::string_view::npos ? data.size() : end + 1;
    // The limit applies to the raw line, before trimming and before comments are skipped, so an
    // overlong comment fails as well.
    if (raw.size() > store::kMaxDotEnvLineBytes) {
      return base::Fail(base::NewError("scan env import: bufio.Scanner: token too long"));
    }
    std::string line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with("#")) continue;
    // Drops the shell keyword and its one space (7 characters). Further spaces go when the name is
    // trimmed below, so "export   A=1" still gives "A".
    if (line.starts_with("export ")) line.erase(0, 7);
    // The first '=' ends the name, so a value may contain more of them: "A=b=c" is the item "A".
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      return base::Fail(store::invalidEnvLineError(lineNumber));
    }
    importPlanItem item{.Name = base::TrimSpace(std::string_view(line).substr(0, eq)),
                        .Kind = "kv"};
    if (bind) item.Alias = aliases.plan("kv", item.Name);
    items.push_back(std::move(item));
  }
  return items;
}

// A JSON source becomes a single "file" item, whatever the document contains. It is not parsed
// here, so a preview does not tell whether the JSON is valid.
importPlanItem previewJSONImportItem(std::string_view source, std::string_view name, bool bind,
                                     const std::map<std::string, std::string>& aliasContext) {
  importPlanItem item{.Name = base::TrimSpace(name), .Kind = "file"};
  if (item.Name.empty()) {
    std::string base = base::Base(source);
    // Only the last extension is cut: "conf/svc.prod.json" gives "svc.prod". The source "stdin"
    // has no dot and is used whole.
    size_t dot = base.rfind('.');
    item.Name = dot == std::string::npos ? base : base.substr(0, dot);
  }
  if (bind) {
    // `projectAlias` records what it plans in the map it is given, so it works on a copy and the
    // caller's table stays as it was.
    std::map<std::string, std::string> aliases = aliasContext;
    item.Alias = projectAlias("file", item.Name, aliases);
  }
  return item;
}

// The project's current aliases in the opened vault (its binding merged with its manifest), or
// none when no vault exists yet. A manifest alias of an item the vault lacks still takes its
// alias: the import will not hand it out either.
base::Result<std::map<std::string, std::string>> bootstrapAliasContext(
    const base::Context& ctx, base::Result<store::Handle>& handle, std::string_view projectRoot) {
  if (!handle) {
    // A first import may run before there is a vault, which simply means that no alias is taken
    // yet. Other open errors are passed on.
    if (base::Is(handle.error(), store::ErrVaultNotInitialized)) {
      return std::map<std::string, std::string>{};
    }
    return base::Fail(handle.error());
  }
  auto view = handle->resolvedBinding(ctx, projectRoot);
  if (!view) return base::Fail(view.error());
  return std::move(view->Aliases);
}

base::OrderedJson planItemJson(const importPlanItem& item) {
  base::OrderedJson j;
  j["name"] = item.Name;
  j["kind"] = item.Kind;
  if (!item.Alias.empty()) j["alias"] = item.Alias;
  return j;
}

// For a preview `imported` is null and `applied` false, and the payload then has no "imported"
// member at all. An import that stored nothing gives an empty array instead, so a JSON reader can
// tell the two apart.
base::Error encodeImportCommandResult(const base::Context& ctx, std::ostream& out,
                                      const std::vector<store::ImportedItem>* imported,
                                      bool applied, bool jsonFlag, const preparedImport& p) {
  base::OrderedJson payload;
  payload["preview"] = importPreviewJson(p);
  payload["applied"] = applied;
  if (applied && imported != nullptr) {
    payload["imported"] = base::OrderedJson::array();
    for (const store::ImportedItem& item : *imported) {
      payload["imported"].push_back(store::ToJson(item));
    }
  }
  return cli::renderJSONOrHuman(ctx, out, jsonFlag, payload, [&](std::ostream& w) {
    return renderImportCommandResult(w, imported, applied, p.Preview);
  });
}

}  // namespace

// Built from the plan alone: neither the source bytes nor the values in them are part of this
// object, so it can be printed.
base::OrderedJson importPreviewJson(const preparedImport& p) {
  const importPreview& v = p.Preview;
  base::OrderedJson j;
  j["source"] = v.Source;
  j["format"] = v.Format;
  j["capture_mode_label"] = v.CaptureModeLabel;
  j["local_hygiene_path"] = p.LocalHygienePath;
  j["bind_to_project"] = v.BindToProject;
  j["planned_changes"] = base::OrderedJson::array();
  for (const importPlanItem& item : v.PlannedChanges) {
    j["planned_changes"].push_back(planItemJson(item));
  }
  j["notes"] = v.Notes;
  return j;
}

void preparedImport::Cleanup() {
  // The wipe has to come before `clear`, which resets the size and need not erase the bytes. A
  // second call finds a size of 0 and does nothing.
  base::SecureWipe(Data.data(), Data.size());
  Data.clear();
}

// An explicit word wins over the extension, so "notes.txt" with "env" is accepted. The word is
// matched in lower case only, while the extension is lowered first: "CREDS.JSON" resolves to
// "json", but the word "JSON" is refused.
base::Result<std::string> resolveImportFormat(std::string_view path, std::string_view format) {
  std::string word = base::TrimSpace(format);
  std::string p = base::TrimSpace(path);
  if (word == "env" || word == "json") return word;
  if (word != "auto" && !word.empty()) {
    return base::Fail(base::NewError("unsupported import format {}", base::Quote(word)));
  }
  std::string base = base::Base(p);
  // A leading dot counts as the start of the extension, so a file called ".env" resolves to "env".
  // In ".env.local" the extension is ".local", which needs an explicit format.
  size_t dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? "" : base::ToLower(base.substr(dot));
  if (ext == ".env") return std::string("env");
  if (ext == ".json") return std::string("json");
  if (ext.empty() && p == "-") return std::string("env");
  return base::Fail(base::NewError("unsupported import format for {}", p));
}

std::string projectAlias(std::string_view kind, std::string_view itemName,
                         std::map<std::string, std::string>& aliases) {
  // The map is ordered by alias, so an item with several aliases gets the smallest. `aliasPlanner`
  // has to keep giving the same answers as this walk.
  for (const auto& [alias, item] : aliases) {
    if (item == itemName) return alias;
  }
  std::string alias = store::GenerateNeutralAlias(kind, aliases);
  aliases[alias] = std::string(itemName);
  return alias;
}

// The plan is completed before the bytes are moved into the result, since the dotenv planner reads
// them through a view. Once this succeeds, the caller holds the secret bytes and has to run
// `Cleanup`.
base::Result<preparedImport> prepareImport(std::string_view path, std::string_view format,
                                           std::string_view name, std::istream* in, bool bind,
                                           const std::map<std::string, std::string>& aliasContext,
                                           const base::Environment& env) {
  if (base::TrimSpace(path).empty()) return base::Fail(base::NewError("import path is required"));
  auto src = importBytes(path, format, in, env);
  if (!src) return base::Fail(src.error());
  std::vector<importPlanItem> items;
  if (src->format == "json") {
    // `name` matters only in this branch; dotenv items take their names from the lines.
    items.push_back(previewJSONImportItem(src->source, name, bind, aliasContext));
  } else {
    auto planned = previewEnvImportItems(src->data.view(), bind, aliasContext);
    if (!planned) return base::Fail(planned.error());
    items = std::move(*planned);
  }
  const bool fromStdin = src->fromStdin;
  preparedImport p;
  p.Preview.Source = src->source;
  p.Preview.Format = src->format;
  p.Preview.CaptureModeLabel = fromStdin ? "local-import-stdin" : "local-import-file";
  p.LocalHygienePath = fromStdin;
  p.Preview.BindToProject = bind;
  p.Preview.Notes.push_back(
      "local import is an explicit human CLI capture path and remains separate from the "
      "agent-safe broker path");
  if (fromStdin) {
    p.Preview.Notes.push_back(
        "stdin import is intended for pasted values or shell-export snippets without creating "
        "repo-visible env files");
  }
  if (bind)
    p.Preview.Notes.push_back("planned aliases are previewed before import writes local state");
  // Copied out before the next statement moves `items` away.
  for (const importPlanItem& item : items) p.ProjectedNames.push_back(item.Name);
  p.Preview.PlannedChanges = std::move(items);
  p.Data = std::move(src->data);
  if (!fromStdin) p.Path = src->source;
  return p;
}

base::Result<std::vector<store::ImportedItem>> applyPreparedImport(
    const base::Context& ctx, store::Handle& handle, const preparedImport& p,
    std::string_view projectRoot, bool bind, std::string_view name) {
  const bool json = p.Preview.Format == "json";
  // An explicit name is passed on as given. Only a blank one on a JSON import is replaced by the
  // planned name, so that the store uses the name the preview showed.
  std::string itemName(name);
  // The name the preview showed: "stdin", or the file's base name without its extension.
  if (json && base::TrimSpace(itemName).empty() && !p.Preview.PlannedChanges.empty()) {
    itemName = p.Preview.PlannedChanges.front().Name;
  }
  const store::ImportBind bindMode = bind ? store::ImportBind::yes : store::ImportBind::no;
  // The bytes and the format the preview was planned from: reading the file again could give
  // other bytes (an edited file), none (a FIFO) or another format (the extension against
  // --format).
  return handle.ImportData(ctx, json ? store::ImportFormat::json : store::ImportFormat::env,
                           p.Data.view(), projectRoot, bindMode, itemName);
}

base::Error importCommandWithInput(const base::Context& ctx, const std::vector<std::string>& args,
                                   std::istream* in, std::ostream& out,
                                   const base::Environment& env) {
  base::FlagSet fs("import");
  bool* jsonFlag = fs.Bool("json", false, "print JSON");
  std::string* projectRootFlag = fs.String("project-root", "", "project to bind to");
  bool* bind = fs.Bool("bind", false, "expose each imported item to the project");
  std::string* name = fs.String("name", "", "item name of a JSON import");
  bool* preview = fs.Bool("preview", false, "only show the plan");
  std::string* format = fs.String("format", "auto", "auto, env or json");
  if (auto err = fs.Parse(args)) return err;
  // Exactly one source is taken, either a path or "-"; none or several print the usage.
  if (fs.NArg() != 1) return base::NewError(kImportUsage);
  std::string source = fs.Arg(0);

  std::string projectRoot = base::TrimSpace(*projectRootFlag);
  if (!projectRoot.empty()) {
    auto expanded = cli::expandUserPath(projectRoot, env);
    if (!expanded) return base::Wrap(expanded.error(), "--project-root");
    projectRoot = *expanded;
  }
  // A vault opened here for the aliases also serves the import itself. Without --project-root
  // the import binds to the project of the working directory, so that is the project whose
  // aliases the preview plans over.
  std::optional<base::Result<store::Handle>> vault;
  std::map<std::string, std::string> aliasContext;
  // Without `--bind` no alias is planned, so a preview needs no vault. If the vault cannot be
  // opened here, the table stays empty, and a real import tries again below and reports the error.
  if (*bind) {
    vault = cli::openVaultHandle(ctx, env);
    auto aliases = bootstrapAliasContext(ctx, *vault, projectRoot);
    if (aliases) aliasContext = std::move(*aliases);
  }

  auto prepared = prepareImport(source, *format, *name, in, *bind, aliasContext, env);
  if (!prepared) return prepared.error();
  // Declared after `prepared`, so it runs while that object still exists. From here on each return
  // wipes the bytes: the preview, a missing password, a failed import and success.
  const base::ScopeExit cleanup([&p = *prepared] { p.Cleanup(); });

  if (*preview) return encodeImportCommandResult(ctx, out, nullptr, false, *jsonFlag, *prepared);

  // Only the error is used here: a password that cannot be loaded ends the command before anything
  // is written.
  auto masterPassword = cli::loadMasterPassword(env);
  if (!masterPassword) return masterPassword.error();
  // Reuses the handle opened for the aliases. It opens one only when there was no `--bind` or the
  // earlier attempt failed.
  if (!vault || !*vault) vault = cli::openVaultHandle(ctx, env);
  base::Result<store::Handle>& handle = *vault;
  if (!handle) return handle.error();
  auto imported = applyPreparedImport(ctx, *handle, *prepared, projectRoot, *bind, *name);
  if (!imported) return imported.error();
  // Written only after the import succeeded. The entry holds the argument as typed ("-" for
  // standard input) and the item count, not names or values.
  auditlog::Append("import", "user",
                   base::Json{{"path", source}, {"count", static_cast<int64_t>(imported->size())}},
                   env);
  return encodeImportCommandResult(ctx, out, &*imported, true, *jsonFlag, *prepared);
}

}  // namespace velk::app::secretops
