// Capture: store a value and, when asked, expose it to a project at once.
#include "store/items.hpp"
#include "store/store.hpp"

namespace velk::store {

base::OrderedJson ToJson(const CaptureResult& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["reference"] = v.Reference;
  if (!v.Alias.empty()) j["alias"] = v.Alias;
  j["item_name"] = v.ItemName;
  j["item_kind"] = v.ItemKind;
  return j;
}

base::Result<CaptureResult> Handle::Capture(const base::Context& ctx, std::string_view projectDir,
                                            std::string_view name, std::string_view kind,
                                            std::optional<std::string_view> value,
                                            CaptureBind bind) {
  auto item = UpsertItem(name, kind, value, ItemMetadata{});
  if (!item) return base::Fail(item.error());
  CaptureResult result{item->Name, "", item->Name, item->Kind};
  if (bind == CaptureBind::yes) {
    auto alias = BindItemAlias(ctx, projectDir, item->Name);
    if (!alias) return base::Fail(alias.error());
    result.Alias = *alias;
    result.Reference = *alias;
  }
  store_.appendAuditBestEffort(
      "capture", "system",
      base::Json{{"item_name", result.ItemName}, {"reference", result.Reference}});
  return result;
}

}  // namespace velk::store
