#include "redactor/matcher.hpp"

#include <hs.h>
#include <string.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "base/crypto.hpp"
#include "redactor/redactor.hpp"
#include "reposcan/internal.hpp"

namespace velk::reposcan {
namespace {

// hs_scan takes a 32-bit length: longer texts go in blocks that overlap by the longest needle.
constexpr size_t kMaxBlock = size_t{1} << 30;

using indexFn = std::ptrdiff_t (*)(std::string_view, std::string_view);

struct scanState {
  const std::vector<std::vector<uint32_t>>* owners;
  char* hit;
  size_t remaining;
};

int onEvent(unsigned int id, unsigned long long /*from*/, unsigned long long /*to*/,
            unsigned int /*flags*/, void* ctx) {
  auto* st = static_cast<scanState*>(ctx);
  for (uint32_t item : (*st->owners)[id]) {
    if (!st->hit[item]) {
      st->hit[item] = 1;
      --st->remaining;
    }
  }
  // Once every item has been seen nothing more can change the answer.
  return st->remaining == 0 ? 1 : 0;
}

}  // namespace

compiledItem::~compiledItem() {
  for (std::string& n : needles) base::SecureWipe(n.data(), n.size());
}

compiledItems compileItems(const std::vector<store::Item>& items) {
  compiledItems out;
  for (const store::Item& item : items) {
    if (item.EffectiveClassification() == "configuration") {
      ++out.configurationItems;
      continue;
    }
    std::vector<std::string> needles = redactor::Needles(item.Value.value_or(std::string()));
    if (needles.empty()) continue;
    out.patterns += static_cast<int64_t>(needles.size());
    out.items.emplace_back(item.Name, std::move(needles));
  }
  return out;
}

std::ptrdiff_t ByteIndex(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  const void* at = ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size());
  return at == nullptr ? -1 : static_cast<const char*>(at) - haystack.data();
}

bool isByteIndex(const IndexFunc& index) {
  if (!index) return true;
  const indexFn* fn = index.target<indexFn>();
  return fn != nullptr && *fn == &ByteIndex;
}

matcherScratch::~matcherScratch() {
  if (s_ != nullptr) hs_free_scratch(s_);
}

namespace {

// Bytes of text the table searches per needle before the database is compiled: compiling
// costs about 100 µs per needle, the table about 2 ns per byte more than the database.
constexpr uint64_t kTableBytesPerNeedle = 64 * 1024;
constexpr uint64_t kMinTableBytes = 1 << 20;

constexpr uint64_t kKeyMix = 0x9E3779B97F4A7C15ull;

// The first `avail` (at most 8) bytes at `p` as the low bytes of a number.
inline uint64_t loadKey(const char* p, size_t avail) {
  uint64_t k = 0;
  std::memcpy(&k, p, std::min<size_t>(avail, 8));
  return k;
}

}  // namespace

// The needles grouped by their first `keyLen` bytes (the shortest needle's length, at most 8).
// A bit filter over the keys rejects most positions of a text with one load and one test;
// a position that passes looks its key up and compares the needles that start with it, by
// length, first by a hash of the text's bytes where many needles share a key.
struct itemMatcher::literalTable {
  struct group {
    size_t len = 0;
    std::vector<uint32_t> ids;                        // few needles: compared one by one
    std::vector<std::pair<size_t, uint32_t>> byHash;  // many: sorted by the hash of the needle
  };
  static constexpr size_t kCompareDirectly = 4;

  size_t keyLen = 8;
  uint64_t keyMask = ~uint64_t{0};
  unsigned filterShift = 64;
  std::vector<uint64_t> filter;
  std::unordered_map<uint64_t, std::vector<group>> buckets;

  explicit literalTable(const std::vector<std::string>& needles) {
    if (needles.empty()) return;
    size_t minLen = 8;
    for (const std::string& n : needles) minLen = std::min(minLen, n.size());
    keyLen = std::max<size_t>(minLen, 1);
    keyMask = keyLen == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * keyLen)) - 1;
    std::unordered_map<uint64_t, std::vector<uint32_t>> byKey;
    for (uint32_t i = 0; i < needles.size(); ++i) {
      byKey[loadKey(needles[i].data(), keyLen) & keyMask].push_back(i);
    }
    const size_t bits = std::bit_ceil(std::clamp<size_t>(byKey.size() * 64, 4096, size_t{1} << 23));
    filterShift = 64 - static_cast<unsigned>(std::countr_zero(bits));
    filter.assign(bits / 64, 0);
    const std::hash<std::string_view> hash;
    for (auto& [key, ids] : byKey) {
      const size_t bit = filterBit(key);
      filter[bit / 64] |= uint64_t{1} << (bit % 64);
      std::sort(ids.begin(), ids.end(),
                [&](uint32_t a, uint32_t b) { return needles[a].size() < needles[b].size(); });
      std::vector<group>& groups = buckets[key];
      for (uint32_t id : ids) {
        if (groups.empty() || groups.back().len != needles[id].size()) {
          groups.emplace_back().len = needles[id].size();
        }
        groups.back().ids.push_back(id);
      }
      for (group& g : groups) {
        if (g.ids.size() <= kCompareDirectly) continue;
        for (uint32_t id : g.ids) g.byHash.emplace_back(hash(needles[id]), id);
        std::sort(g.byHash.begin(), g.byHash.end());
        g.ids.clear();
      }
    }
  }

  size_t filterBit(uint64_t key) const {
    return static_cast<size_t>((key * kKeyMix) >> filterShift);
  }

  // Calls `found(needle)` for every needle at every position of `text` until it returns true.
  template <typename F>
  void scan(std::string_view text, const std::vector<std::string>& needles, F&& found) const {
    if (buckets.empty() || text.size() < keyLen) return;
    const std::hash<std::string_view> hash;
    const char* p = text.data();
    const size_t n = text.size();
    for (size_t i = 0; i + keyLen <= n; ++i) {
      const uint64_t key = loadKey(p + i, n - i) & keyMask;
      const size_t bit = filterBit(key);
      if (((filter[bit / 64] >> (bit % 64)) & 1) == 0) continue;
      auto it = buckets.find(key);
      if (it == buckets.end()) continue;
      for (const group& g : it->second) {
        if (g.len > n - i) break;
        const std::string_view here(p + i, g.len);
        for (uint32_t id : g.ids) {
          if (std::memcmp(needles[id].data(), here.data(), g.len) == 0 && found(id)) return;
        }
        if (g.byHash.empty()) continue;
        const size_t h = hash(here);
        auto at =
            std::lower_bound(g.byHash.begin(), g.byHash.end(), std::make_pair(h, uint32_t{0}));
        for (; at != g.byHash.end() && at->first == h; ++at) {
          if (std::memcmp(needles[at->second].data(), here.data(), g.len) == 0 &&
              found(at->second)) {
            return;
          }
        }
      }
    }
  }
};

