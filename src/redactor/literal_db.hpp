// A Hyperscan block-mode database of literals: the one place where the redactor's needle sets
// and the repository scanner compile and scan with Hyperscan.
//
// The database keeps a copy of its literals (secret values and their encodings) and wipes it
// when it is freed. It is immutable once compiled and may be shared between threads; each
// thread scans with a `LiteralScratch` of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct hs_database;
struct hs_scratch;

namespace velk::redactor::detail {

// Per-thread scan space, made for the first database it scans with.
class LiteralScratch {
 public:
  LiteralScratch() = default;
  LiteralScratch(const LiteralScratch&) = delete;
  LiteralScratch& operator=(const LiteralScratch&) = delete;
  ~LiteralScratch();

 private:
  friend class LiteralDatabase;
  hs_scratch* s_ = nullptr;
};

class LiteralDatabase {
 public:
  // Compiles distinct, non-empty `literals`; a literal's id is its index. nullptr when there
  // are none or they do not compile (callers then search some other way).
  static std::unique_ptr<LiteralDatabase> Compile(std::vector<std::string> literals);

  LiteralDatabase(const LiteralDatabase&) = delete;
  LiteralDatabase& operator=(const LiteralDatabase&) = delete;
  ~LiteralDatabase();

  size_t size() const { return literals_.size(); }
  const std::string& literal(uint32_t id) const { return literals_[id]; }

  enum class ScanEnd { done, stopped, failed };

  // Calls `onMatch(id, start)` for every occurrence of every literal in `text`, overlapping
  // ones included, each once, until it returns true (`stopped`). `failed` when Hyperscan
  // could not scan: the occurrences reported until then are a part of all of them.
  template <typename F>
  ScanEnd Scan(std::string_view text, LiteralScratch& scratch, F&& onMatch) const {
    return scan(text, scratch, &onMatchThunk<std::remove_reference_t<F>>, &onMatch);
  }

 private:
  LiteralDatabase(hs_database* db, std::vector<std::string> literals);
  using MatchFn = bool (*)(void* ctx, uint32_t id, size_t start);
  template <typename F>
  static bool onMatchThunk(void* ctx, uint32_t id, size_t start) {
    return (*static_cast<F*>(ctx))(id, start);
  }
  ScanEnd scan(std::string_view text, LiteralScratch& scratch, MatchFn fn, void* ctx) const;

  hs_database* db_;
  std::vector<std::string> literals_;
  size_t maxLen_ = 0;
};

}  // namespace velk::redactor::detail
