// References: the project view merged from the vault binding and the project manifest, and the
// resolution of an alias or a named reference to an item.
#include "base/quote.hpp"
#include "base/shell.hpp"
#include "base/text.hpp"
#include "store/manifest.hpp"
#include "store/store.hpp"

namespace velk::store {

namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Quote;
using base::Result;

Error referenceNotFound(std::string_view ref) {
  return Errorf(ErrReferenceNotFound, "{}: {}", ErrReferenceNotFound, Quote(ref));
}

ResolvedReference resolvedTo(std::string ref, std::string alias, const Item& item) {
  return ResolvedReference{std::move(ref), std::move(alias), NamedReference(item.Name), item.Name,
                           item.Kind};
}

}  // namespace

// --- Errors -------------------------------------------------------------------------------------

std::string ReferenceNotExposedError::Text() const {
  const std::string& base = ErrReferenceNotExposed.message();
  if (!Reference.empty() && !ItemName.empty() && Reference != NamedReference(ItemName)) {
    return fmt::format("{}: reference {} item {}", base, Quote(Reference), Quote(ItemName));
  }
  if (!Reference.empty()) return fmt::format("{}: reference {}", base, Quote(Reference));
  if (!ItemName.empty()) return fmt::format("{}: item {}", base, Quote(ItemName));
  return base;
}

Error ReferenceNotExposedError::AsError() const {
  return Error::WithPayload(*this, Text(), ErrReferenceNotExposed);
}

base::OrderedJson ToJson(const ReferenceNotExposedError& v) {
  base::OrderedJson j = base::OrderedJson::object();
  if (!v.Reference.empty()) j["reference"] = v.Reference;
  if (!v.ItemName.empty()) j["item_name"] = v.ItemName;
  return j;
}

std::string MissingBindingItemError::Text() const {
  return fmt::format(
      "project \"{}\" references missing secret \"{}\" as \"{}\"; create it with "
      "`velk secret add --vault-only {}` or remove the reference from .velk.manifest.json",
      ProjectRoot, ItemName, Alias, base::ShellWord(ItemName));
}

Error MissingBindingItemError::AsError() const {
  return Error::WithPayload(*this, Text(), ErrItemNotFound);
}

// --- The project view ---------------------------------------------------------------------------

Result<Binding> Handle::resolvedBinding(const base::Context& ctx, std::string_view dir) const {
  auto root = bindingRoot(ctx, dir);
  if (!root) return Fail(root.error());

  Binding stored;
  if (auto it = state_.bindings.find(*root); it != state_.bindings.end()) stored = it->second;

  std::optional<RepoManifest> manifest;
  if (auto loaded = LoadRepoManifest(*root)) {
    manifest = std::move(*loaded);
  } else if (!base::Is(loaded.error(), base::ErrNotExist)) {
    return Fail(loaded.error());
  }

  Binding view;
  view.ID = stored.ID;
  view.HookInstalled = stored.HookInstalled;
  view.CanonicalRoot = *root;
  view.DefaultCapturePolicy = stored.DefaultCapturePolicy;
  if (view.DefaultCapturePolicy.empty() && manifest) {
    view.DefaultCapturePolicy = manifest->default_capture_policy;
  }
  if (manifest) {
    for (const ManifestReference& ref : manifest->references) {
      if (base::TrimSpace(ref.alias).empty() || base::TrimSpace(ref.item).empty()) continue;
      view.Aliases[ref.alias] = ref.item;
    }
  }
  for (const auto& [alias, item] : stored.Aliases) {
    auto [it, inserted] = view.Aliases.emplace(alias, item);
    if (!inserted && it->second != item) {
      return Fail(Errorf(ErrBindingAliasConflict, "{}: alias {} maps to {} and {}",
                         ErrBindingAliasConflict, Quote(alias), Quote(it->second), Quote(item)));
    }
  }
  return view;
}

Result<BindingView> Handle::ResolveBindingView(const base::Context& ctx,
                                               std::string_view dir) const {
  auto view = resolvedBinding(ctx, dir);
  if (!view) return Fail(view.error());
  BindingView out{std::move(*view), {}};
  for (const auto& [alias, name] : out.View.Aliases) {
    const Item* item = liveItemNamed(state_, name);
    if (!item) {
      return Fail(MissingBindingItemError{out.View.CanonicalRoot, alias, name}.AsError());
    }
    out.References.push_back(VisibleReference{item->EffectiveClassification(), alias, name,
                                              NamedReference(name), item->Kind,
                                              normalizePolicy(item->Metadata.Policy), "inactive"});
  }
  sortVisibleReferences(out.References);
  return out;
}

Result<ResolvedReference> Handle::ResolveReference(const base::Context& ctx, std::string_view dir,
                                                   std::string_view reference) const {
  auto view = resolvedBinding(ctx, dir);
  if (!view) return Fail(view.error());

  std::string ref = base::TrimSpace(reference);
  if (ref.empty()) return Fail(ErrReferenceNotFound);

  // Only the vault decides what a project may use: an alias that the repository's own manifest
  // declares names an item only when the vault's binding exposes that item to the project too.
  auto stored = state_.bindings.find(view->CanonicalRoot);
  auto exposed = [&](std::string_view itemName) {
    return stored != state_.bindings.end() && !bindingAliasForItem(stored->second, itemName).empty();
  };

  if (auto it = view->Aliases.find(ref); it != view->Aliases.end()) {
    const Item* item = liveItemNamed(state_, it->second);
    if (!item) return Fail(ErrItemNotFound);
    if (!exposed(item->Name)) return Fail(ReferenceNotExposedError{ref, item->Name}.AsError());
    return resolvedTo(ref, ref, *item);
  }

  std::optional<std::string> name = parseNamedReference(ref);
  if (!name) return Fail(referenceNotFound(ref));
  if (name->empty()) return Fail(ErrReferenceNotFound);

  const Item* item = liveItemNamed(state_, *name);
  std::string alias = bindingAliasForItem(*view, *name);
  if (alias.empty()) {
    if (item) return Fail(ReferenceNotExposedError{ref, *name}.AsError());
    return Fail(referenceNotFound(ref));
  }
  if (!item) return Fail(ErrItemNotFound);
  if (!exposed(item->Name)) return Fail(ReferenceNotExposedError{ref, *name}.AsError());
  return resolvedTo(ref, std::move(alias), *item);
}

}  // namespace velk::store
