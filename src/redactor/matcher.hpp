// Internal to the redactor: one multi-literal matcher over a set of distinct needles.
//
// The needles are compiled once into a Hyperscan block-mode database; a scan reports every
// occurrence of every needle, overlapping ones included. Should the database not compile, the
// set falls back to its table or to one substring search per needle, with the same results. A `NeedleSet` is
// immutable after `Build` and may be shared between threads; each thread scans with a
// `Scratch` of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "redactor/literal_db.hpp"
#include "redactor/redactor.hpp"

namespace velk::redactor::detail {

// Per-thread scan space for one `NeedleSet`.
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

 private:
  friend class NeedleSet;
  LiteralScratch s_;
};

// Tells whether a text could still grow into an occurrence of some needle: whether it is a
// proper prefix of one. Built over the distinct needles of a `NeedleSet`.
class PrefixIndex {
 public:
  explicit PrefixIndex(const std::vector<std::string>& needles);

  // True when `t` (not empty) is a proper prefix of some needle.
  bool IsProperPrefix(std::string_view t) const {
    if (t.size() >= 2) {
      const unsigned pair = static_cast<unsigned char>(t[0]) |
                            static_cast<unsigned>(static_cast<unsigned char>(t[1])) << 8;
      if (((firstTwo_[pair / 64] >> (pair % 64)) & 1) == 0) return false;
    }
    return lookUp(t);
  }

 private:
  bool lookUp(std::string_view t) const;

  // An open-addressing set of 64-bit keys.
  class keySet {
   public:
    void Reserve(size_t n);
    void Insert(uint64_t key);
    bool Contains(uint64_t key) const;

   private:
    size_t slot(uint64_t key) const;
    std::vector<uint64_t> slots_;
    bool hasZero_ = false;
  };

  std::vector<uint64_t> firstTwo_;  // a bit per pair of bytes that starts a needle
  keySet short_;                    // prefixes of 1 to 7 bytes, with their length in the top byte
  keySet long_;                     // the first 8 bytes of needles longer than 8 bytes
  std::vector<std::string_view> sorted_;  // needles longer than 8 bytes, in byte order
};

class NeedleSet {
 public:
  // `automatic` compiles a small set at once; a large one is searched through a table of the
  // needles' first bytes, which is quick to build, and compiles on a thread of its own only
  // once the table has searched enough bytes to pay for it: a set that searches little (a
  // short command's output) never waits for a compilation, not even when it is dropped.
  // `compiled` compiles at once; `table` only builds the table; `plain` searches each needle on
  // its own.
  enum class Engine { automatic, compiled, table, plain };

  // The engine for searching one text of `textSize` bytes once: no compilation where it would
  // cost more than it saves.
  static Engine ForOneText(size_t needleCount, size_t textSize);

  // The database's literals: the needles' first bytes, each distinct start once.
  struct Keys {
    std::vector<uint32_t> first;    // per key: where its needles begin in `needles` (one more)
    std::vector<uint32_t> needles;  // the needles that start with each key, key by key
  };
  // The length of a key: the longest start of a needle that the database holds.
  static constexpr size_t kKeyLen = 16;
  // Bytes per needle that a large automatic set searches with its table before it compiles in
  // the background (compiling costs some tens of microseconds per needle, the table about a
  // nanosecond per byte more than the database): a command whose output is small next to its
  // set never starts a compilation, and one with much output soon searches at full speed.
  static constexpr uint64_t kBackgroundBytesPerNeedle = 1024;

  // `needles` must be distinct and non-empty. `Engine::plain` skips the compilation, which
  // costs more than a plain search of a short text.
  explicit NeedleSet(std::vector<std::string> needles, Engine engine = Engine::automatic);
  NeedleSet(const NeedleSet&) = delete;
  NeedleSet& operator=(const NeedleSet&) = delete;
  ~NeedleSet();

  // A set for these needles, compiled once while any holder keeps it: the two writers of one
  // run, built over the same items, share one database.
  static std::shared_ptr<const NeedleSet> Shared(std::vector<std::string> needles);

  size_t size() const { return needles_.size(); }
  // True once the set has begun compiling its database (or has it).
  bool compileStarted() const {
    return compileStarted_.load(std::memory_order_acquire) || database() != nullptr;
  }
  const std::string& needle(size_t i) const { return needles_[i]; }
  size_t maxLen() const { return maxLen_; }
  size_t minLen() const { return minLen_; }

  // Scratch space for one thread.
  std::unique_ptr<Scratch> NewScratch() const;

  // The prefix index of the needles, built on first use.
  const PrefixIndex& Prefixes() const;

  using Partial = detail::Partial;

