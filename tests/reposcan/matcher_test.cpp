#include <gtest/gtest.h>

#include <random>

#include "reposcan/internal.hpp"
#include "scan_support.hpp"

namespace velk::reposcan {
namespace {

// The compiled matcher against the needle-by-needle search, on random texts that hold some
// forms of some values, values that share prefixes, and two items with one value.
TEST(ItemMatcher, AgreesWithTheNeedleByNeedleSearch) {
  std::mt19937 rng(20240611);
  const std::string alphabet = "abcdefXYZ0123456789-_/+=%&#;";
  auto randomText = [&](size_t n) {
    std::string s(n, ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  std::vector<store::Item> items;
  for (int i = 0; i < 40; ++i) {
    items.push_back(MakeItem("ITEM" + std::to_string(i), randomText(6 + rng() % 20)));
  }
  items.push_back(MakeItem("PREFIX", items[3].Value->substr(0, 6) + "tail!"));
  items.push_back(MakeItem("TWIN", *items[5].Value));

  compiledItems compiled = compileItems(items);
  ASSERT_EQ(compiled.items.size(), items.size());
  std::vector<std::vector<std::string>> needles;
  for (const compiledItem& c : compiled.items) needles.push_back(c.needles);
  const matchPlan fast(std::move(compiled.items), ByteIndex);
  std::vector<compiledItem> again;
  for (size_t i = 0; i < items.size(); ++i) again.emplace_back(items[i].Name, needles[i]);
  const matchPlan slow(std::move(again),
                       [](std::string_view h, std::string_view n) { return ByteIndex(h, n); });

  auto scratch = fast.NewScratch();
  std::vector<uint32_t> got, want;
  for (int round = 0; round < 300; ++round) {
    std::string text = randomText(rng() % 5000);
    for (int k = rng() % 4; k > 0; --k) {
      const auto& forms = needles[rng() % needles.size()];
      const std::string& form = forms[rng() % forms.size()];
      text.insert(rng() % (text.size() + 1), form);
    }
    fast.Hits(text, scratch.get(), got);
    slow.Hits(text, nullptr, want);
    ASSERT_EQ(got, want) << "round " << round;
  }

  // Both twins hit together; an empty text hits nothing.
  fast.Hits("x" + *items[5].Value + "x", scratch.get(), got);
  EXPECT_EQ(got, (std::vector<uint32_t>{5, 41}));
  fast.Hits("", scratch.get(), got);
  EXPECT_TRUE(got.empty());
}

TEST(ItemMatcher, OnlyTheByteExactSearchIsReplacedByTheCompiledMatcher) {
  EXPECT_TRUE(isByteIndex({}));
  EXPECT_TRUE(isByteIndex(ByteIndex));
  EXPECT_FALSE(
      isByteIndex([](std::string_view, std::string_view) -> std::ptrdiff_t { return -1; }));
  EXPECT_EQ(ByteIndex("abcabc", "ca"), 2);
  EXPECT_EQ(ByteIndex("abc", "x"), -1);
  EXPECT_EQ(ByteIndex("abc", ""), 0);
}

}  // namespace
}  // namespace velk::reposcan
