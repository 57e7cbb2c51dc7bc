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

using indexFn = std::ptrdiff_t (*)(std::string_view, std::string_view);

struct scanState {
  const std::vector<std::vector<uint32_t>>* owners;
  char* hit;
  size_t remaining;
};

// Marks the items holding needle `id`; true once every item has been seen, when nothing more
// can change the answer.
bool onNeedle(scanState& st, uint32_t id) {
  for (uint32_t item : (*st.owners)[id]) {
    if (!st.hit[item]) {
      st.hit[item] = 1;
      --st.remaining;
    }
  }
  return st.remaining == 0;
}

// A value of several lines as a file with the other line ends holds it: with LF line ends when
// it was stored with CR LF, with CR LF (as a checkout on Windows writes it) when it has LF line
// ends. None when the value has no line break.
std::vector<std::string> otherLineEnds(std::string_view value) {
  std::vector<std::string> out;
  if (value.find('\n') == std::string_view::npos) return out;
  std::string lf, crlf;
  lf.reserve(value.size());
  crlf.reserve(value.size() * 2);
  for (size_t i = 0; i < value.size(); ++i) {
    const bool crBeforeLF = value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n';
    if (!crBeforeLF) lf.push_back(value[i]);
  }
  for (char c : lf) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  for (const std::string* v : {&lf, &crlf}) {
    if (*v != value) out.push_back(*v);
  }
  base::SecureWipe(lf.data(), lf.size());
  base::SecureWipe(crlf.data(), crlf.size());
  return out;
}

}  // namespace

compiledItem::~compiledItem() {
  for (std::string& n : needles) base::SecureWipe(n.data(), n.size());
  for (std::string& n : wrapped) base::SecureWipe(n.data(), n.size());
}

