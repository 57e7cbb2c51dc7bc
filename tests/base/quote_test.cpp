/*
 * Checks the quoting of arbitrary bytes as Go-style string literals, from whole strings down to
 * the choice made for a single code point. Printable characters pass through as UTF-8, and the
 * rest become escapes whose form depends on whether the bytes decoded. The table of code points
 * pins the printable set on which that choice rests.
 */
#include "base/quote.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace velk::base {
namespace {

TEST(Quote, MatchesGoQuoting) {
  struct Case {
    std::string name, in, want;
  };
  const std::vector<Case> cases = {
      {"empty", "", R"("")"},
      {"plain", "hello world", R"("hello world")"},
      {"quote and backslash", "a\"b\\c'd", R"("a\"b\\c'd")"},
      {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      {"html is not escaped", "<a href='x'>&amp;</a>", R"("<a href='x'>&amp;</a>")"},
      {"latin and cjk kept", "h\u00e9llo \u4e16\u754c", "\"h\u00e9llo \u4e16\u754c\""},
      {"combining mark kept", "e\u0301", "\"e\u0301\""},
      {"symbols kept", "\u20ac\u00a9\u2713", "\"\u20ac\u00a9\u2713\""},
      {"emoji kept", "\U0001f600\U0001f680", "\"\U0001f600\U0001f680\""},
      {"unicode 15 kept", "\U0001fae8\U00031350", "\"\U0001fae8\U00031350\""},
      {"encoded U+FFFD kept", "\ufffd", "\"\ufffd\""},
      {"no-break space", "a\u00a0b", R"("a\u00a0b")"},
      {"soft hyphen", "\u00ad", R"("\u00ad")"},
      {"C1 controls", "\u0080\u0085\u009f", R"("\u0080\u0085\u009f")"},
      {"line separator", "\u2028\u2029", R"("\u2028\u2029")"},
      {"byte order mark", "\ufeff", R"("\ufeff")"},
      {"zero width", "\u200b\u200d\u2060", R"("\u200b\u200d\u2060")"},
      {"wide spaces", "\u2003\u3000", R"("\u2003\u3000")"},
      {"unassigned", "\u0378", R"("\u0378")"},
      {"private use", "\ue000\U000f0000", R"("\ue000\U000f0000")"},
      {"tag character", "\U000e0001", R"("\U000e0001")"},
      {"last code point", "\U0010ffff", R"("\U0010ffff")"},
      {"invalid byte", "\xff", R"("\xff")"},
      {"truncated sequence", "a\xe2\x82", R"("a\xe2\x82")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"over-long", "\xc0\xaf", R"("\xc0\xaf")"},
      {"invalid then valid", "\xc3\xc3\xa9", "\"\\xc3\u00e9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.name;
}

TEST(Quote, AppendQuoteAppends) {
  std::string out = "key=";
  AppendQuote(out, "v\n");
  EXPECT_EQ(out, R"(key="v\n")");
}

TEST(Quote, PrintableSetByCategory) {
  struct Case {
    char32_t r;
    bool want;
  };
  // Several values sit on either side of a boundary, such as 0xA0 and 0xA1 or 0xFFFD and 0xFFFE.
  // The ASCII blank is printable, but the wider spaces are not.
  const std::vector<Case> cases = {
      {' ', true},     {'~', true},     {0x7F, false},   {0xA0, false},    {0xA1, true},
      {0xAD, false},   {0xFF, true},    {0x0300, true},  {0x0378, false},  {0x061C, false},
      {0x0660, true},  {0x1680, false}, {0x2028, false}, {0x2070, true},   {0x2071, true},
      {0x3000, false}, {0xD7A3, true},  {0xE000, false}, {0xFFFD, true},   {0xFFFE, false},
      {0x1F600, true}, {0x1FAE8, true}, {0x2A6DF, true}, {0xE0001, false}, {0x10FFFF, false},
  };
  // The cast is needed because C++20 forbids writing a char32_t to a narrow stream.
  for (const auto& c : cases) EXPECT_EQ(IsPrint(c.r), c.want) << std::hex << uint32_t(c.r);
}

}  // namespace
}  // namespace velk::base
