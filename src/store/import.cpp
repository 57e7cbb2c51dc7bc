// Importing dotenv and JSON credential files into the vault, optionally exposing each item to
// a project.
//
// An import is one change of the vault: every item, and every alias that binding makes, is
// applied to the freshly read state under the vault's locks and written once, so a refused
// entry or a failed write leaves the vault as it was. The audit events follow the write, one
// per item and one per new alias, as separate upserts and binds would have appended them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.hpp"
#include "base/quote.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "store/store.hpp"

namespace velk::store {

namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

// The path's extension: from the last "." after the last "/", or empty.
std::string_view extension(std::string_view path) {
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}

// The whole dotenv file: "open env file: ..." when it cannot be opened, "scan env file: ..."
// when reading it fails.
Result<base::SecretString> readEnvFile(const std::string& path) {
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = file.get();
  if (fd < 0) {
    Error e = base::PathError("open", path, errno);
    return Fail(Errorf(e, "open env file: {}", e));
  }
  base::SecretString out;
  base::SecureBytes buf(65536);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = base::PathError("read", path, errno);
      return Fail(Errorf(e, "scan env file: {}", e));
    }
    if (n == 0) break;
    out.append(buf.view().substr(0, static_cast<size_t>(n)));
  }
  return out;
}

// One item an import writes. Its value is wiped when it is dropped.
struct plannedItem {
  std::string name;  // as the source gives it; the upsert trims it
  std::string kind;
  base::SecretString value;
  ItemMetadata metadata;
  std::string entry;  // how a refusal names the entry; empty when the source is one item

  plannedItem(std::string n, std::string k, base::SecretString v, ItemMetadata m, std::string e)
      : name(std::move(n)),
        kind(std::move(k)),
        value(std::move(v)),
        metadata(std::move(m)),
        entry(std::move(e)) {}
};

Error refusal(const plannedItem& item, const Error& err) {
  if (item.entry.empty()) return err;
  return Errorf(err, "{}: {}", item.entry, err);
}

// One "kv" item per dotenv entry, in file order; the parse's errors unchanged.
Result<std::vector<plannedItem>> envItems(std::string_view text) {
  auto entries = parseDotEnvLines(text);
  if (!entries) return Fail(entries.error());
  std::vector<plannedItem> out;
  out.reserve(entries->size());
  for (NumberedDotEnvEntry& e : *entries) {
    std::string entry = fmt::format("entry {} on line {}", base::Quote(e.entry.Key), e.line);
    out.emplace_back(e.entry.Key, "kv", std::move(e.entry.Value), ItemMetadata{}, std::move(entry));
  }
  return out;
}

// The one "file" item of a JSON document, tagged "json". Error: "decode json credential: ...".
// A leading byte order mark, which some editors write, is dropped from what is checked and
// stored: it is no part of the document, and many programs that read the delivered file refuse
// JSON that starts with one.
Result<std::vector<plannedItem>> jsonItem(base::SecretString bytes, std::string name) {
  if (const std::string_view text = withoutByteOrderMark(bytes.view());
      text.size() != bytes.size()) {
    bytes = base::SecretString(text);
  }
  if (auto parsed = base::Parse(bytes.view()); !parsed) {
    return Fail(Errorf(parsed.error(), "decode json credential: {}", parsed.error()));
  }
  ItemMetadata metadata;
  metadata.Tags = {"json"};
  std::vector<plannedItem> out;
  out.emplace_back(std::move(name), "file", std::move(bytes), std::move(metadata), "");
  return out;
}

struct writtenImport {
  std::vector<Item> items;           // in source order
  std::vector<std::string> aliases;  // one per item when binding
};

// Writes the planned items (and, with `bindTo`, exposes each to that project) as one change of
// the vault, then appends an "item.upsert" event per item in order and a "binding.alias_bind"
// event per alias made. Every name is checked before the vault is read; the first refusal names
// its entry. Nothing is written or appended on failure.
Result<writtenImport> writeImport(Handle& h, const std::vector<plannedItem>& planned,
                                  const BindingRootCandidates* bindTo) {
  std::vector<std::string> names;
  names.reserve(planned.size());
  for (const plannedItem& item : planned) {
    auto name = checkItemUpsert(item.name, item.kind);
    if (!name) return Fail(refusal(item, name.error()));
    names.push_back(std::move(*name));
  }
  if (planned.empty()) return writtenImport{};

  writtenImport out;
  std::vector<AuditEvent> events;
  Error err = h.MutateWithEvents(
      [&](State& state) -> Error {
        // One index for the whole batch: each entry costs a look-up, not a walk of the vault.
        StateIndex index(state);
        for (size_t i = 0; i < planned.size(); ++i) {
          const plannedItem& p = planned[i];
          auto item =
              upsertItemIn(state, h.store(), names[i], p.kind, p.value.view(), p.metadata, &index);
          if (!item) return refusal(p, item.error());
          events.push_back(
              {"item.upsert", "user", base::Json{{"name", names[i]}, {"kind", p.kind}}});
          out.items.push_back(std::move(*item));
        }
        if (bindTo == nullptr) return {};
        for (const Item& item : out.items) {
          auto bound = bindItemAliasIn(state, *bindTo, item.Name, h.store().env(), &index);
          if (!bound) return bound.error();
          if (!bound->event.is_null()) {
            events.push_back({"binding.alias_bind", "user", std::move(bound->event)});
          }
          out.aliases.push_back(std::move(bound->alias));
        }
        return {};
      },
      [&] { return events; });
  if (err) return Fail(err);
  return out;
}