compiledItems compileItems(const std::vector<redactor::Secret>& items) {
  compiledItems out;
  for (const redactor::Secret& item : items) {
    if (!item.Confidential) {
      ++out.configurationItems;
      continue;
    }
    std::vector<std::string> needles = redactor::Needles(item.Value);
    if (needles.empty()) continue;
    for (std::string& variant : otherLineEnds(item.Value)) {
      for (std::string& n : redactor::Needles(variant)) {
        if (std::find(needles.begin(), needles.end(), n) == needles.end()) {
          needles.push_back(std::move(n));
        } else {
          base::SecureWipe(n.data(), n.size());
        }
      }
      base::SecureWipe(variant.data(), variant.size());
    }
    out.patterns += static_cast<int64_t>(needles.size());
    out.items.emplace_back(std::string(item.Name), std::move(needles),
                           redactor::WrappedNeedles(item.Value));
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

namespace {

// Bytes of text the table searches per needle before the database is compiled: compiling
// costs about 100 µs per needle, the table about 2 ns per byte more than the database.
constexpr uint64_t kTableBytesPerNeedle = 64 * 1024;
constexpr uint64_t kMinTableBytes = 1 << 20;

// Probing a text costs about one table lookup per needle, building the table about fifty:
// the first texts of a scan are probed, as long as they are few and small.
constexpr uint64_t kProbeTexts = 16;
constexpr uint64_t kProbeBytes = 1 << 20;
// Positions visited per probe of a text, on average, before its index counts as too crowded.
constexpr uint64_t kProbeStepsPerLookup = 8;

constexpr uint64_t kKeyMix = 0x9E3779B97F4A7C15ull;
constexpr uint32_t kNoPosition = ~uint32_t{0};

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

  literalTable(const std::vector<std::string_view>& needles, size_t keyLength, uint64_t mask)
      : keyLen(keyLength), keyMask(mask) {
    if (needles.empty()) return;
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
  void scan(std::string_view text, const std::vector<std::string_view>& needles, F&& found) const {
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

// The distinct needles of all items, the items holding each, and their table.
struct itemMatcher::distinctNeedles {
  std::vector<std::string_view> needles;      // into the items' needles
  std::vector<std::vector<uint32_t>> owners;  // per needle: the items holding it
  size_t maxLen = 0;
  std::unique_ptr<literalTable> table;
  uint64_t compileAfter = 0;  // bytes searched with the table before compiling
};

itemMatcher::itemMatcher(const std::vector<compiledItem>& items, Engine engine)
    : items_(items), engine_(engine) {
  size_t minLen = 8;
  for (const compiledItem& item : items) {
    needleCount_ += item.needles.size();
    for (const std::string& n : item.needles) minLen = std::min(minLen, n.size());
  }
  keyLen_ = std::max<size_t>(minLen, 1);
  keyMask_ = keyLen_ == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * keyLen_)) - 1;
}

itemMatcher::~itemMatcher() {
  delete db_.load();
}

std::unique_ptr<matcherScratch> itemMatcher::NewScratch() const {
  return std::make_unique<matcherScratch>();
}

const itemMatcher::distinctNeedles& itemMatcher::distinct() const {
  std::call_once(distinctOnce_, [&] {
    auto d = std::make_unique<distinctNeedles>();
    std::unordered_map<std::string_view, uint32_t> seen;
    for (uint32_t i = 0; i < items_.size(); ++i) {
      for (const std::string& n : items_[i].needles) {
        auto [it, fresh] = seen.try_emplace(n, static_cast<uint32_t>(d->needles.size()));
        if (fresh) {
          d->needles.emplace_back(n);
          d->maxLen = std::max(d->maxLen, n.size());
          d->owners.emplace_back();
        }
        std::vector<uint32_t>& owners = d->owners[it->second];
        if (owners.empty() || owners.back() != i) owners.push_back(i);
      }
    }
    d->table = std::make_unique<literalTable>(d->needles, keyLen_, keyMask_);
    d->compileAfter = std::max<uint64_t>(kMinTableBytes, d->needles.size() * kTableBytesPerNeedle);
    distinct_ = std::move(d);
    tableReady_.store(true, std::memory_order_release);
  });
  return *distinct_;
}

bool itemMatcher::probes(std::string_view text) const {
  if (engine_ == Engine::probe) return true;
  if (engine_ != Engine::automatic || compiled() || text.size() > kProbeBytes) return false;
  return probedTexts_.fetch_add(1, std::memory_order_relaxed) < kProbeTexts &&
         probedBytes_.fetch_add(text.size(), std::memory_order_relaxed) + text.size() <=
             kProbeBytes;
}

bool itemMatcher::probe(std::string_view text, matcherScratch& scratch, char* hit) const {
  const size_t n = text.size();
  if (n < keyLen_) return true;  // no needle is shorter than a key
  if (n - keyLen_ + 1 >= kNoPosition) return false;
  const char* p = text.data();

  // Every position of the text, chained by the hash of the key it starts with; a chain runs
  // in ascending order of position.
  const size_t positions = n - keyLen_ + 1;
  const size_t slots = std::bit_ceil(std::max<size_t>(positions * 2, 64));
  const unsigned shift = 64 - static_cast<unsigned>(std::countr_zero(slots));
  std::vector<uint32_t>& head = scratch.head_;
  std::vector<uint32_t>& next = scratch.next_;
  head.assign(slots, kNoPosition);
  next.resize(positions);
  for (size_t i = positions; i-- > 0;) {
    const size_t slot =
        static_cast<size_t>(((loadKey(p + i, n - i) & keyMask_) * kKeyMix) >> shift);
    next[i] = head[slot];
    head[slot] = static_cast<uint32_t>(i);
  }

  // A text with the same bytes at very many positions could make the chains long: past a
  // budget of steps the table takes over.
  uint64_t steps = 0;
  const uint64_t budget = kProbeStepsPerLookup * (needleCount_ + positions);
  for (size_t item = 0; item < items_.size(); ++item) {
    for (const std::string& needle : items_[item].needles) {
      if (needle.size() > n) continue;
      const uint64_t key = loadKey(needle.data(), needle.size()) & keyMask_;
      const size_t slot = static_cast<size_t>((key * kKeyMix) >> shift);
      bool found = false;
      for (uint32_t at = head[slot]; at != kNoPosition && !found; at = next[at]) {
        if (++steps > budget) {
          std::fill(hit, hit + items_.size(), 0);
          return false;
        }
        if (n - at < needle.size()) break;  // later positions leave even less room
        found = (loadKey(p + at, n - at) & keyMask_) == key &&
                std::memcmp(p + at, needle.data(), needle.size()) == 0;
      }
      if (found) {
        hit[item] = 1;
        break;
      }
    }
  }
  return true;
}

const redactor::detail::LiteralDatabase* itemMatcher::databaseFor(size_t textSize) const {
  if (engine_ == Engine::table || engine_ == Engine::probe) return nullptr;
  if (const auto* db = db_.load(std::memory_order_acquire)) return db;
  const distinctNeedles& d = distinct();
  if (engine_ == Engine::automatic &&
      tableBytes_.fetch_add(textSize, std::memory_order_relaxed) + textSize <= d.compileAfter) {
    return nullptr;
  }
  // Without a database the table gives the same answers, only slower.
  std::call_once(compileOnce_, [&] {
    std::vector<std::string> literals(d.needles.begin(), d.needles.end());
    db_.store(redactor::detail::LiteralDatabase::Compile(std::move(literals)).release(),
              std::memory_order_release);
  });
  return db_.load(std::memory_order_acquire);
}

void itemMatcher::Hits(std::string_view text, matcherScratch& scratch,
                       std::vector<uint32_t>& out) const {
  out.clear();
  const size_t itemCount = items_.size();
  if (itemCount == 0 || text.empty()) return;
  std::vector<char>& hit = scratch.hit_;
  hit.assign(itemCount, 0);
  if (!probes(text) || !probe(text, scratch, hit.data())) {
    const distinctNeedles& d = distinct();
    scanState st{&d.owners, hit.data(), itemCount};
    bool scanned = false;
    if (const auto* db = databaseFor(text.size())) {
      using ScanEnd = redactor::detail::LiteralDatabase::ScanEnd;
      scanned = db->Scan(text, scratch.literal_, [&](uint32_t id, size_t /*start*/) {
                  return onNeedle(st, id);
                }) != ScanEnd::failed;
    }
    if (!scanned) {
      hit.assign(itemCount, 0);
      st.remaining = itemCount;
      d.table->scan(text, d.needles, [&](uint32_t id) { return onNeedle(st, id); });
    }
  }
  for (uint32_t i = 0; i < itemCount; ++i) {
    if (hit[i]) out.push_back(i);
  }
}

matchPlan::matchPlan(std::vector<compiledItem> items, const IndexFunc& index)
    : items_(std::move(items)) {
  wrapItems_.reserve(items_.size());
  for (compiledItem& item : items_) wrapItems_.emplace_back(item.name, std::move(item.wrapped));
  if (isByteIndex(index)) {
    matcher_ = std::make_unique<itemMatcher>(items_);
    wrapMatcher_ = std::make_unique<itemMatcher>(wrapItems_);
  } else {
    index_ = index;
  }
}

std::unique_ptr<matcherScratch> matchPlan::NewScratch() const {
  if (!matcher_) return nullptr;
  std::unique_ptr<matcherScratch> s = matcher_->NewScratch();
  s->wrapped_ = wrapMatcher_->NewScratch();
  return s;
}

namespace {

// `text` without its line breaks, into `out`: base64 and hex broken into lines (at any column,
// with LF or CR LF) read as one run. The copy may hold values: the caller wipes it.
std::string_view withoutLineBreaks(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const void* at = std::memchr(text.data() + i, '\n', text.size() - i);
    const size_t lf = at == nullptr ? text.size()
                                    : static_cast<size_t>(static_cast<const char*>(at) - text.data());
    for (std::string_view line = text.substr(i, lf - i); !line.empty();) {
      const size_t cr = line.find('\r');
      out.append(line.substr(0, cr));
      line.remove_prefix(cr == line.npos ? line.size() : cr + 1);
    }
    i = lf + 1;
  }
  return out;
}

}  // namespace

void matchPlan::Hits(std::string_view text, matcherScratch* scratch,
                     std::vector<uint32_t>& out) const {
  out.clear();
  std::unique_ptr<matcherScratch> own;
  if (scratch == nullptr) {
    own = matcher_ ? NewScratch() : std::make_unique<matcherScratch>();
    scratch = own.get();
  }
  std::string& joinedBuf = scratch->joined_;
  const std::string_view joined = withoutLineBreaks(text, joinedBuf);
  if (matcher_) {
    matcher_->Hits(text, *scratch, out);
    if (out.size() < items_.size()) {
      std::vector<uint32_t> wrapped;
      wrapMatcher_->Hits(joined, *scratch->wrapped_, wrapped);
      if (!wrapped.empty()) {
        out.insert(out.end(), wrapped.begin(), wrapped.end());
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
      }
    }
  } else {
    for (uint32_t i = 0; i < items_.size(); ++i) {
      bool hit = false;
      for (const std::string& n : items_[i].needles) {
        if ((hit = index_(text, n) >= 0)) break;
      }
      for (size_t k = 0; !hit && k < wrapItems_[i].needles.size(); ++k) {
        hit = index_(joined, wrapItems_[i].needles[k]) >= 0;
      }
      if (hit) out.push_back(i);
    }
  }
  base::SecureWipe(joinedBuf.data(), joinedBuf.size());
}

}  // namespace velk::reposcan
