// Importing dotenv and JSON credential files into the vault, optionally exposing each item to
// a project.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.hpp"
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
Result<std::string> readEnvFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error e = base::PathError("open", path, errno);
    return Fail(Errorf(e, "open env file: {}", e));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = base::PathError("read", path, errno);
      ::close(fd);
      base::SecureWipe(out.data(), out.size());
      return Fail(Errorf(e, "scan env file: {}", e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  base::SecureWipe(buf, sizeof buf);
  ::close(fd);
  return out;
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
  auto text = readEnvFile(std::string(path));
  if (!text) return Fail(text.error());
  auto entries = ParseDotEnv(*text);
  base::SecureWipe(text->data(), text->size());
  if (!entries) return Fail(entries.error());
  std::vector<Item> written;
  Error err;
  for (const DotEnvEntry& entry : *entries) {
    auto item = UpsertItem(entry.Key, "kv", entry.Value, ItemMetadata{});
    if (!item) {
      err = item.error();
      break;
    }
    written.push_back(std::move(*item));
  }
  for (DotEnvEntry& entry : *entries) base::SecureWipe(entry.Value.data(), entry.Value.size());
  if (err) return Fail(err);
  return written;
}

Result<Item> Handle::ImportJSONCredential(std::string_view path, std::string_view itemName) {
  const std::string p(path);
  auto bytes = ReadFileFunc(p);
  if (!bytes) return Fail(Errorf(bytes.error(), "read json credential: {}", bytes.error()));
  if (auto parsed = base::Parse(*bytes); !parsed) {
    base::SecureWipe(bytes->data(), bytes->size());
    return Fail(Errorf(parsed.error(), "decode json credential: {}", parsed.error()));
  }
  std::string name(itemName);
  if (base::TrimSpace(name).empty()) {
    name = base::Base(p);
    std::string_view ext = extension(p);
    if (base::HasSuffix(name, ext)) name.resize(name.size() - ext.size());
  }
  ItemMetadata metadata;
  metadata.Tags = {"json"};
  auto item = UpsertItem(name, "file", *bytes, metadata);
  base::SecureWipe(bytes->data(), bytes->size());
  return item;
}

Result<std::vector<ImportedItem>> Handle::ImportPath(const base::Context& ctx,
                                                     std::string_view path,
                                                     std::string_view projectRoot, ImportBind bind,
                                                     std::string_view itemName) {
  const std::string ext = base::ToLower(extension(path));
  Result<std::vector<Item>> items;
  if (ext == ".env") {
    items = ImportEnvFile(path);
  } else if (ext == ".json") {
    auto item = ImportJSONCredential(path, itemName);
    if (!item) return Fail(item.error());
    items = std::vector<Item>{std::move(*item)};
  } else {
    return Fail(base::NewError("unsupported import format for {}", path));
  }
  if (!items) return Fail(items.error());

  std::vector<ImportedItem> out;
  for (const Item& item : *items) {
    ImportedItem row{item.Name, item.Kind, ""};
    if (bind == ImportBind::yes) {
      auto alias = BindItemAlias(ctx, projectRoot, item.Name);
      if (!alias) return Fail(alias.error());
      row.Alias = std::move(*alias);
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace velk::store
