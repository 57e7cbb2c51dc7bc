/*
 * Runs the UTF-8 helpers over tables of input and expected output, from decoding single code
 * points up to trimming, case mapping, splitting and padding. Much of it rests on one decoding
 * rule: a byte that does not begin a well-formed sequence is consumed alone and stands for one
 * U+FFFD. The later tables repeat that rule for counting, sanitizing, folding and padding, so a
 * change in the decoder shows up in several tests. Inputs are often not valid UTF-8, which is why
 * failures print them through PrintToString.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace velk::base {
namespace {

// The size tells the error cases apart: 0 means there was no input, 1 means one bad byte was
// consumed, and 3 with rune 0xFFFD is a genuine encoded U+FFFD. A truncated "\xe2\x82" also
// consumes one byte, so a caller that loops moves on to "\x82" and still makes progress.
TEST(Text, DecodeRune_FollowsUtf8Rules) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  const std::vector<Case> cases = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},          // an encoded U+FFFD is valid
      {"\x80", kRuneError, 1},              // stray continuation byte
      {"\xc0\x80", kRuneError, 1},          // over-long NUL
      {"\xe0\x80\xaf", kRuneError, 1},      // over-long '/'
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate U+D800
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xe2\x82", kRuneError, 1},          // truncated
      {"\xe2\x28\xa1", kRuneError, 1},      // bad second byte
      {"\xff", kRuneError, 1},
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
  }
}

// Decoding backwards must agree with the forward rule. In "\xe2\x82\xac\x80" the final byte does
// not belong to the complete three-byte sequence before it, so the answer is an error of size 1
// and not 0x20AC.
TEST(Text, DecodeLastRune_FindsTheLastSequence) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  const std::vector<Case> cases = {
      {"", kRuneError, 0},          {"ab", 'b', 1},
      {"a\xe2\x82\xac", 0x20AC, 3}, {"a\x80", kRuneError, 1},
      {"\xe2\x82", kRuneError, 1},  {"\xe2\x82\xac\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeLastRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
  }
}

TEST(Text, AppendRune_RoundTripsEveryScalarValue) {
  std::string buf;
  for (char32_t r = 0; r <= kMaxRune; ++r) {
    // Surrogates have no UTF-8 encoding, so they cannot round trip; two of them are tried below as
    // bad input.
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    // AppendRune adds to what the buffer holds. Without the clear, DecodeRune would keep reading
    // the first rune, and the size check would compare against the whole buffer.
    buf.clear();
    AppendRune(buf, r);
    DecodedRune d = DecodeRune(buf);
    // An ASSERT ends the test at the first mismatch, where an EXPECT could report a failure for
    // each remaining code point.
    ASSERT_EQ(d.rune, r);
    ASSERT_EQ(d.size, buf.size());
  }
  // The two ends of the surrogate range and the first value past U+10FFFF are written as an
  // encoded U+FFFD, so the buffer stays valid UTF-8.
  for (char32_t bad : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    buf.clear();
    AppendRune(buf, bad);
    EXPECT_EQ(buf, "\xef\xbf\xbd");
  }
}

TEST(Text, TrimSpace_UsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  // Trimming goes by decoded code points. In the last row the final three bytes form U+2028 and
  // are removed, while the stray "\xe2" before them is not white space and stays.
  const std::vector<Case> cases = {
      {"", ""},
      {"  \t\n\v\f\r", ""},
      {" hello ", "hello"},
      {"\u00a0\u3000x y\u2028\u2029\u205f\u202f", "x y"},
      {"\u0085\u1680\u2000\u200ax\u2009", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not White_Space
      {"\ufeffx", "\ufeffx"},
      {" \x85 ", "\x85"},          // a lone byte 0x85 is not U+0085
      {" \xe2\x80 ", "\xe2\x80"},  // truncated U+2028 stays
      {"\xe2\xe2\x80\xa8", "\xe2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << testing::PrintToString(c.in);
    // The view form trims alike and points into its input rather than at a copy.
    const std::string_view view = TrimSpaceView(c.in);
    EXPECT_EQ(view, c.want) << testing::PrintToString(c.in);
    // The bounds hold for inputs made up entirely of white space too: the empty view must still
    // point into the input, not at some other empty string.
    EXPECT_TRUE(view.data() >= c.in.data() &&
                view.data() + view.size() <= c.in.data() + c.in.size())
        << testing::PrintToString(c.in);
  }
}

// Each code point maps to one code point, though the byte length may change: the Kelvin sign takes
// three bytes and becomes the one-byte "k". Bytes that do not decode are copied unchanged and not
// replaced by U+FFFD.
TEST(Text, ToLower_SimpleMappingKeepsInvalidBytes) {
  struct Case {
    std::string in, want;
  };
  // The literal with "\xff" is split before "A" because a hex escape takes in each hex digit that
  // follows it, and A is one.
  const std::vector<Case> cases = {
      {"Hello, WORLD 123", "hello, world 123"},
      {"\u00c0\u00c9\u00ce\u00d6\u00de\u00d7", "\u00e0\u00e9\u00ee\u00f6\u00fe\u00d7"},
      {"\u0100\u0178\u01c4\u01c5", "\u0101\u00ff\u01c6\u01c6"},
      {"\u0391\u0392\u03a3\u0386", "\u03b1\u03b2\u03c3\u03ac"},
      {"\u041f\u0420\u0418\u0412\u0415\u0422 \u0401",
       "\u043f\u0440\u0438\u0432\u0435\u0442 \u0451"},
      {"\u0531\u0556", "\u0561\u0586"},  // Armenian
      {"\u10a0\u1c90", "\u2d00\u10d0"},  // Georgian
      {"\u0130", "i"},                   // simple mapping, no combining dot
      {"\u1e9e", "\u00df"},
      {"\u212a\u2126", "k\u03c9"},       // Kelvin and Ohm signs
      {"\u216b\u24b6", "\u217b\u24d0"},  // Roman numeral, circled letter
      {"\uff21", "\uff41"},              // full-width
      {"\u13a0", "\uab70"},              // Cherokee
      {"\U00010400", "\U00010428"},      // Deseret
      {"\xff"
       "A\xc3",
       "\xff"
       "a\xc3"},
      {"\u00df\u03c2", "\u00df\u03c2"},  // already lower
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << testing::PrintToString(c.in);
}

// Folding is wider than comparing the ToLower results. ToLower leaves the final sigma U+03C2 as it
// is, yet here it equals both U+03C3 and U+03A3.
TEST(Text, EqualFold_UsesSimpleFolding) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"Go", "GO", true},         {"", "", true},
      {"abc", "abcd", false},     {"\u03c3", "\u03c2", true},  // sigma and final sigma
      {"\u03a3", "\u03c2", true}, {"K", "\u212a", true},       // Kelvin sign
      {"s", "\u017f", true},                                   // long s
      {"\u00b5", "\u039c", true},                              // micro sign and capital mu
      {"\u00df", "\u1e9e", true}, {"\u00df", "ss", false},     // no full folding
      {"i", "\u0130", false},     {"\u01c4", "\u01c5", true},
      {"\u13a0", "\uab70", true}, {"\u0412\u0435\u041b\u043a", "\u0432\u0415\u043b\u041a", true},
      {"\xff", "\xfe", true},  // both read as U+FFFD
      {"a", "b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want)
        << testing::PrintToString(c.a) << " vs " << testing::PrintToString(c.b);
    // The result must not depend on which side holds the unusual form, so each pair is also tried
    // in reverse.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
}

// The three functions have to agree: each undecodable byte adds one to the count, makes the text
// invalid and becomes one U+FFFD. "a\xffz" thus has 3 runes and grows from 3 bytes to 5. An
// encoded U+FFFD in the input is valid, so validity cannot be judged by the rune alone.
TEST(Text, RuneCountAndValidity) {
  struct Case {
    std::string in;
    size_t runes;
    bool valid;
    std::string sanitized;
  };
  const std::vector<Case> cases = {
      {"", 0, true, ""},
      {"abc", 3, true, "abc"},
      {"h\u00e9llo \u4e16\u754c", 8, true, "h\u00e9llo \u4e16\u754c"},
      {"\U0001f600", 1, true, "\U0001f600"},
      {"\ufffd", 1, true, "\ufffd"},
      {"a\xffz", 3, false, "a\ufffdz"},
      {"\xe2\x82", 2, false, "\ufffd\ufffd"},            // one replacement per byte
      {"\xed\xa0\x80", 3, false, "\ufffd\ufffd\ufffd"},  // surrogate
      {"\xc0\xaf", 2, false, "\ufffd\ufffd"},            // over-long
      {"\xf4\x90\x80\x80", 4, false, "\ufffd\ufffd\ufffd\ufffd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuneCount(c.in), c.runes) << testing::PrintToString(c.in);
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << testing::PrintToString(c.in);
    EXPECT_EQ(ToValidUTF8(c.in), c.sanitized) << testing::PrintToString(c.in);
  }
}

// A non-empty separator found n times gives n + 1 pieces, so "a,," gives three and an empty string
// gives one empty piece. An empty separator cuts after each code point or bad byte, and then an
// empty string gives no pieces.
TEST(Text, Split_BehavesLikeGo) {
  using V = std::vector<std::string>;
  struct Case {
    std::string s, sep;
    V want;
  };
  const std::vector<Case> cases = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"", ",", {""}},
      {"a,,", ",", {"a", "", ""}},
      {"abc", "abc", {"", ""}},
      {"a::b", "::", {"a", "b"}},
      {"", "", {}},
      {"h\u00e9\xff", "", {"h", "\u00e9", "\xff"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.s, c.sep), c.want) << c.s << " / " << c.sep;
}

// Unlike Split, a run of white space counts as one separator and the ends yield nothing, so no
// empty fields appear and blank input gives an empty list.
TEST(Text, Fields_SplitsOnUnicodeSpace) {
  using V = std::vector<std::string>;
  struct Case {
    std::string s;
    V want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\n ", {}},
      {"  a b\u3000c\n", {"a", "b", "c"}},
      {"a\u00a0b\u2003c", {"a", "b", "c"}},
      {"a\u200bb", {"a\u200bb"}},
      {"\xff x", {"\xff", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Fields(c.s), c.want) << testing::PrintToString(c.s);
}

TEST(Text, PrefixSuffixJoinPad) {
  EXPECT_TRUE(HasPrefix("velk run", "velk"));
  EXPECT_TRUE(HasPrefix("x", ""));
  EXPECT_FALSE(HasPrefix("ve", "velk"));
  EXPECT_TRUE(HasSuffix("file.json", ".json"));
  EXPECT_FALSE(HasSuffix("json", ".json"));

  // The separator goes between elements only, and an empty element still counts: {"a", "", "b"}
  // keeps both separators.
  EXPECT_EQ(Join(std::vector<std::string>{}, ","), "");
  EXPECT_EQ(Join(std::vector<std::string>{"a"}, ","), "a");
  EXPECT_EQ(Join(std::vector<std::string>{"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(Join(std::vector<std::string_view>{"x", "y"}, "/"), "x/y");

  // The width is a minimum, so longer text comes back uncut. A bad byte counts as one code point,
  // so "\xff" at width 2 gets one space.
  struct Case {
    std::string in;
    size_t width;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ab", 5, "ab   "},
      {"h\u00e9\u00e9", 5, "h\u00e9\u00e9  "},  // counted in code points, not bytes
      {"\u4e16", 3, "\u4e16  "},
      {"abcdef", 3, "abcdef"},
      {"", 2, "  "},
      {"\xff", 2, "\xff "},
  };
  for (const auto& c : cases) EXPECT_EQ(PadRight(c.in, c.width), c.want);
}

}  // namespace
}  // namespace velk::base
