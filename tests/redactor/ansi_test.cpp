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
      {"a character above 0x7F stays inside a control sequence", "a\x1b[1\xc3\xa9" "mb", "ab"},
      {"an 8-bit CSI takes in bytes above 0x7F", "a\x9b" "1\xff" "mb", "ab"},
      {"controls that draw nothing", "a\x07\x05\x0e\x0f\x0b\x0c\x7f" "b", "ab"},
      {"NUL", std::string("a\0b", 3), "ab"},
      {"a character taken back by backspace", "ax\bb", "ab"},
      {"two characters taken back", "axy\b\bbc", "abc"},
      {"a UTF-8 character taken back whole", "a\xc3\xa9\bb", "ab"},
      {"backspace after a colour change", "ax\x1b[1m\bb", "ab"},
      {"backspace with nothing before it", "\ba", "a"},
      {"backspace takes back no line break or tab", "a\n\bb\t\bc", "a\nb\tc"},
      {"tab, line feed and carriage return are drawn", "a\tb\nc\rd", "a\tb\nc\rd"},
      {"control sequence of 5000 bytes", "a\x1b[" + std::string(5000, '1') + "mb", "ab"},
      {"OSC of 5000 bytes", "a\x1b]0;" + std::string(5000, 't') + "\x07" "b", "ab"},
      {"DCS of 5000 bytes", "a\x1bP" + std::string(5000, 'q') + "\x1b\\b", "ab"},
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

// What a terminal does not draw (controls, a character taken back by backspace, a sequence however
// long) between two parts of a value leaves the value on screen whole: one marker, the bytes
// between with it, however the stream is cut into writes. The same bytes without a value pass
// unchanged.
void ExpectEveryFeed(const std::string& text, const std::vector<store::Item>& items,
                     const std::string& want, const std::vector<std::string>& names);

