// References: the project view merged from the vault binding and the project manifest, and the
// resolution of an alias or a named reference to an item.
#include <algorithm>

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

ResolvedReference resolvedTo(std::string ref, std::string alias, const Item& item) {
  return ResolvedReference{std::move(ref), std::move(alias), NamedReference(item.Name), item.Name,
                           item.Kind};
}

// True for the form the binding hands out as an alias: a kind word, an underscore and a number
// of at least two digits (secret_01, file_07, credential_123).
bool isNeutralAliasForm(std::string_view ref) {
  for (std::string_view word : {"secret", "file", "credential"}) {
    if (ref.size() < word.size() + 3 || ref.substr(0, word.size()) != word ||
        ref[word.size()] != '_') {
      continue;
    }
    const std::string_view digits = ref.substr(word.size() + 1);
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

}  // namespace

// --- Errors -------------------------------------------------------------------------------------

bool HasReferenceShape(std::string_view reference) {
  const std::string_view ref = base::TrimSpaceView(reference);
  return (!ref.empty() && ref.front() == '@') || isNeutralAliasForm(ref);
}

Error ReferenceNotFoundError(std::string_view reference) {
  const std::string_view ref = base::TrimSpaceView(reference);
  // Text without the form of a reference may be a value typed where the reference belongs;
  // errors reach terminals, agents' transcripts and logs, so such text is left out.
  if (ref.empty() || !HasReferenceShape(ref)) return ErrReferenceNotFound;
  return Errorf(ErrReferenceNotFound, "{}: {}", ErrReferenceNotFound, Quote(ref));
}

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

// A project's aliases as the view merges them, without a copy of the stored table: the binding
// stored under the project's root and the aliases its manifest declares (a later reference of one
// alias replacing an earlier one), checked to agree where both name an alias.
struct Handle::ProjectAliases {
  std::string root;
  const Binding* stored = nullptr;              // null when none is stored under `root`
  std::map<std::string, std::string> manifest;  // alias -> item, untrimmed as written
  SecretPolicy manifestPolicy;

  // The item `alias` names in the view, or null.
  const std::string* find(const std::string& alias) const {
    if (auto it = manifest.find(alias); it != manifest.end()) return &it->second;
    if (stored == nullptr) return nullptr;
    auto it = stored->Aliases.find(alias);
    return it == stored->Aliases.end() ? nullptr : &it->second;
  }
};

Result<Handle::ProjectAliases> Handle::projectAliases(const base::Context& ctx,
                                                      std::string_view dir) const {
  auto root = bindingRoot(ctx, dir);
  if (!root) return Fail(root.error());
  ProjectAliases out;
  out.root = std::move(*root);
  if (auto it = state_.bindings.find(out.root); it != state_.bindings.end()) {
    out.stored = &it->second;
  }

  auto manifest = LoadRepoManifest(out.root, store_.env());
  if (!manifest && !base::Is(manifest.error(), base::ErrNotExist)) return Fail(manifest.error());
  if (!manifest) return out;
  out.manifestPolicy = manifest->default_capture_policy;
  out.manifest = ManifestAliases(*manifest);
  // Both tables are ordered by alias, so the first conflict met is the smallest alias in either.
  if (out.stored == nullptr) return out;
  for (const auto& [alias, item] : out.manifest) {
    auto it = out.stored->Aliases.find(alias);
    if (it != out.stored->Aliases.end() && it->second != item) {
      return Fail(Errorf(ErrBindingAliasConflict, "{}: alias {} maps to {} and {}",
                         ErrBindingAliasConflict, Quote(alias), Quote(item), Quote(it->second)));
    }
  }
  return out;
}

Binding Handle::bindingMembers(const ProjectAliases& aliases) {
  Binding view;
  if (aliases.stored != nullptr) {
    view.ID = aliases.stored->ID;
    view.HookInstalled = aliases.stored->HookInstalled;
    view.DefaultCapturePolicy = aliases.stored->DefaultCapturePolicy;
  }
  view.CanonicalRoot = aliases.root;
  if (view.DefaultCapturePolicy.empty()) view.DefaultCapturePolicy = aliases.manifestPolicy;
  return view;
}

Result<Binding> Handle::resolvedBinding(const base::Context& ctx, std::string_view dir) const {
  auto aliases = projectAliases(ctx, dir);
  if (!aliases) return Fail(aliases.error());
  Binding view = bindingMembers(*aliases);
  view.Aliases = std::move(aliases->manifest);
  if (aliases->stored != nullptr) {
    view.Aliases.insert(aliases->stored->Aliases.begin(), aliases->stored->Aliases.end());
  }
  return view;
}

Result<bool> Handle::StillResolvesTo(const base::Context& ctx, std::string_view dir,
                                     const Binding& binding) const {
  auto aliases = projectAliases(ctx, dir);
  if (!aliases) return Fail(aliases.error());
  const Binding members = bindingMembers(*aliases);
  if (members.ID != binding.ID || members.CanonicalRoot != binding.CanonicalRoot ||
      members.DefaultCapturePolicy != binding.DefaultCapturePolicy ||
      members.HookInstalled != binding.HookInstalled) {
    return false;
  }
  // `binding` holds every stored alias (the stored table is the one it was merged from) and the
  // aliases its manifest declared then; the merge now gives it again exactly when every alias the
  // manifest declares now is in it, and as many of them are not stored as it has aliases beyond
  // the stored ones (`projectAliases` refused any alias the two tables map differently).
  const Binding* stored = aliases->stored;
  size_t manifestOnly = 0;
  for (const auto& [alias, item] : aliases->manifest) {
    auto it = binding.Aliases.find(alias);
    if (it == binding.Aliases.end() || it->second != item) return false;
    if (stored == nullptr || !stored->Aliases.contains(alias)) ++manifestOnly;
  }
  const size_t storedCount = stored != nullptr ? stored->Aliases.size() : 0;
  return binding.Aliases.size() == storedCount + manifestOnly;
}

Result<BindingView> Handle::ResolveBindingView(const base::Context& ctx,
                                               std::string_view dir) const {
  auto view = resolvedBinding(ctx, dir);
  if (!view) return Fail(view.error());
  const StateIndex& index = state_.Index();
  BindingView out{std::move(*view), {}};
  out.References.reserve(out.View.Aliases.size());
  for (const auto& [alias, name] : out.View.Aliases) {
    const Item* item = index.LiveItem(name);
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

Result<Binding> Handle::CheckBindingView(const base::Context& ctx, std::string_view dir) const {
  auto aliases = projectAliases(ctx, dir);
  if (!aliases) return Fail(aliases.error());
  // `ResolveBindingView` reports the first alias of the merged table, in alias order, whose item
  // is missing: the smaller of the first such alias of each table (an alias in both names one
  // item, `projectAliases` refused any other).
  const StateIndex& index = state_.Index();
  const std::pair<const std::string, std::string>* missing = nullptr;
  auto firstMissing = [&](const std::map<std::string, std::string>& table) {
    for (const auto& entry : table) {
      if (index.LiveItem(entry.second) != nullptr) continue;
      if (missing == nullptr || entry.first < missing->first) missing = &entry;
      return;
    }
  };
  firstMissing(aliases->manifest);
  if (aliases->stored != nullptr) firstMissing(aliases->stored->Aliases);
  if (missing != nullptr) {
    return Fail(MissingBindingItemError{aliases->root, missing->first, missing->second}.AsError());
  }
  return bindingMembers(*aliases);
}

Result<ResolvedReference> Handle::ResolveReference(const base::Context& ctx, std::string_view dir,
                                                   std::string_view reference) const {
  auto aliases = projectAliases(ctx, dir);
  if (!aliases) return Fail(aliases.error());

  std::string ref = base::TrimSpace(reference);
  if (ref.empty()) return Fail(ErrReferenceNotFound);

  // Only the vault decides what a project may use: an alias that the repository's own manifest
  // declares names an item only when the vault's binding exposes that item to the project too.
  const StateIndex& index = state_.Index();
  auto storedAlias = [&](std::string_view itemName) {
    return aliases->stored == nullptr ? std::string() : index.AliasOf(aliases->root, itemName);
  };

  if (const std::string* named = aliases->find(ref)) {
    const Item* item = index.LiveItem(*named);
    if (!item) return Fail(ErrItemNotFound);
    if (storedAlias(item->Name).empty()) {
      return Fail(ReferenceNotExposedError{ref, item->Name}.AsError());
    }
    return resolvedTo(ref, ref, *item);
  }

  std::optional<std::string> name = parseNamedReference(ref);
  if (!name) return Fail(ReferenceNotFoundError(ref));
  if (name->empty()) return Fail(ErrReferenceNotFound);

  const Item* item = index.LiveItem(*name);
  // The smallest alias of the item in the view: in the stored table or the manifest's.
  std::string stored = storedAlias(*name);
  std::string alias = stored;
  // The manifest's table is ordered by alias: its first match is its smallest.
  for (const auto& [a, target] : aliases->manifest) {
    if (target != *name) continue;
    if (alias.empty() || a < alias) alias = a;
    break;
  }
  if (alias.empty()) {
    if (item) return Fail(ReferenceNotExposedError{ref, *name}.AsError());
    return Fail(ReferenceNotFoundError(ref));
  }
  if (!item) return Fail(ErrItemNotFound);
  if (stored.empty()) return Fail(ReferenceNotExposedError{ref, *name}.AsError());
  return resolvedTo(ref, std::move(alias), *item);
}

}  // namespace velk::store
