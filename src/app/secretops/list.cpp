/*
 * Lists the vault's items without their values. `secretListCommand` parses the flags, opens the
 * vault once, turns each stored item into a `MetadataView` through `metadataViewOf`, and hands all
 * views to one renderer for JSON or text.
 */
#include "app/cli/output.hpp"
#include "app/cli/usage_line.hpp"
#include "app/secretops/metaops.hpp"
#include "app/secretops/render.hpp"
#include "app/secretops/secretops.hpp"
#include "base/time.hpp"
#include "store/heap_warmup.hpp"

namespace velk::app::secretops {

MetadataView metadataViewOf(const Deps& deps, store::Handle& handle, const store::Item& item) {
  MetadataView view;
  view.Classification = item.EffectiveClassification();
  view.Name = item.Name;
  view.NamedReference = namedReference(item.Name);
  view.Kind = item.Kind;
  view.CreatedAt = base::FormatRFC3339(item.CreatedAt);
  view.UpdatedAt = base::FormatRFC3339(item.UpdatedAt);
  // Exposures are not part of the item, so they are looked up through the handle by item name,
  // once per item.
  view.Exposures = handle.ItemExposures(item.Name);
  return view;
}

base::Error secretListCommand(const base::Context& ctx, const std::vector<std::string>& args,
                              std::ostream& out, const Deps& deps) {
  base::FlagSet fs = newFlagSet("secret list");
  bool* json = fs.Bool("json", false, "print JSON output");
  // Flags are moved ahead of the other words, so `--json` works in any position. Words left over
  // after parsing are then refused.
  if (base::Error e = fs.Parse(reorderFlagsBeforePositionals(fs, args))) return e;
  if (base::Error e = cli::refuseStrayWords("secret list", fs)) return e;

  // One open, one listing, then the process ends.
  store::KeepHeapWarmForOpens();
  auto opened = deps.OpenVault(ctx);
  if (!opened) return opened.error();
  store::Handle& handle = *opened;
  std::vector<MetadataView> views;
  const std::vector<store::Item> items = handle.ListItemMetadata();
  views.reserve(items.size());
  for (const store::Item& item : items) views.push_back(metadataViewOf(deps, handle, item));
  return renderSecretListJSONOrHumanWithColor(ctx, out, *json, views,
                                              cli::globalColorOptions(ctx, out));
}

}  // namespace velk::app::secretops
