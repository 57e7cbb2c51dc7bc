// Look-up tables over one vault state.
#include "store/index.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/thread_annotations.hpp"
#include "store/bindings.hpp"

namespace velk::store {

namespace {

constexpr std::array<std::string_view, 3> kNeutralWords = {"secret", "file", "credential"};

size_t wordIndex(std::string_view word) {
  return static_cast<size_t>(std::find(kNeutralWords.begin(), kNeutralWords.end(), word) -
                             kNeutralWords.begin());
}

}  // namespace

// --- NeutralAliasPool ----------------------------------------------------------------------------

NeutralAliasPool::NeutralAliasPool(const std::map<std::string, std::string>& aliases) {
  for (const auto& [alias, item] : aliases) Add(alias);
}

std::string NeutralAliasPool::Next(std::string_view kind) {
  const std::string_view word = neutralAliasWord(kind);
  Word& w = words_[wordIndex(word)];
  while (w.taken.contains(w.firstFree)) ++w.firstFree;
  return fmt::format("{}_{:02d}", word, w.firstFree);
}

void NeutralAliasPool::Add(std::string_view alias) {
  for (size_t i = 0; i < kNeutralWords.size(); ++i) {
    if (auto n = neutralAliasNumber(alias, kNeutralWords[i])) words_[i].taken.insert(*n);
  }
}

void NeutralAliasPool::Remove(std::string_view alias) {
  for (size_t i = 0; i < kNeutralWords.size(); ++i) {
    if (auto n = neutralAliasNumber(alias, kNeutralWords[i])) {
      words_[i].taken.erase(*n);
      words_[i].firstFree = std::min(words_[i].firstFree, *n);
    }
  }
}

// --- StateIndex ----------------------------------------------------------------------------------

void StateIndex::buildItems() const {
  base::MutexLock lock(mu_);
  if (itemsBuilt_) return;
  // The items map is ordered by id, so each name's list comes out in id order.
  for (const auto& [id, item] : state_.items) byName_[item.Name].push_back(&item);
  itemsBuilt_ = true;
}

void StateIndex::buildExposures() const {
  base::MutexLock lock(mu_);
  if (exposuresBuilt_) return;
  for (const auto& [root, binding] : state_.bindings) {
    for (const auto& [alias, name] : binding.Aliases) {
      auto it = exposures_.find(name);
      if (it == exposures_.end()) it = exposures_.emplace(name, std::set<Exposure>{}).first;
      it->second.emplace(root, alias);
    }
  }
  exposuresBuilt_ = true;
}

const Item* StateIndex::LiveItem(std::string_view name) const {
  buildItems();
  auto it = byName_.find(name);
  if (it == byName_.end()) return nullptr;
  for (const Item* item : it->second) {
    if (!item->DeletedAt) return item;
  }
  return nullptr;
}

const Item* StateIndex::ItemForUpsert(std::string_view name) const {
  if (const Item* live = LiveItem(name)) return live;
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second.front();
}

std::string StateIndex::AliasOf(std::string_view root, std::string_view itemName) const {
  buildExposures();
  auto it = exposures_.find(itemName);
  if (it == exposures_.end()) return {};
  auto first = it->second.lower_bound(Exposure{std::string(root), std::string()});
  if (first == it->second.end() || first->first != root) return {};
  return first->second;
}

std::vector<ItemExposure> StateIndex::Exposures(std::string_view itemName) const {
  buildExposures();
  std::vector<ItemExposure> out;
  auto it = exposures_.find(itemName);
  if (it == exposures_.end()) return out;
  out.reserve(it->second.size());
  for (const auto& [root, alias] : it->second) out.push_back(ItemExposure{root, alias});
  return out;
}

std::string StateIndex::NextNeutralAlias(std::string_view root, std::string_view kind) {
  auto it = pools_.find(root);
  if (it == pools_.end()) {
    auto stored = state_.bindings.find(std::string(root));
    it = pools_
             .emplace(std::string(root), stored == state_.bindings.end()
                                             ? NeutralAliasPool()
                                             : NeutralAliasPool(stored->second.Aliases))
             .first;
  }
  return it->second.Next(kind);
}

void StateIndex::ItemAdded(const Item& item) {
  if (!itemsBuilt_) return;  // the build will find it
  std::vector<const Item*>& named = byName_[item.Name];
  auto pos = std::lower_bound(named.begin(), named.end(), &item,
                              [](const Item* a, const Item* b) { return a->ID < b->ID; });
  if (pos == named.end() || *pos != &item) named.insert(pos, &item);
}

void StateIndex::AliasAdded(std::string_view root, std::string_view alias,
                            std::string_view itemName) {
  if (exposuresBuilt_) {
    auto it = exposures_.find(itemName);
    if (it == exposures_.end()) {
      it = exposures_.emplace(std::string(itemName), std::set<Exposure>{}).first;
    }
    it->second.emplace(std::string(root), std::string(alias));
  }
  if (auto pool = pools_.find(root); pool != pools_.end()) pool->second.Add(alias);
}

// --- IndexedState --------------------------------------------------------------------------------

IndexedState& IndexedState::operator=(const IndexedState& other) {
  if (this != &other) *this = static_cast<const State&>(other);
  return *this;
}

IndexedState& IndexedState::operator=(IndexedState&& other) noexcept {
  if (this == &other) return *this;
  State::operator=(std::move(other));
  other.reset();
  reset();
  return *this;
}

IndexedState& IndexedState::operator=(State state) {
  State::operator=(std::move(state));
  reset();
  return *this;
}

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
