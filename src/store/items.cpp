// Items: creation and update by name, soft deletion, listings and classification.
#include <algorithm>

#include "base/quote.hpp"
#include "base/text.hpp"
#include "store/item_names.hpp"
#include "store/store.hpp"

namespace velk::store {

namespace {

using base::Error;
using base::Fail;
using base::Result;

constexpr size_t kItemIDBytes = 16;

// `liveItemNamed` of a state that is being changed.
Item* findLiveItem(State& state, std::string_view name) {
  return const_cast<Item*>(liveItemNamed(state, name));
}

// Live items sorted by name (ties by id, the map's order); values dropped when asked.
enum class WithValues { yes, no };
// The items are sorted by reference and copied once: moving thousands of whole records about
// while sorting them cost more than the copies.
std::vector<Item> liveItemsByName(const State& state, WithValues values) {
  std::vector<const Item*> live;
  for (const auto& [id, item] : state.items) {
    if (!item.DeletedAt) live.push_back(&item);
  }
  std::stable_sort(live.begin(), live.end(),
                   [](const Item* a, const Item* b) { return a->Name < b->Name; });
  std::vector<Item> out;
  out.reserve(live.size());
  for (const Item* item : live) {
    out.push_back(*item);
    if (values == WithValues::no) out.back().Value.reset();
  }
  return out;
}

std::optional<base::SecretString> copyValue(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  return base::SecretString(*value);
}

}  // namespace

Error ValidateItemName(std::string_view name) {
  if (!base::ValidUTF8(name)) {
    return base::NewError("item name must be valid UTF-8 text");
  }
  for (std::string_view rest = name; !rest.empty();) {
    base::DecodedRune r = base::DecodeRune(rest);
    rest.remove_prefix(r.size);
    if (r.rune < 0x20 || (r.rune >= 0x7F && r.rune <= 0x9F)) {
      return base::NewError("item name must not contain control characters");
    }
  }
  if (name.find('=') != std::string_view::npos) {
    return base::NewError(
        "item name must not contain \"=\" (NAME=VALUE would store the value in the name)");
  }
  return {};
}

Result<std::string> checkItemUpsert(std::string_view name, std::string_view kind) {
  std::string trimmed = base::TrimSpace(name);
  if (trimmed.empty()) return Fail(base::NewError("item name is required"));
  if (Error invalid = ValidateItemName(trimmed)) return Fail(invalid);
  if (kind != "kv" && kind != "file") {
    return Fail(base::NewError("unsupported item kind {}", base::Quote(kind)));
  }
  return trimmed;
}

Result<Item> upsertItemIn(State& state, const Store& store, std::string_view name,
                          std::string_view kind, std::optional<std::string_view> value,
                          const ItemMetadata& metadata, StateIndex* index) {
  std::optional<StateIndex> own;
  if (index == nullptr) index = &own.emplace(state);
  // The live item of the name, else a deleted one: only one item carries a name when all were
  // made by upserts; preferring the live one keeps a second live item of that name from
  // appearing in a vault edited by other means.
  if (Item* existing = const_cast<Item*>(index->ItemForUpsert(name))) {
    existing->Classification = "confidential";
    existing->Kind = std::string(kind);
    existing->Value = copyValue(value);
    existing->Metadata = metadata;
    existing->UpdatedAt = store.now();
    existing->DeletedAt.reset();
    return *existing;
  }
  auto id = randomHex(kItemIDBytes, store.env());
  if (!id) return Fail(base::Errorf(id.error(), "mint item id: {}", id.error()));
  Item item;
  item.ID = std::move(*id);
  item.Name = std::string(name);
  item.Kind = std::string(kind);
  item.Value = copyValue(value);
  item.Metadata = metadata;
  item.CreatedAt = store.now();
  item.UpdatedAt = store.now();
  index->ItemAdded(state.items[item.ID] = item);
  return item;
}

Error settleItemWrite(ItemWrite& write, const Item* live) {
  if (!write.kind.empty() && write.metadata) return {};
  if (live == nullptr) return ErrItemNotFound;
  if (write.kind.empty()) write.kind = live->Kind;
  if (!write.metadata) write.metadata = live->Metadata;
  return {};
}

Result<Item> Handle::UpsertItem(std::string_view name, std::string_view kind,
                                std::optional<std::string_view> value,
                                const ItemMetadata& metadata) {
  auto trimmed = checkItemUpsert(name, kind);
  if (!trimmed) return Fail(trimmed.error());

  Item stored;
  Error err = Mutate(
      [&](State& state) -> Error {
        auto item = upsertItemIn(state, store_, *trimmed, kind, value, metadata);
        if (!item) return item.error();
        stored = std::move(*item);
        return {};
      },
      AuditEvent{"item.upsert", "user", base::Json{{"name", *trimmed}, {"kind", kind}}});
  if (err) return Fail(err);
  return stored;
}

Result<std::vector<std::optional<Item>>> Handle::UpsertItemsDecided(
    const std::vector<ItemWrite>& writes, const ItemWriteDecision& decide) {
  std::vector<std::string> names;
  for (const ItemWrite& w : writes) {
    // A kind taken from the live item is checked when the item is found.
    auto trimmed = checkItemUpsert(w.name, w.kind.empty() ? "kv" : w.kind);
    if (!trimmed) return Fail(trimmed.error());
    names.push_back(std::move(*trimmed));
  }
  std::vector<std::optional<Item>> stored(writes.size());
  auto events = [&] {
    std::vector<AuditEvent> all;
    for (const std::optional<Item>& item : stored) {
      if (item) {
        all.push_back(
            {"item.upsert", "user", base::Json{{"name", item->Name}, {"kind", item->Kind}}});
      }
    }
    return all;
  };
  Error err = UpdateWithEvents(
      [&](State& state) -> Result<Commit> {
        std::vector<const Item*> live;
        for (const std::string& name : names) live.push_back(liveItemNamed(state, name));
        auto chosen = decide(live);
        if (!chosen) return Fail(chosen.error());
        std::vector<ItemWrite> settled = writes;
        for (size_t i = 0; i < writes.size(); ++i) {
          if (i >= chosen->size() || !(*chosen)[i]) continue;
          if (Error e = settleItemWrite(settled[i], live[i])) return Fail(e);
        }
        // Every lookup above was made before any write below moved items about.
        bool any = false;
        for (size_t i = 0; i < writes.size(); ++i) {
          if (i >= chosen->size() || !(*chosen)[i]) continue;
          const ItemWrite& w = settled[i];
          auto item = upsertItemIn(state, store_, names[i], w.kind, w.value, *w.metadata);
          if (!item) return Fail(item.error());
          stored[i] = std::move(*item);
          any = true;
        }
        return any ? Commit::write : Commit::discard;
      },
      events);
  if (err) return Fail(err);
  return stored;
}

Result<Item> Handle::GetItem(std::string_view name) const {
  if (const Item* item = state_.Index().LiveItem(name)) return *item;
  return Fail(ErrItemNotFound);
}

namespace {

// Whether the vault's previous copy, opened with `vaultKey`, holds a value under `name`.
bool prevCopyHoldsValue(const Store& store, base::ByteView vaultKey, std::string_view name) {
  auto bytes = store.env().files.ReadFile(store.paths().StatePath + ".prev");
  if (!bytes) return false;
  auto env = DecodeEnvelope(*bytes);
  if (!env) return false;
  auto state = readState(vaultKey, env->data.nonce, env->data.ciphertext);
  if (!state) return false;
  return std::any_of(state->items.begin(), state->items.end(), [&](const auto& entry) {
    return entry.second.Name == name && entry.second.Value.has_value();
  });
}

}  // namespace

Error Handle::DeleteItem(std::string_view name) {
  bool deletedBefore = false;
  Error err = Mutate(
      [&](State& state) -> Error {
        Item* item = findLiveItem(state, name);
        if (!item) {
          deletedBefore = std::any_of(state.items.begin(), state.items.end(), [&](const auto& e) {
            return e.second.Name == name && e.second.DeletedAt.has_value();
          });
          return ErrItemNotFound;
        }
        base::Time now = store_.now();
        item->DeletedAt = now;
        item->UpdatedAt = now;
        for (auto& [root, binding] : state.bindings) {
          std::erase_if(binding.Aliases,
                        [&](const auto& alias) { return alias.second == item->Name; });
        }
        // A deleted item keeps its id, name and metadata, never its value (nor does an item
        // deleted before values were dropped on delete).
        for (auto& [id, each] : state.items) {
          if (each.DeletedAt) each.Value.reset();
        }
        return {};
      },
      AuditEvent{"item.delete", "user", base::Json{{"name", name}}});
  // A delete cut short after its first write (the item is deleted, the previous copy still
  // holds its value): the wipe below is what it did not finish.
  if (base::Is(err, ErrItemNotFound) && deletedBefore &&
      prevCopyHoldsValue(store_, vaultKey_, name)) {
    if (Error e = Mutate([](State&) -> Error { return {}; })) {
      return base::Errorf(e, "the previous vault copy still holds the value of deleted {}: {}",
                          base::Quote(name), e);
    }
  }
  if (err) return err;
  // The write above rotated the envelope that still held the value into ".prev"; one more
  // write rotates it out.
  if (Error e = Mutate([](State&) -> Error { return {}; })) {
    return base::Errorf(e, "item deleted, but the previous vault copy still holds its value: {}",
                        e);
  }
  return {};
}

std::vector<Item> Handle::ListItems() const { return liveItemsByName(state_, WithValues::yes); }

std::vector<Item> Handle::ListItemMetadata() const {
  return liveItemsByName(state_, WithValues::no);
}

Result<Item> Handle::SetItemClassification(std::string_view name, std::string_view classification) {
  if (classification != "confidential" && classification != "configuration") {
    return Fail(base::NewError("unknown classification {}; expected confidential or configuration",
                               base::Quote(classification)));
  }
  Item changed;
  std::string previous;
  Error err = MutateWithEvents(
      [&](State& state) -> Error {
        Item* item = findLiveItem(state, name);
        if (!item) return ErrItemNotFound;
        previous = item->EffectiveClassification();
        item->Classification = std::string(classification);
        item->UpdatedAt = store_.now();
        changed = *item;
        return {};
      },
      [&] {
        return std::vector<AuditEvent>{
            {"item.classification", "user",
             base::Json{
                 {"name", name}, {"previous", previous}, {"classification", classification}}}};
      });
  if (err) return Fail(err);
  changed.Value.reset();
  return changed;
}

}  // namespace velk::store
