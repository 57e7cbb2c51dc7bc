// Project bindings: canonical roots, neutral aliases, and the changes of a project's aliases.
#include <algorithm>

#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "gitsafe/gitsafe.hpp"
#include "store/manifest.hpp"
#include "store/store.hpp"

namespace velk::store {

namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;

constexpr size_t kBindingIDBytes = 12;

// Cleaned, then symbolic links resolved; the cleaned path when they cannot be.
std::string normalizeRoot(std::string_view path, const base::Environment& env) {
  std::string cleaned = base::Clean(path);
  auto resolved = env.files.EvalSymlinks(cleaned);
  return resolved ? *resolved : cleaned;
}

Result<std::string> absoluteProjectDir(std::string_view dir, const base::Environment& env) {
  auto abs = env.files.Abs(dir.empty() ? std::string_view(".") : dir);
  if (!abs) return Fail(Errorf(abs.error(), "resolve project path: {}", abs.error()));
  return abs;
}

// The root is stored as given, so the caller passes an already canonical one. Only the random id
// can fail, and then no binding is made.
Result<Binding> newBinding(std::string root, SecretPolicy policy, const base::Environment& env) {
  auto id = randomHex(kBindingIDBytes, env);
  if (!id) return Fail(Errorf(id.error(), "mint binding id: {}", id.error()));
  Binding b;
  b.ID = std::move(*id);
  b.CanonicalRoot = std::move(root);
  b.DefaultCapturePolicy = std::move(policy);
  return b;
}

}  // namespace

// --- Plain functions ----------------------------------------------------------------------------

SecretPolicy normalizePolicy(std::string_view policy) {
  // The comparison is exact, so "Session" or " access" also falls through to "auto".
  if (policy == "access" || policy == "session") return SecretPolicy(policy);
  return "auto";
}

Result<std::string> CanonicalProjectPath(std::string_view dir, const base::Environment& env) {
  auto abs = absoluteProjectDir(dir, env);
  if (!abs) return abs;
  return normalizeRoot(*abs, env);
}

Result<std::string> CanonicalProjectRoot(const base::Context& ctx, std::string_view dir,
                                         const base::Environment& env) {
  auto abs = absoluteProjectDir(dir, env);
  if (!abs) return abs;
  // A failed query and an empty top level are treated alike: both fall through to the directory
  // itself, so trouble with git never reaches the caller as an error.
  auto top = gitsafe::TopLevelCached(ctx, *abs, env);
  if (top && !top->empty()) return normalizeRoot(*top, env);
  return normalizeRoot(*abs, env);
}

std::string_view neutralAliasWord(std::string_view kind) {
  return kind == "kv" ? "secret" : kind == "file" ? "file" : "credential";
}

