// The escape grammar: what a terminal draws of a stream and what it takes as control.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oracle.hpp"
#include "redactor/ansi.hpp"
#include "redactor/redactor.hpp"

namespace velk::redactor {
namespace {

struct DrawnCase {
  std::string name, input, drawn;
};

std::vector<DrawnCase> DrawnCases() {
  return {
      {"colour", "a\x1b[1;31mb\x1b[mc", "abc"},
      {"private parameters and an intermediate", "a\x1b[?25lb\x1b[1 qc", "abc"},
      {"charset designation (nF)", "a\x1b(Bb\x1b[mc", "abc"},
      {"nF with SP", "a\x1b Fb", "ab"},
      {"nF with #", "a\x1b#8b", "ab"},
      {"save and restore cursor (Fp)", "a\x1b" "7b\x1b" "8c", "abc"},
      {"keypad modes (Fp)", "a\x1b=b\x1b>c", "abc"},
      {"Fe and Fs", "a\x1bMb\x1b" "cc", "abc"},
      {"8-bit CSI", "a\x9b" "1mb", "ab"},
      {"CSI as UTF-8 encoded C1", "a\xc2\x9b" "1mb", "ab"},
      {"8-bit OSC ended by BEL", "a\x9d" "0;t\x07" "b", "ab"},
      {"8-bit DCS ended by ESC backslash", "a\x90q\x1b\\b", "ab"},
      {"APC", "a\x1b_payload\x1b\\b", "ab"},
      {"PM ended by BEL", "a\x1b^pm\x07" "b", "ab"},
      {"SOS ended by UTF-8 ST", "a\x1bXsos\xc2\x9c" "b", "ab"},
      {"DCS", "a\x1bPq#0;2;0;0;0\x1b\\b", "ab"},
      {"OSC hyperlink", "a\x1b]8;;http://x/\x1b\\b", "ab"},
      {"CSI cancelled by CAN", "a\x1b[12\x18" "b", "ab"},
      {"CSI cancelled by SUB", "a\x1b[12\x1a" "b", "ab"},
      {"CSI cut by ESC", "a\x1b[12\x1b[mb", "ab"},
      {"OSC cut by ESC", "a\x1b]0;t\x1bqb", "ab"},
      {"C0 inside a sequence", "a\x1b[1\n2mb", "ab"},
      {"CAN and SUB alone", "a\x18" "b\x1a" "c", "abc"},
      {"other C1 alone", "a\x84" "b\xc2\x85" "c", "abc"},
      {"UTF-8 keeps its continuation bytes", "\xc3\xa9\xe2\x80\x9b\xe2\x82\xac", "\xc3\xa9\xe2\x80\x9b\xe2\x82\xac"},
      {"a broken character takes what fits", "a\xe2\x9b" "1mb", "a\xe2\x9b" "1mb"},
      {"a lead byte that does not fit leaves a C1 byte", "a\xe0\x9b" "1mb", "a\xe0" "b"},
      {"a byte above 0x7F ends a control sequence", "a\x1b[1\xc3\xa9" "b", "a\xc3\xa9" "b"},
      {"ESC at the end", "ab\x1b", "ab"},
      {"unterminated string counts as its introducer", "a\x1b_xyz", "a_xyz"},
  };
}

TEST(Ansi, WhatATerminalDraws) {
  for (const DrawnCase& c : DrawnCases()) {
    SCOPED_TRACE(c.name);
    detail::VisibleText vt;
    detail::stripANSI(c.input, detail::ScanEnd::final, vt);
    EXPECT_EQ(std::string(vt.text), c.drawn);
    EXPECT_EQ(oracle::OracleStripANSI(c.input).visible, c.drawn);
  }
}

// While more may come, a sequence or a character that may still turn into one is unfinished.
TEST(Ansi, UnfinishedWhileMoreMayCome) {
  for (std::string in : {"a\x1b", "a\x1b[12", "a\x1b(", "a\x9b" "1", "a\xc2", "a\xe0",
                         "a\x1b]0;t\x1b", "a\x1b_x"}) {
    detail::VisibleText vt;
    detail::stripANSI(in, detail::ScanEnd::more, vt);
    EXPECT_EQ(vt.tail, 1u) << in;
    EXPECT_EQ(std::string(vt.text), "a") << in;
  }
}

class Sink final : public Writer {
 public:
  base::Error Write(std::string_view p) override {
    all.append(p);
    return {};
  }
  std::string all;
};

// A value split by any of the sequences above is one marker, the sequence with it; written a
// byte at a time the result is the same.
TEST(Ansi, ValueSplitBySequenceBecomesOneMarker) {
  const std::string value = "AKEY_9f8e7d6c5b4a3210zyxwvu";
  const std::vector<store::Item> items = {oracle::MakeItem("k", value)};
  for (const DrawnCase& c : DrawnCases()) {
    if (c.drawn != "ab" || c.input.front() != 'a' || c.input.back() != 'b') continue;
    SCOPED_TRACE(c.name);
    const std::string seq = c.input.substr(1, c.input.size() - 2);
    const std::string text = "k=" + value.substr(0, 9) + seq + value.substr(9) + "\n";
    for (bool byByte : {false, true}) {
      Sink sink;
      StreamingWriter w = NewStreamingWriterANSIAware(sink, oracle::Views(items));
      if (byByte) {
        for (char ch : text) ASSERT_FALSE(w.Write(std::string_view(&ch, 1)));
      } else {
        ASSERT_FALSE(w.Write(text));
      }
      ASSERT_FALSE(w.Flush());
      EXPECT_EQ(sink.all, "k=[REDACTED]\n") << "byte by byte: " << byByte;
    }
  }
}

}  // namespace
}  // namespace velk::redactor
