#include "redactor/matcher.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "base/crypto.hpp"
#include "base/secret.hpp"

namespace velk::redactor::detail {
namespace {

// What one scan reports into: the keys' needles, the text and where to report.
struct matchContext {
  std::string_view text;
  const LiteralDatabase* db;
  const NeedleSet::Keys* keys;
  const std::vector<std::string>* needles;
  void (*fn)(void*, size_t, uint32_t);
  void* ctx;
  NeedleSet::Partial* partial;

  // The key `id` starts at `start`: it is the start of every needle in its list; the rest of
  // each is compared here.
  bool operator()(uint32_t id, size_t start) const {
    const size_t len = db->literal(id).size();
    for (uint32_t k = keys->first[id]; k < keys->first[id + 1]; ++k) {
      const uint32_t n = keys->needles[k];
      const std::string& needle = (*needles)[n];
      const size_t avail = text.size() - start;
      if (needle.size() > avail) {
        // The needle runs past the end: the text may end in its beginning.
        if (partial != nullptr && start < partial->first &&
            std::memcmp(text.data() + start + len, needle.data() + len, avail - len) == 0) {
          partial->first = start;
        }
        continue;
      }
      if (needle.size() > len &&
          std::memcmp(text.data() + start + len, needle.data() + len, needle.size() - len) != 0) {
        continue;
      }
      fn(ctx, start, n);
    }
    return false;
  }
};

// Up to eight bytes of `p` as one number, the first byte lowest.
uint64_t loadKey(const char* p, size_t n) {
  uint64_t key = 0;
  std::memcpy(&key, p, std::min<size_t>(n, 8));
  return key;
}

// A short prefix with its length in the top byte, so prefixes of different lengths differ.
uint64_t shortKey(const char* p, size_t n) { return loadKey(p, n) | (uint64_t{n} << 56); }

}  // namespace

void PrefixIndex::keySet::Reserve(size_t n) {
  size_t cap = 16;
  while (cap < 2 * n) cap *= 2;
  slots_.assign(cap, 0);
}

size_t PrefixIndex::keySet::slot(uint64_t key) const {
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
}

void PrefixIndex::keySet::Insert(uint64_t key) {
  if (key == 0) {
    hasZero_ = true;
    return;
  }
  for (size_t i = slot(key);; i = (i + 1) & (slots_.size() - 1)) {
    if (slots_[i] == key) return;
    if (slots_[i] == 0) {
      slots_[i] = key;
      return;
    }
  }
}

bool PrefixIndex::keySet::Contains(uint64_t key) const {
  if (key == 0) return hasZero_;
  if (slots_.empty()) return false;
  for (size_t i = slot(key);; i = (i + 1) & (slots_.size() - 1)) {
    if (slots_[i] == key) return true;
    if (slots_[i] == 0) return false;
  }
}

PrefixIndex::PrefixIndex(const std::vector<std::string>& needles) {
  size_t shortCount = 0, longCount = 0;
  for (const std::string& n : needles) {
    shortCount += std::min<size_t>(n.size() - 1, 7);
    if (n.size() > 8) ++longCount;
  }
  firstTwo_.assign(65536 / 64, 0);
  for (const std::string& n : needles) {
    if (n.size() <= 2) continue;  // no text of two bytes or more is a proper prefix of it
    const unsigned pair = static_cast<unsigned char>(n[0]) | static_cast<unsigned char>(n[1]) << 8;
    firstTwo_[pair / 64] |= uint64_t{1} << (pair % 64);
  }
  short_.Reserve(shortCount);
  long_.Reserve(longCount);
  sorted_.reserve(longCount);
  for (const std::string& n : needles) {
    for (size_t len = 1; len < n.size() && len < 8; ++len) short_.Insert(shortKey(n.data(), len));
    if (n.size() > 8) {
      long_.Insert(loadKey(n.data(), 8));
      sorted_.push_back(n);
    }
  }
  std::sort(sorted_.begin(), sorted_.end());
}

bool PrefixIndex::lookUp(std::string_view t) const {
  if (t.size() < 8) return short_.Contains(shortKey(t.data(), t.size()));
  if (!long_.Contains(loadKey(t.data(), 8))) return false;
  if (t.size() == 8) return true;
  // Needles equal to `t` come first among those that begin with it.
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), t);
  while (it != sorted_.end() && *it == t) ++it;
  return it != sorted_.end() && it->starts_with(t);
}