TEST(Ansi, ValueSplitByWhatATerminalDoesNotDrawIsOneMarker) {
  const std::string value = "AKEY_9f8e7d6c5b4a3210zyxwvu";
  const std::vector<store::Item> items = {oracle::MakeItem("k", value)};
  struct Case {
    std::string name, between;
  };
  const std::vector<Case> cases = {
      {"BEL", "\x07"},
      {"NUL", std::string(1, '\0')},
      {"ENQ", "\x05"},
      {"SO and SI", "\x0e\x0f"},
      {"VT and FF", "\x0b\x0c"},
      {"DEL", "\x7f"},
      {"a character and backspace", "#\b"},
      {"a UTF-8 character and backspace", "\xe2\x82\xac\b"},
      {"a character above 0x7F inside a control sequence", "\x1b[1\xc3\xa9m"},
      {"a control sequence of 5000 bytes", "\x1b[" + std::string(5000, '1') + "m"},
      {"an OSC of 5000 bytes", "\x1b]0;" + std::string(5000, 't') + "\x07"},
      {"a DCS of 5000 bytes", "\x1bP" + std::string(5000, 'q') + "\x1b\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "k=" + value.substr(0, 9) + c.between + value.substr(9) + "\n";
    if (c.between.size() > 100) {
      // Every cut of a long sequence costs too much: whole, a byte at a time, and cut inside it.
      EXPECT_EQ(oracle::OracleStream(text, items, true).output, "k=[REDACTED]\n");
      for (size_t piece : {text.size(), size_t{1}, size_t{7}, size_t{4096}}) {
        Sink sink;
        StreamingWriter w = NewStreamingWriterANSIAware(sink, oracle::Views(items));
        for (size_t at = 0; at < text.size(); at += piece)
          ASSERT_FALSE(w.Write(text.substr(at, piece)));
        ASSERT_FALSE(w.Flush());
        EXPECT_EQ(sink.all, "k=[REDACTED]\n") << "pieces of " << piece;
      }
      continue;
    }
    ExpectEveryFeed(text, items, "k=[REDACTED]\n", {"k"});
  }
}

TEST(Ansi, TextWithBytesATerminalDoesNotDrawAndNoValuePassesUnchanged) {
  const std::string value = "AKEY_9f8e7d6c5b4a3210zyxwvu";
  const std::vector<store::Item> items = {oracle::MakeItem("k", value)};
  const std::vector<std::string> texts = {
      "beep\x07 done\n",
      std::string("nul\0enq\x05so\x0esi\x0f del\x7f\n", 20),
      "progress 10%\b\b\b20%\r\n",
      "spinner |\b/\b-\b\\\b \n",
      // A value's byte taken back: neither the screen nor the bytes hold the value.
      "k=" + value.substr(0, 9) + "\b" + value.substr(9) + "\n",
      "k=" + value.substr(0, 9) + "\x07X" + value.substr(9) + "\n",
      "\x1b[" + std::string(5000, '1') + "mlong\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_EQ(oracle::OracleStream(text, items, true).output, text);
    for (size_t piece : {text.size(), size_t{1}}) {
      Sink sink;
      StreamingWriter w = NewStreamingWriterANSIAware(sink, oracle::Views(items));
      for (size_t at = 0; at < text.size(); at += piece)
        ASSERT_FALSE(w.Write(text.substr(at, piece)));
      ASSERT_FALSE(w.Flush());
      EXPECT_EQ(sink.all, text) << "pieces of " << piece;
      EXPECT_FALSE(w.Stats().Redacted);
    }
  }
}

// `text` redacted against `items` by an ANSI-aware writer comes out as `want` (and as the
// oracle has it), with each item's name listed, whether it is given in one write and a flush,
// a byte per write, or in two writes cut at every position.
void ExpectEveryFeed(const std::string& text, const std::vector<store::Item>& items,
                     const std::string& want, const std::vector<std::string>& names) {
  EXPECT_EQ(oracle::OracleStream(text, items, true).output, want);
  std::vector<std::vector<std::string>> feeds = {{text}, {}};
  for (char ch : text) feeds[1].emplace_back(1, ch);
  for (size_t cut = 1; cut < text.size(); ++cut) {
    feeds.push_back({text.substr(0, cut), text.substr(cut)});
  }
  for (size_t f = 0; f < feeds.size(); ++f) {
    Sink sink;
    StreamingWriter w = NewStreamingWriterANSIAware(sink, oracle::Views(items));
    for (const std::string& p : feeds[f]) ASSERT_FALSE(w.Write(p));
    ASSERT_FALSE(w.Flush());
    EXPECT_EQ(sink.all, want) << "feed " << f;
    EXPECT_EQ(w.Stats().MatchedItems, names) << "feed " << f;
  }
}

// A value whose first part lies in a control string's payload, or right after a C1 control or
// an ESC "[" that would take its first bytes, and whose rest follows another sequence: a
// terminal draws only the rest, but whoever reads the bytes gets the value whole. It is one
// marker, however the stream is cut into writes, and in one write with a flush (as the redact
// command and tool give it).
struct ReaderCase {
  std::string name, before, between, after, want;
};

TEST(Ansi, ValueBegunInAStringOrAfterAC1ControlIsOneMarker) {
  const std::string value = "sk-live-ABCDEF123456";
  const std::string head = value.substr(0, 11), rest = value.substr(11);
  const std::string colour = "\x1b[1m";
  const std::vector<ReaderCase> cases = {
      {"SOS", "sos:\x1bX", colour, "\n", "sos:\x1bX[REDACTED]\n"},
      {"DCS", "\x1bPq", colour, "\n", "\x1bPq[REDACTED]\n"},
      {"PM", "\x1b^", colour, "\n", "\x1b^[REDACTED]\n"},
      {"APC", "\x1b_", colour, "\n", "\x1b_[REDACTED]\n"},
      {"OSC cut by the colour", "\x1b]0;", colour, "\x07", "\x1b]0;[REDACTED]\x07"},
      {"OSC ended by BEL", "\x1b]0;", "\x07" + colour, "\n", "\x1b]0;[REDACTED]\n"},
      {"OSC ended by ESC backslash", "\x1b]0;", "\x1b\\" + colour, "\n", "\x1b]0;[REDACTED]\n"},
      {"OSC ended by UTF-8 ST", "\x1b]0;", "\xc2\x9c" + colour, "\n", "\x1b]0;[REDACTED]\n"},
      {"string cancelled by CAN", "\x1bX", "\x18", "\n", "\x1bX[REDACTED]\n"},
      {"two strings", "\x1bX", "\x1b\\\x1bX", "\x1b\\", "\x1bX[REDACTED]\x1b\\"},
      {"8-bit DCS", "dcs:\x90", colour, "\n", "dcs:\x90[REDACTED]\n"},
      {"8-bit SOS", "\x98", colour, "\n", "\x98[REDACTED]\n"},
      {"8-bit OSC", "\x9d", colour, "\x07", "\x9d[REDACTED]\x07"},
      {"8-bit PM", "\x9e", colour, "\n", "\x9e[REDACTED]\n"},
      {"8-bit APC", "\x9f", colour, "\n", "\x9f[REDACTED]\n"},
      {"8-bit CSI", "csi8:\x9b", colour, "\n", "csi8:\x9b[REDACTED]\n"},
      {"UTF-8 DCS", "\xc2\x90", colour, "\n", "\xc2\x90[REDACTED]\n"},
      {"UTF-8 OSC", "osc:\xc2\x9d", colour, "\n", "osc:\xc2\x9d[REDACTED]\n"},
      {"UTF-8 CSI", "\xc2\x9b", colour, "\n", "\xc2\x9b[REDACTED]\n"},
      // An ESC that a terminal reads with the value's first byte (Fs, nF): a reader takes
      // the ESC alone.
      {"ESC and a lower-case final", "fs:\x1b", colour, "\n", "fs:\x1b[REDACTED]\n"},
      {"ESC and an intermediate", "\x1b(", colour, "\n", "\x1b([REDACTED]\n"},
      // ESC "[" and the value's first byte: a terminal reads `ESC [ s`, a reader "ESC [" and
      // the value.
      {"ESC [ and the first byte as its final", "csi:\x1b[", colour, "\n", "csi:\x1b[[REDACTED]\n"},
      {"ESC [ and the first byte, then a colour with parameters", "\x1b[", "\x1b[0;31m", "\x1b[m\n",
       "\x1b[[REDACTED]\x1b[m\n"},
      {"ESC [ and the first byte of the rest", "k=", "\x1b[", "\n", "k=[REDACTED]\n"},
      // A C1 CSI inside a 7-bit string's payload: one who reads the payload as 8-bit text
      // takes it out, as a terminal does outside a string.
      {"C1 CSI in an SOS", "\x1bX",
       "\x9b"
       "1m",
       "\x1b\\", "\x1bX[REDACTED]\x1b\\"},
      {"UTF-8 CSI in an OSC", "\x1b]0;",
       "\xc2\x9b"
       "0;31m",
       "\x07", "\x1b]0;[REDACTED]\x07"},
      {"C1 CSI and the first byte in a PM", "\x1b^\x9b",
       "\x9b"
       "1m",
       "\x1b\\", "\x1b^\x9b[REDACTED]\x1b\\"},
      // A control sequence with parameters whose final byte is the value's first: a terminal
      // reads `ESC [ 1 s`, a reader "ESC [ 1" and the value.
      {"ESC [ with a parameter and the first byte as its final", "csi:\x1b[1", colour, "\n",
       "csi:\x1b[1[REDACTED]\n"},
      {"ESC [ with parameters, the rest after a line erasure", "\x1b[0;31", "\x1b[K", "\x1b[m\n",
       "\x1b[0;31[REDACTED]\x1b[m\n"},
      {"ESC [ with private parameters and an intermediate", "\x1b[?25 ", colour, "\n",
       "\x1b[?25 [REDACTED]\n"},
      {"ESC [ with a parameter, the rest after an OSC", "\x1b[1", "\x1b]0;t\x07", "\n",
       "\x1b[1[REDACTED]\n"},
      {"C1 CSI with a parameter in an SOS",
       "\x1bX\x9b"
       "1",
       colour, "\n",
       "\x1bX\x9b"
       "1[REDACTED]\n"},
      // A C1 CSI inside a C1 control string: one who reads the payload as 8-bit text takes it
      // out, as in a 7-bit string.
      {"C1 CSI in an 8-bit SOS", "\x98",
       "\x9b"
       "1m",
       "\x1b\\", "\x98[REDACTED]\x1b\\"},
      {"UTF-8 CSI in an 8-bit OSC",
       "\x9d"
       "0;",
       "\xc2\x9b"
       "0;31m",
       "\x07",
       "\x9d"
       "0;[REDACTED]\x07"},
      {"C1 CSI in a UTF-8 DCS", "\xc2\x90",
       "\x9b"
       "1m",
       "\xc2\x9c", "\xc2\x90[REDACTED]\xc2\x9c"},
      {"two C1 CSIs in an 8-bit PM", "\x9e",
       "\x9b"
       "1m\x9b"
       "0m",
       "\x07", "\x9e[REDACTED]\x07"},
      {"C1 CSI with a parameter and the first byte in an 8-bit APC",
       "\x9f\x9b"
       "1",
       "\x9b"
       "1m",
       "\x07",
       "\x9f\x9b"
       "1[REDACTED]\x07"},
      // Found before, in the bytes as they came.
      {"whole value in an OSC", "\x1b]0;", "", "\x07", "\x1b]0;[REDACTED]\x07"},
      {"whole value in a DCS", "\x1bP", "", "\x1b\\", "\x1bP[REDACTED]\x1b\\"},
  };
  const std::vector<store::Item> items = {oracle::MakeItem("k", value)};
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectEveryFeed(c.before + head + c.between + rest + c.after, items, c.want, {"k"});
  }
}