std::optional<size_t> neutralAliasNumber(std::string_view alias, std::string_view word) {
  // The length test comes first and is strict, which keeps the index of the "_" inside the alias:
  // "secret" alone is refused before that character is read.
  if (alias.size() <= word.size() || !base::HasPrefix(alias, word) || alias[word.size()] != '_') {
    return std::nullopt;
  }
  const std::string_view digits = alias.substr(word.size() + 1);
  // At least two digits makes the reads of digits[0] and digits[1] below valid, and at most nine
  // keeps the number under one billion, so the sum cannot overflow.
  if (digits.size() < 2 || digits.size() > 9 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // "07" and "10" pass, while "00" and "007" do not. Each number thus has one spelling, the one
  // GenerateNeutralAlias prints, and zero is never a number.
  if (digits[0] == '0' && (digits.size() != 2 || digits[1] == '0')) return std::nullopt;
  size_t n = 0;
  // For "12" n goes 0, 1, 12; for "07" it goes 0, 0, 7.
  for (char c : digits) n = n * 10 + static_cast<size_t>(c - '0');
  return n;
}

std::string GenerateNeutralAlias(std::string_view kind,
                                 const std::map<std::string, std::string>& aliases) {
  const std::string_view word = neutralAliasWord(kind);
  // One pass over the aliases with this word's prefix marks the numbers taken, so that binding
  // many items does not try every smaller number again for each.
  const std::string prefix = fmt::format("{}_", word);
  // The aliases can take at most size() numbers, so one of 1 to size() + 1 is free and the search
  // below ends inside the vector. With secret_01, secret_02 and secret_04 there are five slots, 1,
  // 2 and 4 get marked, and the result is secret_03.
  std::vector<bool> taken(aliases.size() + 2, false);
  // The map is ordered by alias, so the ones sharing the prefix stand together and the walk can
  // stop at the first that lacks it.
  for (auto it = aliases.lower_bound(prefix);
       it != aliases.end() && base::HasPrefix(it->first, prefix); ++it) {
    // Numbers past the end are ignored because a smaller one is sure to be free: secret_50 among
    // two aliases does not matter to a table of four slots.
    if (auto n = neutralAliasNumber(it->first, word); n && *n < taken.size()) taken[*n] = true;
  }
  size_t n = 1;
  while (taken[n]) ++n;
  // Two digits is a minimum width, so 7 prints as 07 and 100 as 100.
  return fmt::format("{}_{:02d}", word, n);
}

std::string NamedReference(std::string_view name) {
  std::string trimmed = base::TrimSpace(name);
  if (trimmed.empty()) return {};
  return "@" + trimmed;
}

std::optional<std::string> parseNamedReference(std::string_view ref) {
  // Trimmed here and again after the "@", so " @ NAME " gives "NAME".
  std::string trimmed = base::TrimSpace(ref);
  if (trimmed.empty() || trimmed[0] != '@') return std::nullopt;
  return base::TrimSpace(std::string_view(trimmed).substr(1));
}

std::string bindingAliasForItem(const Binding& binding, std::string_view itemName) {
  // The table is ordered by alias, so the first match is the smallest.
  for (const auto& [alias, name] : binding.Aliases) {
    if (name == itemName) return alias;
  }
  return {};
}

void sortVisibleReferences(std::vector<VisibleReference>& refs) {
  auto byAlias = [](const VisibleReference& a, const VisibleReference& b) {
    return a.Alias < b.Alias;
  };
  // Rows made from an alias table come in order already (thousands of them, for a large vault).
  if (std::is_sorted(refs.begin(), refs.end(), byAlias)) return;
  // Stable, so rows with the same alias keep the order they came in.
  std::stable_sort(refs.begin(), refs.end(), byAlias);
}

const Item* liveItemNamed(const State& state, std::string_view name) {
  for (const auto& [id, item] : state.items) {
    // Deleted items are passed over, so a live item is found even when a deleted one has the same
    // name. The pointer leads into the state and is good only while that item stays there.
    if (item.Name == name && !item.DeletedAt) return &item;
  }
  return nullptr;
}

Result<BindingRootCandidates> bindingRootCandidates(const base::Context& ctx,
                                                    std::string_view dir,
                                                    const base::Environment& env) {
  auto path = CanonicalProjectPath(dir, env);
  if (!path) return Fail(path.error());
  auto root = CanonicalProjectRoot(ctx, dir, env);
  // A failure to find the root is not an error here: both candidates are then the path.
  return BindingRootCandidates{*path, root ? std::move(*root) : *path};
}

const std::string& BindingRootCandidates::In(const State& state) const {
  // The reference is to a member of this object, not to a key of the state, so it outlives changes
  // to the bindings but not the candidates. For path /repo/sub and root /repo it gives /repo when
  // neither is bound, and that is where a new binding is made.
  return state.bindings.contains(path) ? path : root;
}

// --- Handle operations --------------------------------------------------------------------------

Result<std::string> Handle::bindingRoot(const base::Context& ctx, std::string_view dir) const {
  auto candidates = bindingRootCandidates(ctx, dir, store_.env());
  if (!candidates) return Fail(candidates.error());
  return candidates->In(state_);
}

Result<Binding> Handle::UpsertBinding(const base::Context& ctx, std::string_view dir,
                                      const std::map<std::string, std::string>& aliases,
                                      std::string_view policy, bool hookInstalled) {
  (void)ctx;  // the key is the directory itself, not its repository: no git query
  auto key = CanonicalProjectPath(dir, store_.env());
  if (!key) return Fail(key.error());

  Binding stored;
  Error err = Mutate(
      [&](State& state) -> Error {
        auto it = state.bindings.find(*key);
        if (it == state.bindings.end()) {
          // An id is minted only for a new binding; an existing one keeps its own. The empty
          // policy is a placeholder that is overwritten below in the same change.
          auto made = newBinding(*key, "", store_.env());
          if (!made) return made.error();
          it = state.bindings.emplace(*key, std::move(*made)).first;
        }
        Binding& b = it->second;
        for (const auto& [alias, item] : aliases) {
          // Merges rather than replaces: aliases the caller does not mention stay, and one already
          // present is pointed at the new item.
          b.Aliases[base::TrimSpace(alias)] = base::TrimSpace(item);
        }
        b.DefaultCapturePolicy = normalizePolicy(policy);
        // The flag is only ever raised here; passing false leaves an earlier true in place.
        if (hookInstalled) b.HookInstalled = true;
        // Copied while the change runs, since b refers into the state being changed.
        stored = b;
        return {};
      },
      AuditEvent{"binding.upsert", "user", base::Json{{"root", *key}}});
  if (err) return Fail(err);
  return stored;
}

std::map<std::string, std::string> manifestDeclaredAliases(std::string_view root,
                                                           const base::Environment& env) {
  auto manifest = LoadRepoManifest(root, env);
  if (!manifest) return {};
  return ManifestAliases(*manifest);  // the entries the project view takes
}

Result<AliasBinding> bindItemAliasIn(State& state, const BindingRootCandidates& candidates,
                                     std::string_view itemName, const base::Environment& env,
                                     StateIndex* index) {
  std::optional<StateIndex> own;
  // Without a caller's index one is built from the state for this call, and `own` keeps it alive
  // until the return. A caller binding many items should pass its own to avoid that cost each
  // time.
  if (index == nullptr) index = &own.emplace(state);
  const std::string& root = candidates.In(state);
  // Looked up before any binding is made, so an unknown name leaves the state untouched.
  const Item* item = index->LiveItem(itemName);
  if (!item) return Fail(ErrItemNotFound);
  auto it = state.bindings.find(root);
  if (it != state.bindings.end()) {
    std::string existing = index->AliasOf(root, item->Name);
    // The null event tells the caller that nothing changed and nothing needs writing.
    if (!existing.empty()) return AliasBinding{std::move(existing), nullptr};
  } else {
    auto made = newBinding(root, normalizePolicy(item->Metadata.Policy), env);
    if (!made) return Fail(made.error());
    it = state.bindings.emplace(root, std::move(*made)).first;
  }
  // The project view merges the stored aliases with the manifest's and refuses an alias that
  // the two map to different items, so a new alias must not be one the manifest declares for
  // another item. The index's pool skips every declared alias; one declared for this very item
  // is no clash, though, and is still the first free one when its number is below the pool's.
  const std::map<std::string, std::string>* declared = index->DeclaredAliases(root);
  // The declared aliases must be in the index before a number is asked of it, or the pool could
  // hand out one that the manifest gives to another item.
  if (declared == nullptr) {
    declared = &index->DeclareAliases(root, manifestDeclaredAliases(root, env));
  }
  std::string alias = index->NextNeutralAlias(root, item->Kind);
  const std::string_view word = neutralAliasWord(item->Kind);
  // If the alias had no neutral number, zero would keep every declared alias from replacing it, as
  // none has a smaller number.
  size_t number = neutralAliasNumber(alias, word).value_or(0);
  for (const auto& [declaredAlias, declaredItem] : *declared) {
    // Only aliases declared for this item and not yet used in the binding qualify. If the manifest
    // declares secret_01 for it, the pool skips that and offers secret_02; 1 is below 2, so
    // secret_01 is taken.
    if (declaredItem != item->Name || it->second.Aliases.contains(declaredAlias)) continue;
    auto n = neutralAliasNumber(declaredAlias, word);
    if (n && *n < number) {
      alias = declaredAlias;
      // Lowered with each match, so the smallest declared number wins whatever the order of the
      // map.
      number = *n;
    }
  }
  it->second.Aliases[alias] = item->Name;
  // State and index must change together; otherwise the next call with this index could hand out
  // the same alias again.
  index->AliasAdded(root, alias, item->Name);
  // Built before the return below moves the alias away.
  base::Json details{{"root", root}, {"alias", alias}, {"item", item->Name}};
  return AliasBinding{std::move(alias), std::move(details)};
}

Result<std::string> Handle::BindItemAlias(const base::Context& ctx, std::string_view dir,
                                          std::string_view itemName, bool* boundNow) {
  auto candidates = bindingRootCandidates(ctx, dir, store_.env());
  if (!candidates) return Fail(candidates.error());

  std::string alias;
  AuditEvent event{"binding.alias_bind", "user", {}};  // details filled in by the change
  Error err = Update(
      [&](State& state) -> Result<Commit> {
        // The binding is chosen inside the change, from the state being changed, while the path
        // and repository lookups were done before it began.
        auto bound = bindItemAliasIn(state, *candidates, itemName, store_.env());
        if (!bound) return Fail(bound.error());
        alias = std::move(bound->alias);
        // Written only once binding has succeeded; on an error the caller's flag keeps its old
        // value.
        if (boundNow != nullptr) *boundNow = !bound->event.is_null();
        if (bound->event.is_null()) return Commit::discard;
        event.details = std::move(bound->event);
        return Commit::write;
      },
      event);
  if (err) return Fail(err);
  return alias;
}

Error Handle::DeleteBinding(const base::Context& ctx, std::string_view dir) {
  auto candidates = bindingRootCandidates(ctx, dir, store_.env());
  if (!candidates) return candidates.error();
  AuditEvent event{"binding.delete", "user", {}};
  return Mutate(
      [&](State& state) -> Error {
        // The root refers into the candidates, so it is still valid for the event after the erase.
        const std::string& root = candidates->In(state);
        // Erasing a root with no binding does nothing, and the change still succeeds.
        state.bindings.erase(root);
        event.details = base::Json{{"root", root}};
        return {};
      },
      event);
}

Result<std::optional<std::vector<std::string>>> Handle::HideItemFromProject(
    const base::Context& ctx, std::string_view dir, std::string_view itemName) {
  auto root = CanonicalProjectRoot(ctx, dir, store_.env());
  if (!root) return Fail(root.error());

  std::optional<std::vector<std::string>> removed;
  AuditEvent event{"binding.alias_hide", "user", {}};
  Error err = Update(
      [&](State& state) -> Result<Commit> {
        removed.reset();
        auto it = state.bindings.find(*root);
        // No binding and no matching alias both end as discard with `removed` empty, so the caller
        // can tell "nothing to hide" from a list of hidden aliases.
        if (it == state.bindings.end()) return Commit::discard;
        std::vector<std::string> gone;
        // An item may have several aliases in one binding, and all of them go in this one pass.
        // The name must match exactly; it is not trimmed.
        std::erase_if(it->second.Aliases, [&](const auto& entry) {
          if (entry.second != itemName) return false;
          gone.push_back(entry.first);  // visited in alias order, so already sorted
          return true;
        });
        if (gone.empty()) return Commit::discard;
        event.details =
            base::Json{{"root", *root}, {"item", std::string(itemName)}, {"references", gone}};
        // Moved only after the event details have taken their copy of the list.
        removed = std::move(gone);
        return Commit::write;
      },
      event);
  if (err) return Fail(err);
  return removed;
}

std::vector<ItemExposure> Handle::ItemExposures(std::string_view itemName) const {
  return state_.Index().Exposures(itemName);
}

}  // namespace velk::store