  // Calls `onMatch(start, needleIndex)` for every occurrence in `text`; fills `partial` when
  // given.
  template <typename F>
  void Scan(std::string_view text, Scratch& scratch, F&& onMatch,
            Partial* partial = nullptr) const {
    scanImpl(text, scratch, &onMatchThunk<std::remove_reference_t<F>>, &onMatch, partial);
  }

  // False when no needle can start at `text[i]`, judged by the next two bytes alone: a quick
  // test before `MatchAt`.
  bool MayStartAt(std::string_view text, size_t i) const {
    if (text.size() - i < minLen_) return false;
    if (startPairs_.empty()) return true;
    const unsigned pair = static_cast<unsigned char>(text[i]) |
                          static_cast<unsigned>(static_cast<unsigned char>(text[i + 1])) << 8;
    return ((startPairs_[pair / 64] >> (pair % 64)) & 1) != 0;
  }

  // False when no needle holds the byte `c` anywhere.
  bool MayHold(char c) const {
    std::call_once(heldBytesOnce_, [this] {
      for (const std::string& n : needles_) {
        for (const char b : n) {
          const auto u = static_cast<unsigned char>(b);
          heldBytes_[u / 64] |= uint64_t{1} << (u % 64);
        }
      }
    });
    const auto u = static_cast<unsigned char>(c);
    return ((heldBytes_[u / 64] >> (u % 64)) & 1) != 0;
  }

  // False when no needle begins with the bytes `a` and `b`.
  bool MayBegin(char a, char b) const {
    if (startPairs_.empty()) return true;
    const unsigned pair =
        static_cast<unsigned char>(a) | static_cast<unsigned>(static_cast<unsigned char>(b)) << 8;
    return ((startPairs_[pair / 64] >> (pair % 64)) & 1) != 0;
  }

  // Calls `onMatch(i, needleIndex)` for every needle that occurs in `text` at position `i`: a
  // check of one position, without a scan.
  template <typename F>
  void MatchAt(std::string_view text, size_t i, F&& onMatch) const {
    matchAtImpl(text, i, &onMatchThunk<std::remove_reference_t<F>>, &onMatch);
  }

 private:
  using MatchFn = void (*)(void* ctx, size_t start, uint32_t needle);
  template <typename F>
  static void onMatchThunk(void* ctx, size_t start, uint32_t needle) {
    (*static_cast<F*>(ctx))(start, needle);
  }
  void scanImpl(std::string_view text, Scratch& scratch, MatchFn fn, void* ctx,
                Partial* partial) const;
  void scanTable(std::string_view text, MatchFn fn, void* ctx, Partial* partial) const;
  void matchAtImpl(std::string_view text, size_t i, MatchFn fn, void* ctx) const;
  // The database once it is compiled (nullptr before, and when it does not compile).
  const LiteralDatabase* database() const;
  void compile() const;
  // Counts `bytes` searched with the table; starts the compilation once they pay for it.
  void tableSearched(size_t bytes) const;

  // The needles grouped by their first `len` bytes (the shortest needle's length, at most 8),
  // behind a bit filter that rejects most positions of a text with one load and one test.
  struct Table {
    size_t len = 0;
    uint64_t mask = 0;
    unsigned filterShift = 64;
    std::vector<uint64_t> filter;
    std::vector<uint64_t> keys;   // distinct
    std::vector<uint32_t> first;  // per key: where its needles begin in `ids` (one more)
    std::vector<uint32_t> ids;    // needles by key
    std::vector<uint32_t> slots;  // open addressing: key index + 1, 0 when free
  };
  static void buildTable(const std::vector<std::string>& needles, Table& t);
  // The table for checks at single positions: the search table when the set has one, else one
  // built on first use.
  const Table& startTable() const;

  std::vector<std::string> needles_;
  size_t maxLen_ = 0;
  size_t minLen_ = 0;
  // A bit per pair of bytes that begins a needle; empty when a needle is a single byte.
  std::vector<uint64_t> startPairs_;
  // A bit per byte that some needle holds, built on first use.
  mutable std::once_flag heldBytesOnce_;
  mutable uint64_t heldBytes_[4] = {};
  mutable Keys keys_;  // set with the database, read once `db_` is seen set
  mutable size_t maxKeyLen_ = 0;
  Table table_;
  mutable std::once_flag startTableOnce_;
  mutable Table startTable_;
  bool compileLater_ = false;  // automatic and large: compiled once the table has paid for it
  mutable std::once_flag compileOnce_;
  mutable std::atomic<const LiteralDatabase*> db_{nullptr};
  mutable std::once_flag prefixesOnce_;
  mutable std::unique_ptr<PrefixIndex> prefixes_;
  mutable std::atomic<uint64_t> tableBytes_{0};
  mutable std::once_flag startCompilerOnce_;
  mutable std::atomic<bool> compileStarted_{false};
  // Compiles a large set while the table serves; joined before anything else is freed.
  mutable std::thread compiler_;
};

}  // namespace velk::redactor::detail
