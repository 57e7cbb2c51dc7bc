// Internal to the redactor: one multi-literal matcher over a set of distinct needles.
//
// The needles are compiled once into a Hyperscan block-mode database; a scan reports every
// occurrence of every needle, overlapping ones included. Should the database not compile, the
// set falls back to one substring search per needle, with the same results. A `NeedleSet` is
// immutable after `Build` and may be shared between threads; each thread scans with a
// `Scratch` of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

class NeedleSet {
 public:
  enum class Engine { compiled, plain };

  // `needles` must be distinct and non-empty. `Engine::plain` skips the compilation, which
  // costs more than a plain search of a short text.
  explicit NeedleSet(std::vector<std::string> needles, Engine engine = Engine::compiled);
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

  // Calls `onMatch(start, needleIndex)` for every occurrence in `text`.
  template <typename F>
  void Scan(std::string_view text, Scratch& scratch, F&& onMatch) const {
    scanImpl(text, scratch, &onMatchThunk<F>, &onMatch);
  }

 private:
  using MatchFn = void (*)(void* ctx, size_t start, uint32_t needle);
  template <typename F>
  static void onMatchThunk(void* ctx, size_t start, uint32_t needle) {
    (*static_cast<F*>(ctx))(start, needle);
  }
  void scanImpl(std::string_view text, Scratch& scratch, MatchFn fn, void* ctx) const;

  std::vector<std::string> needles_;
  size_t maxLen_ = 0;
  hs_database* db_ = nullptr;
};

}  // namespace velk::redactor::detail
