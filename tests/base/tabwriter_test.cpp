/*
 * Feeds tab-separated text to the writer and compares the aligned result, through both a string
 * and a callback as destination. Text is held back until Flush, because a column's width is known
 * only once its last line has been seen. Dots as padding make the added cells visible in the
 * expected strings.
 */
#include "base/tabwriter.hpp"

#include <gtest/gtest.h>

namespace velk::base {
namespace {

// A tab ends a cell, so text after the last tab takes no part in the widths. A column is as wide
// as its longest cell plus padding, and at least minWidth: a and aa with padding 1 give 3. With
// tabs as padding this is rounded up to a multiple of tabWidth, so 9 + 1 becomes 16.
struct Case {
  const char* name;
  int minWidth;
  int tabWidth;
  int padding;
  char padChar;
  unsigned flags;
  std::vector<std::string> writes;  // written in this order, then Flush
  std::string want;
};

TEST(TabWriter, AlignsColumns) {
  // clang-format off
  const std::vector<Case> cases = {
      {"empty", 0, 8, 1, '.', 0, {""}, ""},
      {"no tabs", 0, 8, 1, '.', 0, {"a\nb\nc"}, "a\nb\nc"},
      {"only newlines", 0, 8, 1, '.', 0, {"\n\n\n"}, "\n\n\n"},
      {"two columns", 0, 8, 1, '.', 0, {"a\tb\tc\naa\tbbb\tc\n"}, "a..b...c\naa.bbb.c\n"},
      {"text after the last tab is not a column", 0, 8, 1, '.', 0,
       {"a\tbbbbbbbbbb\naa\tb\n"}, "a..bbbbbbbbbb\naa.b\n"},
      {"a line without cells ends the block", 0, 8, 1, '.', 0, {"a\tb\nccc\nlong\tx\n"},
       "a.b\nccc\nlong.x\n"},
      {"blocks are runs of lines with a cell in the column", 0, 8, 1, '.', 0,
       {"a\tb\tc\naaaa\tb\nx\tyyyyy\tz\n"}, "a....b.c\naaaa.b\nx....yyyyy.z\n"},
      {"widths count code points", 0, 8, 1, '.', 0, {"\xC3\xA9t\xC3\xA9\tx\nab\tx\n"},
       "\xC3\xA9t\xC3\xA9.x\nab..x\n"},
      {"empty cells", 0, 8, 1, '.', 0, {"\tb\n\tbb\n"}, ".b\n.bb\n"},
      {"minimum width", 5, 8, 0, ' ', 0, {"a\tb\nabcdefg\tc\n"}, "a      b\nabcdefgc\n"},
      {"tab padding rounds to the tab width", 0, 8, 1, '\t', 0, {"a\tb\naaaaaaaaa\tc\n"},
       "a\t\tb\naaaaaaaaa\tc\n"},
      {"right alignment", 0, 8, 1, ' ', TabWriter::kAlignRight, {"a\tb\naaa\tb\n"},
       "   ab\n aaab\n"},
      {"debug bars", 0, 8, 1, '.', TabWriter::kDebug, {"a\tb\tc\n"}, "a.|b.|c\n"},
      {"unterminated last line", 0, 8, 1, '.', 0, {"a\tb"}, "a.b"},
      {"cells split across writes", 0, 8, 1, '.', 0, {"a", "b\tc", "\nxyz\t", "w\n"},
       "ab..c\nxyz.w\n"},
      {"status block", 0, 2, 2, ' ', 0, {"name:\tvelk\nversion:\t1.0\n"},
       "name:     velk\nversion:  1.0\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::string out;
    TabWriter w(out, c.minWidth, c.tabWidth, c.padding, c.padChar, c.flags);
    for (const auto& s : c.writes) w.Write(s);
    // Also brings out a last line that has no newline.
    w.Flush();
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(TabWriter, OutputWaitsForFlushAndWriterIsReusable) {
  std::vector<std::string> pieces;
  // Each piece is copied, since the view may not outlast the callback.
  TabWriter w([&](std::string_view s) { pieces.emplace_back(s); }, 0, 8, 1, ' ');
  w.Write("key\tvalue\nlonger key\tv\n");
  EXPECT_TRUE(pieces.empty());
  w.Flush();
  std::string out;
  // Pieces are joined first, as how the output is divided among calls does not matter.
  for (const auto& p : pieces) out += p;
  EXPECT_EQ(out, "key        value\nlonger key v\n");

  pieces.clear();
  w.Write("x\ty\n");
  w.Flush();
  out.clear();
  for (const auto& p : pieces) out += p;
  // The first column was 11 wide before; now it is 2, so no width is carried past a Flush.
  EXPECT_EQ(out, "x y\n");
}

}  // namespace
}  // namespace velk::base