namespace {

// For one text, up to this many needles are compiled before it is searched: compiling costs
// some tens of microseconds per needle. Larger sets search with the table first.
constexpr size_t kCompileAtOnce = 1024;
// An automatic set of up to this many needles (a value or two) compiles as it is built. A
// larger one compiles only once its output pays for it: in a fresh process compiling the
// needles of 100 values costs some 100 ms (most of it faulting in the compiler's memory), which
// a command that prints little would otherwise wait for before its child even starts.
constexpr size_t kCompileWhenBuilt = 64;
// For one text, below this product of its length and the needle count a plain search beats
// compiling.
constexpr size_t kCompileMinWork = size_t{1} << 22;
// For one text, bytes per needle of a large set below which the table beats compiling: the
// table costs about a nanosecond per byte more than the database.
constexpr uint64_t kTableBytesPerNeedle = 16 * 1024;
constexpr uint64_t kKeyMix = 0x9E3779B97F4A7C15ull;

}  // namespace

NeedleSet::NeedleSet(std::vector<std::string> needles, Engine engine)
    : needles_(std::move(needles)) {
  minLen_ = needles_.empty() ? 0 : SIZE_MAX;
  for (const std::string& n : needles_) {
    maxLen_ = std::max(maxLen_, n.size());
    minLen_ = std::min(minLen_, n.size());
  }
  if (minLen_ >= 2) {
    startPairs_.assign(65536 / 64, 0);
    for (const std::string& n : needles_) {
      const unsigned pair = static_cast<unsigned char>(n[0]) | static_cast<unsigned char>(n[1]) << 8;
      startPairs_[pair / 64] |= uint64_t{1} << (pair % 64);
    }
  }
  if (needles_.empty() || engine == Engine::plain) return;
  if (engine == Engine::compiled ||
      (engine == Engine::automatic && needles_.size() <= kCompileWhenBuilt)) {
    compile();
    return;
  }
  buildTable(needles_, table_);
  compileLater_ = engine == Engine::automatic;
}

void NeedleSet::tableSearched(size_t bytes) const {
  if (!compileLater_) return;
  const uint64_t after = needles_.size() * kBackgroundBytesPerNeedle;
  if (tableBytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes < after) return;
  std::call_once(startCompilerOnce_, [this] {
    // The table serves until the database is ready; should compiling fail, it goes on serving
    // with the same results.
    try {
      compiler_ = std::thread([this] {
        try {
          compile();
        } catch (...) {
        }
      });
      compileStarted_.store(true, std::memory_order_release);
    } catch (const std::system_error&) {
      // Without a thread the table goes on serving.
    }
  });
}

NeedleSet::Engine NeedleSet::ForOneText(size_t needleCount, size_t textSize) {
  if (textSize * needleCount < kCompileMinWork) return Engine::plain;
  if (needleCount > kCompileAtOnce && textSize < needleCount * kTableBytesPerNeedle) {
    return Engine::table;
  }
  return Engine::compiled;
}

namespace {

// The slot at which a table's search for `key` begins.
size_t firstSlot(uint64_t key, size_t slotMask) {
  return static_cast<size_t>((key * kKeyMix) >> 32) & slotMask;
}

}  // namespace

void NeedleSet::buildTable(const std::vector<std::string>& needles, Table& t) {
  size_t shortest = 8;
  for (const std::string& n : needles) shortest = std::min(shortest, n.size());
  t.len = shortest;
  t.mask = t.len == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * t.len)) - 1;
  std::vector<std::pair<uint64_t, uint32_t>> byKey;
  byKey.reserve(needles.size());
  for (uint32_t i = 0; i < needles.size(); ++i) {
    byKey.emplace_back(loadKey(needles[i].data(), t.len), i);
  }
  std::sort(byKey.begin(), byKey.end());
  for (size_t k = 0; k < byKey.size(); ++k) {
    if (k == 0 || byKey[k].first != byKey[k - 1].first) {
      t.keys.push_back(byKey[k].first);
      t.first.push_back(static_cast<uint32_t>(k));
    }
    t.ids.push_back(byKey[k].second);
  }
  t.first.push_back(static_cast<uint32_t>(byKey.size()));
  const size_t bits = std::bit_ceil(std::clamp<size_t>(t.keys.size() * 64, 4096, size_t{1} << 23));
  t.filterShift = 64 - static_cast<unsigned>(std::countr_zero(bits));
  t.filter.assign(bits / 64, 0);
  t.slots.assign(std::bit_ceil(2 * t.keys.size()), 0);
  const size_t slotMask = t.slots.size() - 1;
  for (uint32_t k = 0; k < t.keys.size(); ++k) {
    const size_t bit = static_cast<size_t>((t.keys[k] * kKeyMix) >> t.filterShift);
    t.filter[bit / 64] |= uint64_t{1} << (bit % 64);
    size_t slot = firstSlot(t.keys[k], slotMask);
    while (t.slots[slot] != 0) slot = (slot + 1) & slotMask;
    t.slots[slot] = k + 1;
  }
}