itemMatcher::itemMatcher(const std::vector<compiledItem>& items, Engine engine)
    : itemCount_(items.size()), engine_(engine) {
  std::unordered_map<std::string_view, uint32_t> seen;
  for (uint32_t i = 0; i < items.size(); ++i) {
    for (const std::string& n : items[i].needles) {
      auto [it, fresh] = seen.try_emplace(n, static_cast<uint32_t>(needles_.size()));
      if (fresh) {
        needles_.push_back(n);
        maxLen_ = std::max(maxLen_, n.size());
        owners_.emplace_back();
      }
      std::vector<uint32_t>& owners = owners_[it->second];
      if (owners.empty() || owners.back() != i) owners.push_back(i);
    }
  }
  table_ = std::make_unique<literalTable>(needles_);
  compileAfter_ = std::max<uint64_t>(kMinTableBytes, needles_.size() * kTableBytesPerNeedle);
}

itemMatcher::~itemMatcher() {
  if (hs_database* db = db_.load()) hs_free_database(db);
  for (std::string& n : needles_) base::SecureWipe(n.data(), n.size());
}

std::unique_ptr<matcherScratch> itemMatcher::NewScratch() const {
  return std::make_unique<matcherScratch>();
}

hs_database* itemMatcher::databaseFor(size_t textSize) const {
  if (engine_ == Engine::table) return nullptr;
  if (hs_database* db = db_.load(std::memory_order_acquire)) return db;
  if (engine_ == Engine::automatic &&
      tableBytes_.fetch_add(textSize, std::memory_order_relaxed) + textSize <= compileAfter_) {
    return nullptr;
  }
  // Without a database the table gives the same answers, only slower.
  std::call_once(compileOnce_, [&] {
    db_.store(redactor::detail::CompileLiterals(needles_, 0), std::memory_order_release);
  });
  return db_.load(std::memory_order_acquire);
}

void itemMatcher::Hits(std::string_view text, matcherScratch& scratch,
                       std::vector<uint32_t>& out) const {
  out.clear();
  if (itemCount_ == 0 || text.empty()) return;
  std::vector<char>& hit = scratch.hit_;
  hit.assign(itemCount_, 0);
  scanState st{&owners_, hit.data(), itemCount_};
  bool scanned = false;
  hs_database* db = databaseFor(text.size());
  if (db != nullptr && scratch.s_ == nullptr && hs_alloc_scratch(db, &scratch.s_) != HS_SUCCESS) {
    scratch.s_ = nullptr;
  }
  if (db != nullptr && scratch.s_ != nullptr) {
    scanned = true;
    for (size_t base = 0; base < text.size() && st.remaining > 0; base += kMaxBlock) {
      const size_t end = std::min(text.size(), base + kMaxBlock + maxLen_ - 1);
      hs_error_t rc = hs_scan(db, text.data() + base, static_cast<unsigned>(end - base), 0,
                              scratch.s_, onEvent, &st);
      if (rc != HS_SUCCESS && rc != HS_SCAN_TERMINATED) {
        scanned = false;
        break;
      }
    }
  }
  if (!scanned) {
    hit.assign(itemCount_, 0);
    st.remaining = itemCount_;
    table_->scan(text, needles_, [&](uint32_t id) { return onEvent(id, 0, 0, 0, &st) != 0; });
  }
  for (uint32_t i = 0; i < itemCount_; ++i) {
    if (hit[i]) out.push_back(i);
  }
}

matchPlan::matchPlan(std::vector<compiledItem> items, const IndexFunc& index)
    : items_(std::move(items)) {
  if (isByteIndex(index)) {
    matcher_ = std::make_unique<itemMatcher>(items_);
  } else {
    index_ = index;
  }
}

std::unique_ptr<matcherScratch> matchPlan::NewScratch() const {
  return matcher_ ? matcher_->NewScratch() : nullptr;
}

void matchPlan::Hits(std::string_view text, matcherScratch* scratch,
                     std::vector<uint32_t>& out) const {
  out.clear();
  if (matcher_) {
    std::unique_ptr<matcherScratch> own;
    if (scratch == nullptr) {
      own = matcher_->NewScratch();
      scratch = own.get();
    }
    matcher_->Hits(text, *scratch, out);
    return;
  }
  for (uint32_t i = 0; i < items_.size(); ++i) {
    for (const std::string& n : items_[i].needles) {
      if (index_(text, n) >= 0) {
        out.push_back(i);
        break;
      }
    }
  }
}

}  // namespace velk::reposcan
