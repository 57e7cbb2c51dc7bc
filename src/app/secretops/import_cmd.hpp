// `velk import`: secrets from a dotenv file, a JSON credential file or standard input into the
// vault, optionally exposed to a project under neutral aliases. The source is read and a
// preview planned before anything is written; `--preview` stops there.
//
// The source is read once: the bytes the preview was planned from are the bytes imported, so a
// file that changes afterwards, or a FIFO that can be read only once, imports what was shown.
// Stateless apart from that copy of the source, held in memory (never in a file), which a
// prepared import's `Cleanup` wipes.
#pragma once

#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/secretops/render.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "store/import.hpp"
#include "store/store.hpp"

namespace velk::app::secretops {

// An import ready to run: its preview, the bytes the store imports and the planned names.
struct preparedImport {
  importPreview Preview;
  bool LocalHygienePath = false;  // standard input was the source
  std::string Path;               // the given file; empty for standard input
  base::SecretString Data;        // what the source held when it was read, imported from memory
  std::vector<std::string> ProjectedNames;
  // Wipes the copy of the source.
  void Cleanup();
};

// "env" or "json" for the format word and the path. Errors: "unsupported import format for
// <path>", "unsupported import format %q".
base::Result<std::string> resolveImportFormat(std::string_view path, std::string_view format);

// The alias planned for an item: one the map already gives it, else the next free neutral one
// for the kind, recorded in `aliases` (alias -> item name).
std::string projectAlias(std::string_view kind, std::string_view itemName,
                         std::map<std::string, std::string>& aliases);

// Reads the source ("-": `in`, kept in memory), resolves the format and plans the items.
// `aliasContext` is not changed.
base::Result<preparedImport> prepareImport(std::string_view path, std::string_view format,
                                           std::string_view name, std::istream* in, bool bind,
                                           const std::map<std::string, std::string>& aliasContext,
                                           const base::Environment& env);

// The preview as JSON: "source", "format", "capture_mode_label", "local_hygiene_path",
// "bind_to_project", "planned_changes" (each "name", "kind", "alias" left out when empty),
// "notes".
base::OrderedJson importPreviewJson(const preparedImport& p);

// Imports what `p` prepared into the vault for the project: the bytes read when it was prepared,
// in the format its preview shows, whatever the file holds now. Each item is exposed when
// `bind`. A JSON document without a name is named as its preview planned ("stdin" for standard
// input, else the file's base name without its extension).
base::Result<std::vector<store::ImportedItem>> applyPreparedImport(
    const base::Context& ctx, store::Handle& handle, const preparedImport& p,
    std::string_view projectRoot, bool bind, std::string_view name);

// velk import [--project-root <path>] [--bind] [--name <name>] [--preview]
//             [--format auto|env|json] <path|->
base::Error importCommandWithInput(const base::Context& ctx, const std::vector<std::string>& args,
                                   std::istream* in, std::ostream& out,
                                   const base::Environment& env);

}  // namespace velk::app::secretops
