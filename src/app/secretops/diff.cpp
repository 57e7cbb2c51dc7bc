/*
 * Compares the vault's key-value secrets with a dotenv file and reports names only, in four
 * groups: same, changed, missing and extra. The command reads and parses the file first, then
 * opens the vault and loads its values into a map of the same type, so both sides can be compared
 * by key. Values stay in secret strings while they are compared, and the result holds no value, so
 * both the JSON payload and the human rendering are built from names alone.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "app/cli/json_output.hpp"
#include "app/cli/render_parts.hpp"
#include "app/secretops/metaops.hpp"
#include "app/secretops/secretops.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "store/import.hpp"

namespace velk::app::secretops {
namespace {

using secretMap = std::map<std::string, base::SecretString>;

// Compares the vault's key-value secrets with the file's entries, by name only.
SecretDiff compareSecrets(const secretMap& vault, const secretMap& file) {
  // With a vault of A=1, B=2, C=3 and a file of A=1, B=9, D=4, A is same, B is changed, C is
  // missing and D is extra. "Missing" means absent from the file, "extra" absent from the vault.
  SecretDiff d;
  for (const auto& [name, value] : vault) {
    auto it = file.find(name);
    if (it == file.end()) {
      d.Missing.push_back(name);
    } else if (base::ConstantTimeEqual(value.view(), it->second.view())) {
      d.Same.push_back(name);
    } else {
      d.Changed.push_back(name);
    }
  }
  // The first loop walks the vault only, so names found just in the file need this second pass.
  for (const auto& [name, value] : file) {
    if (!vault.contains(name)) d.Extra.push_back(name);
  }
  for (auto* list : {&d.Same, &d.Changed, &d.Missing, &d.Extra})
    std::sort(list->begin(), list->end());
  return d;
}

}  // namespace

// The path and the file's names reach the terminal escaped when they hold controls: a key of the
// compared file cannot recolour the screen or rewrite the line it is on.
base::Error renderSecretDiff(std::ostream& out, std::string_view path, const SecretDiff& diff) {
  out << fmt::format("Secret diff vs {}\n", cli::displayText(path));
  const std::pair<std::string_view, const std::vector<std::string>*> rows[] = {
      {"same", &diff.Same},
      {"changed", &diff.Changed},
      {"missing", &diff.Missing},
      {"extra", &diff.Extra}};
  for (const auto& [word, names] : rows) {
    std::vector<std::string> shown;
    for (const std::string& name : *names) shown.push_back(cli::displayText(name));
    // The width of 7 fits the longest words, "changed" and "missing", so the counts line up.
    out << fmt::format("  {:<7} ({}): {}\n", word, names->size(), base::Join(shown, ", "));
    if (!out) return base::NewError("write secret diff: output stream failed");
  }
  out.flush();
  if (!out) return base::NewError("write secret diff: output stream failed");
  return {};
}

base::Error secretDiffCommand(const base::Context& ctx, const std::vector<std::string>& args,
                              std::ostream& out, const Deps& deps, const base::Environment& env) {
  base::FlagSet fs = newFlagSet("secret diff");
  bool* json = fs.Bool("json", false, "print JSON output");
  if (base::Error e = fs.Parse(reorderFlagsBeforePositionals(fs, args))) return e;
  // A wrong number of arguments and a blank path both end as an empty string, so one test below
  // covers them.
  std::string path = fs.NArg() == 1 ? base::TrimSpace(fs.Arg(0)) : std::string();
  if (path.empty()) return base::NewError("usage: velk secret diff <path> [--json]");

  // An unreadable or malformed file is refused here, before the vault is opened.
  auto read = env.files.ReadFile(path);
  if (!read) return read.error();
  const base::SecretString text(std::move(*read));
  auto parsed = store::ParseDotEnvMap(text.view());
  if (!parsed) return parsed.error();
  const secretMap& file = *parsed;

  auto opened = deps.OpenVault(ctx);
  if (!opened) return opened.error();
  store::Handle& handle = *opened;
  secretMap vault;
  for (const store::Item& listed : handle.ListItems()) {
    // Items of another kind stay out of the map, so a file entry that shares the name of one is
    // reported as extra.
    if (listed.Kind != "kv") continue;
    auto item = handle.GetItem(listed.Name);
    if (!item) return item.error();
    // An item without a value counts as an empty secret, so it is the same as an empty value in
    // the file.
    vault[item->Name] = item->Value ? std::move(*item->Value) : base::SecretString();
  }
  const SecretDiff diff = compareSecrets(vault, file);

  base::OrderedJson payload = base::OrderedJson::object();
  payload["same"] = diff.Same;
  payload["changed"] = diff.Changed;
  payload["missing"] = diff.Missing;
  payload["extra"] = diff.Extra;
  return cli::renderJSONOrHuman(ctx, out, *json, payload,
                           [&](std::ostream& w) { return renderSecretDiff(w, path, diff); });
}

}  // namespace velk::app::secretops
