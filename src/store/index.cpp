// Look-up tables over one vault state.
#include "store/index.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/thread_annotations.hpp"
#include "store/bindings.hpp"

namespace velk::store {

namespace {

// A word's position here is also its slot in the pool's `words_`, so the two must keep the same
// size and order.
constexpr std::array<std::string_view, 3> kNeutralWords = {"secret", "file", "credential"};

// Gives the table's size for a word that is not listed. `Next` uses the result as an index without
// a check, so each word `neutralAliasWord` returns must be in the table.
size_t wordIndex(std::string_view word) {
  return static_cast<size_t>(std::find(kNeutralWords.begin(), kNeutralWords.end(), word) -
                             kNeutralWords.begin());
}

}  // namespace

// --- NeutralAliasPool ----------------------------------------------------------------------------

NeutralAliasPool::NeutralAliasPool(const std::map<std::string, std::string>& aliases) {
  // Only the alias names matter here; which item each one stands for does not.
  for (const auto& [alias, item] : aliases) Add(alias);
}

// Offers the lowest free number for the kind's word without reserving it: until `Add` is called
// with the result, the next call gives the same alias. With 1, 2 and 4 taken and the search
// starting at 1, the word "secret" gives "secret_03". Numbers above 99 simply grow wider.
std::string NeutralAliasPool::Next(std::string_view kind) {
  const std::string_view word = neutralAliasWord(kind);
  Word& w = words_[wordIndex(word)];
  while (w.taken.contains(w.firstFree)) ++w.firstFree;
  return fmt::format("{}_{:02d}", word, w.firstFree);
}

// An alias that does not have the form of a neutral one yields no number and leaves the pool as it
// is.
void NeutralAliasPool::Add(std::string_view alias) {
  for (size_t i = 0; i < kNeutralWords.size(); ++i) {
    if (auto n = neutralAliasNumber(alias, kNeutralWords[i])) words_[i].taken.insert(*n);
  }
}

void NeutralAliasPool::Remove(std::string_view alias) {
  for (size_t i = 0; i < kNeutralWords.size(); ++i) {
    if (auto n = neutralAliasNumber(alias, kNeutralWords[i])) {
      words_[i].taken.erase(*n);
      // `Next` only searches upwards from `firstFree`, so a number freed below it would not be
      // offered again unless the start moved back. With 1 to 5 taken and the start at 6, removing
      // 2 makes 2 the next number.
      words_[i].firstFree = std::min(words_[i].firstFree, *n);
    }
  }
}

// --- StateIndex ----------------------------------------------------------------------------------

void StateIndex::Named::add(const Item* item) {
  // `first` has the lowest id and `more` holds the others in id order, the same order `buildItems`
  // produces.
  auto byId = [](const Item* a, const Item* b) { return a->ID < b->ID; };
  if (first == nullptr) {
    first = item;
    return;
  }
  // Compares addresses, so reporting an item that is already listed changes nothing.
  if (first == item || std::find(more.begin(), more.end(), item) != more.end()) return;
  // When the new item has the lowest id it becomes `first`, and the former first is the one
  // inserted below. With first 5, adding 3 leaves first 3 and puts 5 at the front of `more`.
  if (byId(item, first)) std::swap(item, first);
  more.insert(std::lower_bound(more.begin(), more.end(), item, byId), item);
}

void StateIndex::buildItems() const {
  base::MutexLock lock(mu_);
  // Two threads may both find the table unbuilt and come here. The second waits for the lock and
  // then sees the flag, without which it would add each item twice.
  if (itemsBuilt_.load(std::memory_order_relaxed)) return;
  byName_.reserve(state_.items.size());
  // The items map is ordered by id, so each name's items come in id order.
  for (const auto& [id, item] : state_.items) {
    // The key views the item's own name and the entry points at the item, so the table is good
    // only while the state keeps both in place and unchanged.
    Named& named = byName_[item.Name];
    if (named.first == nullptr) {
      named.first = &item;
    } else {
      named.more.push_back(&item);
    }
  }
  // Set last, with release order: a thread that reads true in `items` also sees the filled table,
  // without taking the lock.
  itemsBuilt_.store(true, std::memory_order_release);
}

void StateIndex::buildExposures() const {
  base::MutexLock lock(mu_);
  if (exposuresBuilt_.load(std::memory_order_relaxed)) return;
  // Bindings by root and each one's aliases in order: each name's list comes out sorted.
  for (const auto& [root, binding] : state_.bindings) {
    // Root, alias and item name are views of the state's strings, not copies.
    for (const auto& [alias, name] : binding.Aliases) exposures_[name].emplace_back(root, alias);
  }
  exposuresBuilt_.store(true, std::memory_order_release);
}

const std::unordered_map<std::string_view, StateIndex::Named>& StateIndex::items() const {
  if (!itemsBuilt_.load(std::memory_order_acquire)) buildItems();
  return byName_;
}

const std::unordered_map<std::string_view, std::vector<StateIndex::Exposure>>&
StateIndex::exposures() const {
  if (!exposuresBuilt_.load(std::memory_order_acquire)) buildExposures();
  return exposures_;
}

// The item with the lowest id among those of this name that are not deleted. `DeletedAt` is read
// at each look-up, so a deletion made after the table was built is respected.
const Item* StateIndex::LiveItem(std::string_view name) const {
  const auto& byName = items();
  auto it = byName.find(name);
  if (it == byName.end()) return nullptr;
  if (!it->second.first->DeletedAt) return it->second.first;
  for (const Item* item : it->second.more) {
    if (!item->DeletedAt) return item;
  }
  return nullptr;
}

// Prefers a live item, then falls back to the deleted one with the lowest id. Null means that no
// item has ever been listed under the name.
const Item* StateIndex::ItemForUpsert(std::string_view name) const {
  if (const Item* live = LiveItem(name)) return live;
  // Read directly, because `LiveItem` has already built the table.
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second.first;
}

std::string StateIndex::AliasOf(std::string_view root, std::string_view itemName) const {
  const auto& all = exposures();
  auto it = all.find(itemName);
  if (it == all.end()) return {};
  // An empty alias sorts before all others of the same root, so the search lands on the root's
  // first alias. For (/a, file_01), (/b, secret_01), (/b, secret_02) and root /b that is
  // secret_01.
  auto first = std::lower_bound(it->second.begin(), it->second.end(), Exposure{root, {}});
  // When the item has no alias in this root, the search stops at a later root or at the end.
  if (first == it->second.end() || first->first != root) return {};
  return std::string(first->second);
}

std::vector<ItemExposure> StateIndex::Exposures(std::string_view itemName) const {
  const auto& all = exposures();
  std::vector<ItemExposure> out;
  auto it = all.find(itemName);
  if (it == all.end()) return out;
  out.reserve(it->second.size());
  for (const auto& [root, alias] : it->second) {
    out.push_back(ItemExposure{std::string(root), std::string(alias)});
  }
  return out;
}

// The root's pool is built at the first request and kept, so aliases made later must be reported
// through `AliasAdded`. Otherwise the same alias is offered again.
std::string StateIndex::NextNeutralAlias(std::string_view root, std::string_view kind) {
  auto it = pools_.find(root);
  if (it == pools_.end()) {
    auto stored = state_.bindings.find(std::string(root));
    it = pools_
             .emplace(std::string(root), stored == state_.bindings.end()
                                             ? NeutralAliasPool()
                                             : NeutralAliasPool(stored->second.Aliases))
             .first;
    // Declared aliases are held apart from the state's bindings, and a new alias must not take one
    // of their names either.
    if (const auto* declared = DeclaredAliases(root)) {
      for (const auto& [alias, item] : *declared) it->second.Add(alias);
    }
  }
  return it->second.Next(kind);
}

// Null means nothing was declared for the root, which differs from a declared but empty map.
const std::map<std::string, std::string>* StateIndex::DeclaredAliases(std::string_view root) const {
  auto it = declared_.find(root);
  return it == declared_.end() ? nullptr : &it->second;
}

const std::map<std::string, std::string>& StateIndex::DeclareAliases(
    std::string_view root, std::map<std::string, std::string> aliases) {
  // The first declaration for a root stands: a second one is ignored and the stored map is
  // returned.
  auto [it, added] = declared_.try_emplace(std::string(root), std::move(aliases));
  if (!added) return it->second;
  // A pool built already takes them now; one built later takes them when it is built.
  if (auto pool = pools_.find(root); pool != pools_.end()) {
    for (const auto& [alias, item] : it->second) pool->second.Add(alias);
  }
  return it->second;
}

// Call it with the state's own item, not a copy, since the table keeps its address and a view of
// its name. It takes no lock, so it must not run alongside look-ups.
void StateIndex::ItemAdded(const Item& item) {
  if (!itemsBuilt_.load(std::memory_order_relaxed)) return;  // the build will find it
  byName_[item.Name].add(&item);
}

void StateIndex::AliasAdded(std::string_view root, std::string_view alias,
                            std::string_view itemName) {
  // The alias must already be in the state, as the entry is found there. The arguments may be
  // temporaries, because the table stores views of the state's strings instead. A table not yet
  // built needs nothing, since its build reads the state.
  if (exposuresBuilt_.load(std::memory_order_relaxed)) {
    // The table views the state's own strings: the binding's root and its alias entry.
    auto binding = state_.bindings.find(std::string(root));
    if (binding != state_.bindings.end()) {
      auto entry = binding->second.Aliases.find(std::string(alias));
      if (entry != binding->second.Aliases.end() && entry->second == itemName) {
        std::vector<Exposure>& list = exposures_[entry->second];
        const Exposure added{binding->first, entry->first};
        auto at = std::lower_bound(list.begin(), list.end(), added);
        // Inserted at its sorted place, which the binary search in `AliasOf` depends on.
        if (at == list.end() || *at != added) list.insert(at, added);
      }
    }
  }
  if (auto pool = pools_.find(root); pool != pools_.end()) pool->second.Add(alias);
}

// --- IndexedState --------------------------------------------------------------------------------

IndexedState& IndexedState::operator=(const IndexedState& other) {
  // Copies only the state: the other object's index points into that object's items and would be
  // wrong here.
  if (this != &other) *this = static_cast<const State&>(other);
  return *this;
}

IndexedState& IndexedState::operator=(IndexedState&& other) noexcept {
  if (this == &other) return *this;
  State::operator=(std::move(other));
  // Both indexes go, since each one describes contents that its object no longer holds.
  other.reset();
  reset();
  return *this;
}

IndexedState& IndexedState::operator=(State state) {
  State::operator=(std::move(state));
  reset();
  return *this;
}

// The lock makes threads that ask at the same time share one index. The reference is good until
// the next assignment to this object, which destroys the index.
const StateIndex& IndexedState::Index() const {
  base::MutexLock lock(mu_);
  if (!index_) index_ = std::make_unique<StateIndex>(*this);
  return *index_;
}

void IndexedState::reset() noexcept {
  base::MutexLock lock(mu_);
  index_.reset();
}

}  // namespace velk::store