// An EM inside a control string whose payload holds a C1 CSI: the text around it is read once,
// whole (the payload's reading used to run on past the EM and take bytes twice, overrunning
// the reader's view).
TEST(Ansi, AnEMInAStringWithAC1CSIIsReadOnce) {
  const std::vector<store::Item> items = {oracle::MakeItem("k", "sk-live-ABCDEF123456")};
  for (const std::string text : {"\x98"
                                 "a\x9b"
                                 "1m\x19"
                                 "b\x9b"
                                 "2mc\x1b\\\n",
                                 "\x1bX\x9b"
                                 "1m\x19\x9b"
                                 "2m\x19z\x07tail\n",
                                 "\xc2\x90\x9b"
                                 "1\x19"
                                 "m\xc2\x9c\n"}) {
    for (bool byByte : {false, true}) {
      Sink sink;
      StreamingWriter w = NewStreamingWriterANSIAware(sink, oracle::Views(items));
      if (byByte) {
        for (char ch : text) ASSERT_FALSE(w.Write(std::string(1, ch)));
      } else {
        ASSERT_FALSE(w.Write(text));
      }
      ASSERT_FALSE(w.Flush());
      EXPECT_EQ(sink.all, text) << "byte by byte: " << byByte;
    }
  }
}

// The value's base64 or hex broken across lines, begun inside a control string (or eaten into
// by an ESC "[") and ended in text: a reader of the bytes gets the encoded value whole.
TEST(Ansi, WrappedEncodingBegunInAStringIsOneMarker) {
  const std::string b64 = "c2stbGl2ZS1BQkNERUYxMjM0NTY=";
  const std::string hex = "736b2d6c6976652d414243444546313233343536";
  struct Case {
    std::string name, text, want;
  };
  const std::vector<Case> cases = {
      {"base64 from an OSC title", "\x1b]0;" + b64.substr(0, 12) + "\x07\n" + b64.substr(12) + "\n",
       "\x1b]0;[REDACTED_B64]\n"},
      {"hex in an SOS, CR LF", "\x1bX" + hex.substr(0, 20) + "\r\n" + hex.substr(20) + "\x1b\\",
       "\x1bX[REDACTED_HEX]\x1b\\"},
      {"base64 whose first byte ESC [ takes",
       "\x1b[" + b64.substr(0, 10) + "\n" + b64.substr(10) + "\n", "\x1b[[REDACTED_B64]\n"},
      // The first bytes taken in by a control sequence with parameters: a reader takes its
      // parameters and final byte for the beginning of the text after it.
      {"base64 whose first byte is the final byte of ESC [ 1",
       "\x1b[1" + b64.substr(0, 10) + "\n" + b64.substr(10) + "\n", "\x1b[1[REDACTED_B64]\n"},
      {"base64 broken right after the final byte of ESC [ 1",
       "\x1b[1" + b64.substr(0, 1) + "\n" + b64.substr(1) + "\n", "\x1b[1[REDACTED_B64]\n"},
      {"hex whose first bytes are the parameters and final byte of ESC [, CR LF",
       "\x1b[" + hex.substr(0, 20) + "\r\n" + hex.substr(20) + "\n", "\x1b[[REDACTED_HEX]\n"},
  };
  const std::vector<store::Item> items = {oracle::MakeItem("k", "sk-live-ABCDEF123456")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectEveryFeed(c.text, items, c.want, {"k"});
  }
}