const NeedleSet::Table& NeedleSet::startTable() const {
  if (table_.len != 0) return table_;
  std::call_once(startTableOnce_, [this] { buildTable(needles_, startTable_); });
  return startTable_;
}

void NeedleSet::matchAtImpl(std::string_view text, size_t i, MatchFn fn, void* ctx) const {
  if (needles_.empty() || i >= text.size() || text.size() - i < minLen_) return;
  const Table& t = startTable();
  const uint64_t key = loadKey(text.data() + i, t.len);
  const size_t slotMask = t.slots.size() - 1;
  size_t slot = firstSlot(key, slotMask);
  for (; t.slots[slot] != 0 && t.keys[t.slots[slot] - 1] != key;) slot = (slot + 1) & slotMask;
  if (t.slots[slot] == 0) return;
  const uint32_t k = t.slots[slot] - 1;
  for (uint32_t j = t.first[k]; j < t.first[k + 1]; ++j) {
    if (text.substr(i).starts_with(needles_[t.ids[j]])) fn(ctx, i, t.ids[j]);
  }
}

void NeedleSet::scanTable(std::string_view text, MatchFn fn, void* ctx, Partial* partial) const {
  const Table& t = table_;
  if (partial != nullptr) partial->uncovered = std::min(text.size(), t.len - 1);
  if (text.size() < t.len) return;
  const char* p = text.data();
  const size_t n = text.size();
  // The table's parts in locals: the calls below could otherwise make them be read again at
  // every position.
  const uint64_t mask = t.mask;
  const unsigned filterShift = t.filterShift;
  const uint64_t* filter = t.filter.data();
  const uint32_t* slots = t.slots.data();
  const size_t slotMask = t.slots.size() - 1;
  const uint64_t* keys = t.keys.data();
  const size_t keyLen = t.len;
  auto candidate = [&](size_t i, uint64_t key) {
    size_t slot = firstSlot(key, slotMask);
    for (; slots[slot] != 0 && keys[slots[slot] - 1] != key;) slot = (slot + 1) & slotMask;
    if (slots[slot] == 0) return;
    const uint32_t k = slots[slot] - 1;
    for (uint32_t j = t.first[k]; j < t.first[k + 1]; ++j) {
      const std::string& needle = needles_[t.ids[j]];
      if (needle.size() > n - i) {
        // The needle runs past the end: the text may end in its beginning.
        if (partial != nullptr && i < partial->first &&
            std::memcmp(p + i + keyLen, needle.data() + keyLen, n - i - keyLen) == 0) {
          partial->first = i;
        }
      } else if (std::memcmp(p + i + keyLen, needle.data() + keyLen, needle.size() - keyLen) ==
                 0) {
        fn(ctx, i, t.ids[j]);
      }
    }
  };
  auto passes = [&](uint64_t key) {
    const size_t bit = static_cast<size_t>((key * kKeyMix) >> filterShift);
    return ((filter[bit / 64] >> (bit % 64)) & 1) != 0;
  };
  size_t i = 0;
  for (; i + 8 <= n; ++i) {
    uint64_t key;
    std::memcpy(&key, p + i, 8);
    key &= mask;
    if (passes(key)) candidate(i, key);
  }
  for (; i + keyLen <= n; ++i) {
    uint64_t key;
    if (i + 8 <= n) {
      std::memcpy(&key, p + i, 8);
      key &= mask;
    } else {
      key = loadKey(p + i, keyLen);
    }
    if (passes(key)) candidate(i, key);
  }
}

