// Internal to the redactor: one multi-literal matcher over a set of distinct needles.
//
// The needles are compiled once into a Hyperscan block-mode database; a scan reports every
// occurrence of every needle, overlapping ones included. Should the database not compile, the
// set falls back to one substring search per needle, with the same results. A `NeedleSet` is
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

#include "redactor/redactor.hpp"

struct hs_database;
struct hs_scratch;

namespace velk::redactor::detail {

// Compiles distinct, non-empty needles into a block-mode Hyperscan literal database in which a
// needle's id is its index, every needle with `flags`; nullptr when there are none or they do
// not compile (callers then search each needle on its own). The repository scanner uses it too.
hs_database* CompileLiterals(const std::vector<std::string>& needles, unsigned flags);

// Per-thread scan space for one `NeedleSet`.
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch();

 private:
  friend class NeedleSet;
  hs_scratch* s_ = nullptr;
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
  // `automatic` compiles a small set at once; a large one compiles on a thread of its own and
  // is searched meanwhile through a table of the needles' first bytes, which is quick to build.
  // `compiled` compiles at once; `table` only builds the table; `plain` searches each needle on
  // its own.
  enum class Engine { automatic, compiled, table, plain };

  // The engine for searching one text of `textSize` bytes once: no compilation where it would
  // cost more than it saves.
  static Engine ForOneText(size_t needleCount, size_t textSize);

  // The database's literals: the needles' first bytes, each distinct start once.
  struct Keys {
    std::vector<uint32_t> len;      // per key: its length
    std::vector<uint32_t> first;    // per key: where its needles begin in `needles` (one more)
    std::vector<uint32_t> needles;  // the needles that start with each key, key by key
  };
  // The length of a key: the longest start of a needle that the database holds.
  static constexpr size_t kKeyLen = 16;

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
  const std::string& needle(size_t i) const { return needles_[i]; }
  size_t maxLen() const { return maxLen_; }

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

 private:
  using MatchFn = void (*)(void* ctx, size_t start, uint32_t needle);
  template <typename F>
  static void onMatchThunk(void* ctx, size_t start, uint32_t needle) {
    (*static_cast<F*>(ctx))(start, needle);
  }
  void scanImpl(std::string_view text, Scratch& scratch, MatchFn fn, void* ctx,
                Partial* partial) const;
  void scanTable(std::string_view text, MatchFn fn, void* ctx, Partial* partial) const;
  // The database once it is compiled (nullptr before, and when it does not compile).
  hs_database* database() const;
  void compile() const;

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
  void buildTable();
  size_t tableSlot(uint64_t key) const;

  std::vector<std::string> needles_;
  size_t maxLen_ = 0;
  mutable Keys keys_;  // set with the database, read once `db_` is seen set
  mutable size_t maxKeyLen_ = 0;
  Table table_;
  mutable std::once_flag compileOnce_;
  mutable std::atomic<hs_database*> db_{nullptr};
  mutable std::once_flag prefixesOnce_;
  mutable std::unique_ptr<PrefixIndex> prefixes_;
  // Compiles a large set while the table serves; joined before anything else is freed.
  std::thread compiler_;
};

}  // namespace velk::redactor::detail