// The rows of a written import.
std::vector<ImportedItem> importedRows(const writtenImport& written) {
  std::vector<ImportedItem> rows;
  for (size_t i = 0; i < written.items.size(); ++i) {
    const Item& item = written.items[i];
    rows.push_back({item.Name, item.Kind, i < written.aliases.size() ? written.aliases[i] : ""});
  }
  return rows;
}

Result<std::vector<ImportedItem>> importPlanned(Handle& h, const base::Context& ctx,
                                                const std::vector<plannedItem>& planned,
                                                std::string_view projectRoot, ImportBind bind) {
  std::optional<BindingRootCandidates> bindTo;
  if (bind == ImportBind::yes) {
    auto candidates = bindingRootCandidates(ctx, projectRoot, h.store().env());
    if (!candidates) return Fail(candidates.error());
    bindTo = std::move(*candidates);
  }
  auto written = writeImport(h, planned, bindTo ? &*bindTo : nullptr);
  if (!written) return Fail(written.error());
  return importedRows(*written);
}

// The planned items of a dotenv file.
Result<std::vector<plannedItem>> envFileItems(std::string_view path) {
  auto text = readEnvFile(std::string(path));
  if (!text) return Fail(text.error());
  return envItems(text->view());
}

// The planned item of a JSON credential file: named `itemName` when it is not blank, else after
// the file's base name without its extension.
Result<std::vector<plannedItem>> jsonFileItem(const base::Environment& env, std::string_view path,
                                              std::string_view itemName) {
  const std::string p(path);
  auto bytes = env.files.ReadFile(p);
  if (!bytes) return Fail(Errorf(bytes.error(), "read json credential: {}", bytes.error()));
  std::string name(itemName);
  if (base::TrimSpace(name).empty()) {
    name = base::Base(p);
    std::string_view ext = extension(p);
    if (base::HasSuffix(name, ext)) name.resize(name.size() - ext.size());
  }
  return jsonItem(base::SecretString(std::move(*bytes)), std::move(name));
}

}  // namespace

base::OrderedJson ToJson(const ImportedItem& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["name"] = v.Name;
  j["kind"] = v.Kind;
  if (!v.Alias.empty()) j["alias"] = v.Alias;
  return j;
}

Result<std::vector<Item>> Handle::ImportEnvFile(std::string_view path) {
  auto planned = envFileItems(path);
  if (!planned) return Fail(planned.error());
  auto written = writeImport(*this, *planned, nullptr);
  if (!written) return Fail(written.error());
  return std::move(written->items);
}

Result<Item> Handle::ImportJSONCredential(std::string_view path, std::string_view itemName) {
  auto planned = jsonFileItem(store_.env(), path, itemName);
  if (!planned) return Fail(planned.error());
  auto written = writeImport(*this, *planned, nullptr);
  if (!written) return Fail(written.error());
  return std::move(written->items.front());
}

Result<std::vector<ImportedItem>> Handle::ImportPath(const base::Context& ctx,
                                                     std::string_view path,
                                                     std::string_view projectRoot, ImportBind bind,
                                                     std::string_view itemName) {
  const std::string ext = base::ToLower(extension(path));
  Result<std::vector<plannedItem>> planned;
  if (ext == ".env") {
    planned = envFileItems(path);
  } else if (ext == ".json") {
    planned = jsonFileItem(store_.env(), path, itemName);
  } else {
    return Fail(base::NewError("unsupported import format for {}", path));
  }
  if (!planned) return Fail(planned.error());
  return importPlanned(*this, ctx, *planned, projectRoot, bind);
}

Result<std::vector<ImportedItem>> Handle::ImportData(const base::Context& ctx, ImportFormat format,
                                                     std::string_view data,
                                                     std::string_view projectRoot, ImportBind bind,
                                                     std::string_view itemName) {
  auto planned = format == ImportFormat::env
                     ? envItems(data)
                     : jsonItem(base::SecretString(data), std::string(itemName));
  if (!planned) return Fail(planned.error());
  return importPlanned(*this, ctx, *planned, projectRoot, bind);
}

}  // namespace velk::store
