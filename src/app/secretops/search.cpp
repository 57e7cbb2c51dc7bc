/*
 * Finds the stored secrets whose name contains the given word, whatever the letter case, and
 * passes their metadata to the search renderer with the number searched. The arguments are checked
 * before the vault is opened, so a wrong call never opens it.
 */
#include "app/cli/output.hpp"
#include "app/secretops/metaops.hpp"
#include "app/secretops/render.hpp"
#include "app/secretops/secretops.hpp"
#include "base/text.hpp"

namespace velk::app::secretops {

base::Error secretSearchCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                std::ostream& out, const Deps& deps) {
  base::FlagSet fs = newFlagSet("secret search");
  bool* json = fs.Bool("json", false, "print JSON output");
  if (base::Error e = fs.Parse(reorderFlagsBeforePositionals(fs, args))) return e;
  // No word, several words and a blank word all give an empty needle, so the single check below
  // catches them all.
  std::string needle = fs.NArg() == 1 ? base::ToLower(base::TrimSpace(fs.Arg(0))) : std::string();
  if (needle.empty()) return base::NewError("usage: velk secret search <substr> [--json]");

  auto opened = deps.OpenVault(ctx);
  if (!opened) return opened.error();
  store::Handle& handle = *opened;
  std::vector<store::Item> items = handle.ListItems();
  std::vector<MetadataView> matches;
  for (const store::Item& item : items) {
    // Both sides are lowercased: "DB" finds "my-db-url".
    if (base::ToLower(item.Name).find(needle) == std::string::npos) continue;
    matches.push_back(metadataViewOf(deps, handle, item));
  }
  return renderSecretSearchJSONOrHuman(ctx, out, *json, fs.Arg(0),
                                       static_cast<long long>(items.size()), matches,
                                       cli::globalColorOptions(ctx, out));
}

}  // namespace velk::app::secretops