// A value whose first bytes a sequence other than a control string takes in, the rest after a
// colour change: the parameters of a control sequence, or the byte after an ESC.
TEST(Ansi, ValueWhoseFirstBytesASequenceTakesInIsOneMarker) {
  struct Case {
    std::string name, value, text, want;
  };
  const std::string colour = "\x1b[1m";
  const std::vector<Case> cases = {
      {"parameters and the final byte", "1;2Hk-live-ABCDEF",
       "\x1b[1;2Hk-live" + colour + "-ABCDEF\n", "\x1b[[REDACTED]\n"},
      {"parameters only, cut by a colour", "1234567-abcdef", "\x1b[1234567" + colour + "-abcdef\n",
       "\x1b[[REDACTED]\n"},
      {"an ESC and an upper-case byte", "Mk-live-ABCDEF", "\x1bMk-live" + colour + "-ABCDEF\n",
       "\x1b[REDACTED]\n"},
      {"a value of six bytes, text after it", "1;2Hab", "\x1b[1;2Ha" + colour + "b and more\n",
       "\x1b[[REDACTED] and more\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectEveryFeed(c.text, {oracle::MakeItem("k", c.value)}, c.want, {"k"});
  }
}

// Text after a control sequence whose final byte is not the first byte of a value (`ESC [ 1 m`
// before "k-live-...") counts as it always has, also where a further sequence splits the rest.
TEST(Ansi, TextAfterASequenceWhoseFinalBeginsNoValueCountsAsBefore) {
  const std::string value = "sk-live-ABCDEF123456";
  const std::vector<store::Item> items = {oracle::MakeItem("k", value)};
  for (const std::string& text :
       {"\x1b[1m" + value.substr(1, 10) + "\x1bM" + value.substr(11) + "\n",
        "\x1b[?25;1l" + value.substr(1, 10) + "\x18" + value.substr(11) + "\n",
        "\x1b[1t" + value.substr(2, 9) + "\x1b[m" + value.substr(11) + "\n",
        "\x98\x9b"
        "1m" +
            value.substr(1, 10) +
            "\x9b"
            "0m" +
            value.substr(11) + "\x07\n"}) {
    SCOPED_TRACE(text);
    ExpectEveryFeed(text, items, text, {});
  }
}

}  // namespace
}  // namespace velk::redactor