void NeedleSet::compile() const {
  std::call_once(compileOnce_, [this] {
    // The database holds only the first `kKeyLen` bytes of each needle, once for all needles
    // that start alike: compiling takes time by the bytes and the number of literals it is
    // given, and a key that long seldom matches where no needle does. A literal's start is its
    // end minus its length, so the costly start-of-match tracking is off.
    std::unordered_map<std::string_view, uint32_t> keyOf;
    std::vector<std::string> literals;
    std::vector<uint32_t> keyOfNeedle(needles_.size());
    for (uint32_t i = 0; i < needles_.size(); ++i) {
      const std::string_view key = std::string_view(needles_[i]).substr(0, kKeyLen);
      auto [it, fresh] = keyOf.try_emplace(key, static_cast<uint32_t>(literals.size()));
      if (fresh) literals.emplace_back(key);
      keyOfNeedle[i] = it->second;
    }
    Keys& keys = keys_;
    keys.first.assign(literals.size() + 1, 0);
    for (uint32_t k : keyOfNeedle) ++keys.first[k + 1];
    for (size_t k = 0; k < literals.size(); ++k) keys.first[k + 1] += keys.first[k];
    keys.needles.resize(needles_.size());
    std::vector<uint32_t> next(keys.first.begin(), keys.first.end() - 1);
    for (uint32_t i = 0; i < needles_.size(); ++i) keys.needles[next[keyOfNeedle[i]]++] = i;
    maxKeyLen_ = std::min(maxLen_, kKeyLen);
    // Without a database the table or the plain search gives the same occurrences, slower.
    db_.store(LiteralDatabase::Compile(std::move(literals)).release(), std::memory_order_release);
  });
}

const LiteralDatabase* NeedleSet::database() const {
  return db_.load(std::memory_order_acquire);
}

namespace {

// Needles are secret values and their encodings: wiped before they are freed.
void wipeNeedles(std::vector<std::string>& needles) {
  for (std::string& n : needles) base::SecureWipe(n.data(), n.capacity());
}

}  // namespace

NeedleSet::~NeedleSet() {
  if (compiler_.joinable()) compiler_.join();
  delete db_.load();
  wipeNeedles(needles_);
}

std::shared_ptr<const NeedleSet> NeedleSet::Shared(std::vector<std::string> needles) {
  static std::mutex mu;
  static std::map<base::Digest256, std::weak_ptr<const NeedleSet>> cache;
  // The set is known by its needles in order, each with its length; a long needle (a large
  // value's form) by its digest instead, so that it is not copied once more.
  constexpr size_t kHashedApart = 4096;
  size_t keySize = 0;
  for (const std::string& n : needles) {
    keySize += 21 + (n.size() > kHashedApart ? sizeof(base::Digest256) : n.size());
  }
  base::SecretString key;
  key.reserve(keySize);
  for (const std::string& n : needles) {
    key += std::to_string(n.size());
    if (n.size() > kHashedApart) {
      const base::Digest256 d = base::Sha256(n);
      key += '#';
      key.append(reinterpret_cast<const char*>(d.data()), d.size());
    } else {
      key += ':';
      key += n;
    }
  }
  const base::Digest256 digest = base::Sha256(key);
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(digest); it != cache.end()) {
      if (auto set = it->second.lock()) {
        wipeNeedles(needles);
        return set;
      }
    }
  }
  // Compiling a small set takes a while; others may use the cache meanwhile.
  auto set = std::make_shared<const NeedleSet>(std::move(needles));
  std::lock_guard lock(mu);
  std::erase_if(cache, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = cache[digest];
  if (auto other = slot.lock()) return other;
  slot = set;
  return set;
}

std::unique_ptr<Scratch> NeedleSet::NewScratch() const { return std::make_unique<Scratch>(); }

const PrefixIndex& NeedleSet::Prefixes() const {
  std::call_once(prefixesOnce_, [this] { prefixes_ = std::make_unique<PrefixIndex>(needles_); });
  return *prefixes_;
}

void NeedleSet::scanImpl(std::string_view text, Scratch& scratch, MatchFn fn, void* ctx,
                         Partial* partial) const {
  if (partial != nullptr) *partial = {text.size(), text.size()};
  if (needles_.empty() || text.empty()) return;
  const LiteralDatabase* db = database();
  if (db != nullptr) {
    matchContext sc{text, db, &keys_, &needles_, fn, ctx, partial};
    if (db->Scan(text, scratch.s_, sc) == LiteralDatabase::ScanEnd::done) {
      if (partial != nullptr) partial->uncovered = std::min(text.size(), maxKeyLen_ - 1);
      return;
    }
  } else if (table_.len != 0) {
    tableSearched(text.size());
    scanTable(text, fn, ctx, partial);
    return;
  }
  // The search below sees no prefixes; those the failed scan saw still hold.
  if (partial != nullptr) partial->uncovered = text.size();
  // Without a database (or after a failed scan) every needle is searched on its own. A failed
  // scan may have reported some occurrences already; a repeated occurrence changes nothing for
  // the callers.
  for (size_t i = 0; i < needles_.size(); ++i) {
    const std::string& n = needles_[i];
    for (size_t pos = text.find(n); pos != std::string_view::npos; pos = text.find(n, pos + 1)) {
      fn(ctx, pos, static_cast<uint32_t>(i));
    }
  }
}

}  // namespace velk::redactor::detail
