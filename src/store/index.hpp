// Look-up tables over one vault state, so that resolving references, listing, authorizing and
// importing cost O(log n) per item they touch instead of a walk of the vault.
//
// `StateIndex` answers what the walks in bindings.hpp answer, with the same results and the
// same ties: the live item of a name (`liveItemNamed`: the first in id order), the item an
// upsert takes over, the smallest alias of an item in a stored binding (`bindingAliasForItem`),
// the exposures of an item (sorted by root, then alias) and the next neutral alias of a binding
// (`GenerateNeutralAlias`). It points into the state it was built over, which must outlive it;
// a writer that changes the state's items or aliases while using it reports each change
// (`ItemAdded`, `AliasAdded`). It also keeps, per project, the aliases that project's manifest
// declares, once a binder gave them (`DeclareAliases`). Tables are built on first use. Look-ups may
// run on several threads at once; the change reports, `DeclareAliases` and `NextNeutralAlias` must
// not run beside anything else.
//
// `IndexedState` is the state a `Handle` holds: the state and its index, which is dropped
// whenever the state is replaced or changed in place.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_annotations.hpp"
#include "store/state.hpp"

namespace velk::store {

// The neutral aliases taken in one alias table, kept up to date as aliases come and go, so that
// handing out many costs O(log n) each. `Next` gives what `GenerateNeutralAlias` gives for the
// table as it is now. Not safe for concurrent use.
class NeutralAliasPool {
 public:
  NeutralAliasPool() = default;
  explicit NeutralAliasPool(const std::map<std::string, std::string>& aliases);

  std::string Next(std::string_view kind);
  void Add(std::string_view alias);
  void Remove(std::string_view alias);

 private:
  struct Word {
    std::set<size_t> taken;
    size_t firstFree = 1;  // no number below it is free
  };
  std::array<Word, 3> words_;
};

class StateIndex {
 public:
  explicit StateIndex(const State& state) : state_(state) {}
  StateIndex(const StateIndex&) = delete;
  StateIndex& operator=(const StateIndex&) = delete;

  // `liveItemNamed`: the first live item in id order whose name is exactly `name`, or null.
  const Item* LiveItem(std::string_view name) const;
  // The item an upsert of `name` takes over: the live one, else the first of that name in id
  // order (deleted), else null.
  const Item* ItemForUpsert(std::string_view name) const;
  // `bindingAliasForItem` of the binding stored under `root`: its smallest alias that maps
  // exactly to `itemName`; "" when there is none (or no such binding).
  std::string AliasOf(std::string_view root, std::string_view itemName) const;
  // Every stored alias that maps exactly to `itemName`, sorted by project root, then alias.
  std::vector<ItemExposure> Exposures(std::string_view itemName) const;
  // `GenerateNeutralAlias` (kind, aliases of the binding stored under `root`; none when there is
  // no such binding), with the aliases declared for `root` (`DeclareAliases`) counted as taken.
  std::string NextNeutralAlias(std::string_view root, std::string_view kind);
  // The aliases the project under `root` declares outside the vault (its manifest: alias to item
  // name), once `DeclareAliases` gave them; null before. They are kept for the life of the index,
  // so that a batch reads a project's manifest once.
  const std::map<std::string, std::string>* DeclaredAliases(std::string_view root) const;
  // Records the aliases declared for `root`, unless some were recorded already (those are kept),
  // and gives the recorded ones; from then on `NextNeutralAlias` of `root` never hands one out.
  const std::map<std::string, std::string>& DeclareAliases(
      std::string_view root, std::map<std::string, std::string> aliases);

  // The writer put `item` into the state's items (a new record) or brought it back.
  void ItemAdded(const Item& item);
  // The writer made the binding under `root` map `alias`, which it did not hold, to `itemName`.
  void AliasAdded(std::string_view root, std::string_view alias, std::string_view itemName);

 private:
  // The items of one name in id order: the first, then any others (a name is mostly unique).
  struct Named {
    const Item* first = nullptr;
    std::vector<const Item*> more;
    void add(const Item* item);
  };
  // Where an item is exposed: a binding's root and an alias of it, both views of the state's
  // own keys.
  using Exposure = std::pair<std::string_view, std::string_view>;
  void buildItems() const;
  void buildExposures() const;
  // The item table, once built; the tables are read without the lock from then on.
  const std::unordered_map<std::string_view, Named>& items() const;
  const std::unordered_map<std::string_view, std::vector<Exposure>>& exposures() const;

  const State& state_;
  mutable base::Mutex mu_;  // guards the first build of each table
  mutable std::atomic<bool> itemsBuilt_{false};
  mutable std::atomic<bool> exposuresBuilt_{false};
  // Items by name. The keys view the items' names.
  mutable std::unordered_map<std::string_view, Named> byName_;
  // Item name -> its stored aliases, sorted by root, then alias. The keys view names held by
  // the bindings' alias tables.
  mutable std::unordered_map<std::string_view, std::vector<Exposure>> exposures_;
  std::map<std::string, NeutralAliasPool, std::less<>> pools_;
  std::map<std::string, std::map<std::string, std::string>, std::less<>> declared_;
};

// A state with its index. Copies and moves carry the state alone; assigning a state drops the
// index. Members are changed by assigning a whole state, or in place by a writer that calls
// `Changed` once it is done.
class IndexedState : public State {
 public:
  IndexedState() = default;
  explicit IndexedState(State state) : State(std::move(state)) {}
  IndexedState(const IndexedState& other) : State(other) {}
  IndexedState(IndexedState&& other) noexcept : State(std::move(other)) { other.reset(); }
  IndexedState& operator=(const IndexedState& other);
  IndexedState& operator=(IndexedState&& other) noexcept;
  IndexedState& operator=(State state);

  // The index of the state as it is now, built on first use.
  const StateIndex& Index() const;
  // The members were changed in place: the index is dropped.
  void Changed() noexcept { reset(); }

 private:
  void reset() noexcept;

  mutable base::Mutex mu_;
  mutable std::unique_ptr<StateIndex> index_ GUARDED_BY(mu_);
};

}  // namespace velk::store
