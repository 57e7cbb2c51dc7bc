// The result record of capturing a value, how a capture reaches a project, and the steps of an
// item upsert that a batch of changes under one vault write reuses.
//
// Plain values: copy them freely. The functions are stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "store/state.hpp"

namespace velk::store {

class Store;
class StateIndex;

// Whether `Handle::Capture` also exposes the stored item to the project under an alias.
enum class CaptureBind { no, yes };

// What a capture stored and how the caller should refer to it.
struct CaptureResult {
  std::string Reference;  // "reference": the alias when bound, else the item name
  std::string Alias;      // "alias", left out when empty
  std::string ItemName;   // "item_name"
  std::string ItemKind;   // "item_kind"

  friend bool operator==(const CaptureResult&, const CaptureResult&) = default;
};

// Members in declaration order.
base::OrderedJson ToJson(const CaptureResult& v);

// The checks `Handle::UpsertItem` makes before the vault is read; gives the trimmed name.
// Errors: "item name is required", "unsupported item kind %q".
base::Result<std::string> checkItemUpsert(std::string_view name, std::string_view kind);
// The change `Handle::UpsertItem` makes to a state under the vault's lock, for a name and kind
// that passed `checkItemUpsert`; times come from `store`'s clock. `index`, when given, is an index
// of `state` that the change uses and keeps up to date. Gives the stored item (value included).
// Error: "mint item id: ...".
base::Result<Item> upsertItemIn(State& state, const Store& store, std::string_view name,
                                std::string_view kind, std::optional<std::string_view> value,
                                const ItemMetadata& metadata, StateIndex* index = nullptr);

// One write of `Handle::UpsertItemsDecided` and `Handle::CaptureDecided`.
struct ItemWrite {
  std::string name;                       // trimmed by the call
  std::string kind;                       // empty: the live item's kind
  std::optional<std::string_view> value;  // nullopt stores null
  std::optional<ItemMetadata> metadata;   // nullopt: the live item's metadata
};

// Fills in what `write` leaves to the live item of its name (`live`, null when there is none):
// its kind and its metadata. Error: ErrItemNotFound when something is left and there is no live
// item.
base::Error settleItemWrite(ItemWrite& write, const Item* live);

// What a state read under the vault's locks holds under one name, as one project sees it.
struct ItemSighting {
  const Item* live = nullptr;  // the live item of the name; null when there is none
  bool exposed = false;        // the project's stored binding holds an alias of `live`
};

// What `Handle::CaptureDecided` does once it has seen the name under the vault's locks.
struct CaptureDecision {
  bool write = false;                  // false: nothing is written or appended
  CaptureBind bind = CaptureBind::no;  // also expose the item to the project
  bool captureEvent = false;           // append the "capture" event after the write's own
};

}  // namespace velk::store
