#include "redactor/matcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velk::redactor::detail {
namespace {

using Engine = NeedleSet::Engine;

// Distinct needles of 6 to 40 bytes over a small alphabet, so that many share their first
// bytes, and a text that holds some of them, whole and cut off at its end.
struct Sample {
  std::vector<std::string> needles;
  std::string text;
};

Sample MakeSample(size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::set<std::string> seen;
  Sample s;
  while (s.needles.size() < count) {
    std::string n;
    for (size_t len = 6 + rng() % 35; n.size() < len;) n += "abcAB01-"[rng() % 8];
    if (seen.insert(n).second) s.needles.push_back(n);
  }
  while (s.text.size() < 200000) {
    if (rng() % 4 == 0) {
      s.text += s.needles[rng() % s.needles.size()];
    } else {
      s.text += "abcAB01- \n"[rng() % 10];
    }
  }
  const std::string& last = s.needles[rng() % s.needles.size()];
  s.text += last.substr(0, last.size() - 1);
  return s;
}

std::vector<std::pair<size_t, uint32_t>> Occurrences(const NeedleSet& set, std::string_view text) {
  std::vector<std::pair<size_t, uint32_t>> out;
  auto scratch = set.NewScratch();
  set.Scan(text, *scratch, [&](size_t start, uint32_t n) { out.emplace_back(start, n); });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

TEST(NeedleSet, EnginesFindTheSameOccurrences) {
  for (size_t count : {size_t{40}, size_t{3000}}) {
    const Sample s = MakeSample(count, count);
    const auto want = Occurrences(NeedleSet(s.needles, Engine::plain), s.text);
    ASSERT_FALSE(want.empty());
    for (Engine e : {Engine::automatic, Engine::compiled, Engine::table}) {
      NeedleSet set(s.needles, e);
      EXPECT_EQ(Occurrences(set, s.text), want) << count << " needles, engine " << int(e);
    }
  }
}

// A large set compiles only once its table has searched about as many bytes as compiling
// costs: a writer that sees little output never starts a compilation, so dropping it at the
// end of a short command waits for none.
TEST(NeedleSet, LargeSetCompilesOnlyAfterTheTableHasSearchedEnough) {
  const Sample s = MakeSample(3000, 9);
  NeedleSet set(s.needles, Engine::automatic);
  EXPECT_FALSE(set.compileStarted());
  const auto want = Occurrences(NeedleSet(s.needles, Engine::plain), s.text);
  EXPECT_EQ(Occurrences(set, s.text), want);
  EXPECT_FALSE(set.compileStarted());
  auto scratch = set.NewScratch();
  for (uint64_t n = 0; n <= s.needles.size() * NeedleSet::kBackgroundBytesPerNeedle;
       n += s.text.size()) {
    set.Scan(s.text, *scratch, [](size_t, uint32_t) {});
  }
  EXPECT_TRUE(set.compileStarted());
  // Whether the database is ready yet or not, the occurrences are the same.
  EXPECT_EQ(Occurrences(set, s.text), want);

  // The table engine never compiles.
  NeedleSet table(s.needles, Engine::table);
  auto own = table.NewScratch();
  for (int k = 0; k < 80; ++k) table.Scan(s.text, *own, [](size_t, uint32_t) {});
  EXPECT_FALSE(table.compileStarted());
  // A small set compiles as it is built.
  EXPECT_TRUE(NeedleSet(MakeSample(40, 1).needles, Engine::automatic).compileStarted());
}

}  // namespace
}  // namespace velk::redactor::detail
