#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "oracle.hpp"
#include "random_text.hpp"
#include "redactor/matcher.hpp"
#include "redactor/redactor.hpp"

namespace velk::redactor {
namespace {

using oracle::MakeItem;
using oracle::Views;

// Records every write it gets; can be told to fail.
class Recorder final : public Writer {
 public:
  base::Error Write(std::string_view p) override {
    if (fail) return base::Error::New("disk full");
    writes.emplace_back(p);
    all.append(p);
    return {};
  }
  std::vector<std::string> writes;
  std::string all;
  bool fail = false;
};

using Mode = StreamingWriter::Mode;

void Feed(StreamingWriter& w, const std::vector<std::string>& pieces) {
  for (const std::string& p : pieces) EXPECT_FALSE(w.Write(p));
  EXPECT_FALSE(w.Flush());
}

std::vector<std::string> Bytes(std::string_view s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

const std::string kSecret = "s3cr3t-Value/42";

TEST(Streaming, EveryFormIsCaughtWholeAndOneBytePerWrite) {
  const std::vector<store::Item> items = {MakeItem("api", kSecret)};
  const std::vector<formDef> forms = buildForms(kSecret);
  for (const formDef& f : forms) {
    SCOPED_TRACE(f.needle.view());
    // Forms with equal needles (padded and unpadded base64 here) carry the first one's marker.
    const formDef& first = *std::find_if(forms.begin(), forms.end(),
                                         [&](const formDef& g) { return g.needle == f.needle; });
    const std::string text = "before " + f.needle.str() + " after\n";
    const std::string want = "before " + std::string(first.marker) + " after\n";
    for (Mode mode : {Mode::plain, Mode::ansiAware}) {
      for (bool byByte : {false, true}) {
        Recorder rec;
        StreamingWriter w(rec, Views(items), mode);
        Feed(w, byByte ? Bytes(text) : std::vector<std::string>{text});
        EXPECT_EQ(rec.all, want);
        EXPECT_EQ(w.Stats().MatchedItems, std::vector<std::string>{"api"});
        EXPECT_TRUE(w.Stats().Redacted);
      }
    }
  }
}

TEST(Streaming, ValueSplitAcrossTwoWritesIsOneMarker) {
  Recorder rec;
  StreamingWriter w = NewStreamingWriter(rec, Views({MakeItem("api", kSecret)}));
  ASSERT_FALSE(w.Write("key=" + kSecret.substr(0, 3)));
  ASSERT_FALSE(w.Write(kSecret.substr(3) + "\n"));
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(rec.all, "key=[REDACTED]\n");
}

TEST(Streaming, HoldsBackOnlyWhatCouldStillBecomeAValue) {
  const std::vector<store::Item> items = {MakeItem("a", "abcdef")};
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    std::string shown;  // written before `Flush`
    std::string all;    // written in the end
  };
  const std::vector<Case> cases = {
      {"nothing can begin a value", {std::string(100, 'x')}, std::string(100, 'x'),
       std::string(100, 'x')},
      {"a prompt", {"Enter name: "}, "Enter name: ", "Enter name: "},
      {"a coloured prompt", {"\x1b[1mEnter name:\x1b[0m "}, "\x1b[1mEnter name:\x1b[0m ",
       "\x1b[1mEnter name:\x1b[0m "},
      {"the start of the value", {"key=abc"}, "key=", "key=abc"},
      {"the start of its hex form", {"key=6162"}, "key=", "key=6162"},
      {"a start that went on otherwise", {"key=abc", "x\n"}, "key=abcx\n", "key=abcx\n"},
      {"the value completed", {"key=abc", "def"}, "key=[REDACTED]", "key=[REDACTED]"},
      {"a colour inside the start", {"key=a\x1b[31mbc"}, "key=", "key=a\x1b[31mbc"},
      {"an unfinished sequence", {"ok \x1b[1;3"}, "ok ", "ok \x1b[1;3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Mode mode : {Mode::plain, Mode::ansiAware}) {
      if (mode == Mode::plain && c.name.find("colour") != std::string::npos) continue;
      if (mode == Mode::plain && c.name.find("sequence") != std::string::npos) continue;
      Recorder rec;
      StreamingWriter w(rec, Views(items), mode);
      EXPECT_EQ(w.lookbackSize(), 35u);  // six bytes, HTML entities: 36 bytes
      for (const std::string& p : c.writes) ASSERT_FALSE(w.Write(p));
      EXPECT_EQ(rec.all, c.shown);
      ASSERT_FALSE(w.Flush());
      EXPECT_EQ(rec.all, c.all);
    }
  }
}

TEST(Streaming, MatchThatALongerValueMayStillDisplaceIsHeldBackWhole) {
  Recorder rec;
  StreamingWriter w = NewStreamingWriter(
      rec, Views({MakeItem("short", "abcdef"), MakeItem("long", "abcdefgh")}));
  // "abcdef" is complete, yet "abcdefgh" may still take the same start.
  ASSERT_FALSE(w.Write(std::string(40, '.') + "abcdef"));
  EXPECT_EQ(rec.all, std::string(40, '.'));
  ASSERT_FALSE(w.Write("gh!"));
  EXPECT_EQ(rec.all, std::string(40, '.') + "[REDACTED]!");
  EXPECT_EQ(w.Stats().MatchedItems, std::vector<std::string>{"long"});
}

TEST(Streaming, WithoutManagedItemsEverythingPassesAtOnce) {
  Recorder rec;
  StreamingWriter w = NewStreamingWriterANSIAware(
      rec, Views({MakeItem("short", "12345"), MakeItem("cfg", "configvalue", "configuration")}));
  ASSERT_FALSE(w.Write("a"));
  ASSERT_FALSE(w.Write("configvalue 12345"));
  EXPECT_EQ(rec.writes, (std::vector<std::string>{"a", "configvalue 12345"}));
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(rec.writes.size(), 2u);
  EXPECT_FALSE(w.Stats().Redacted);
  EXPECT_TRUE(w.Stats().MatchedItems.empty());
}

// Only a writer with nothing to redact offers its destination's descriptor, so that a copier
// may move bytes there itself; one with a managed value never does, in either mode.
TEST(Streaming, OffersTheDestinationsDescriptorOnlyWithNothingToRedact) {
  class OnDescriptor final : public Writer {
   public:
    base::Error Write(std::string_view) override { return {}; }
    int PassThroughFd() const override { return 7; }
  } fd7;
  Recorder rec;  // no descriptor
  struct Case {
    std::vector<store::Item> items;
    int want;
  };
  for (const Case& c : std::vector<Case>{
           {{}, 7},
           {{MakeItem("short", "12345"), MakeItem("cfg", "configvalue", "configuration")}, 7},
           {{MakeItem("short", "12345"), MakeItem("api", "sk-live-0123456789")}, -1}}) {
    for (Mode mode : {Mode::plain, Mode::ansiAware}) {
      SCOPED_TRACE(testing::Message() << c.items.size() << " items, mode " << int(mode));
      EXPECT_EQ(StreamingWriter(fd7, Views(c.items), mode).PassThroughFd(), c.want);
      EXPECT_EQ(StreamingWriter(rec, Views(c.items), mode).PassThroughFd(), -1);
    }
  }
}

TEST(Streaming, EqualNeedlesOnOneSpanGiveOneMarker) {
  Recorder rec;
  StreamingWriter w = NewStreamingWriter(rec, Views({MakeItem("a", "Ab0-._~Z")}));
  std::string text;
  for (int i = 0; i < 20; ++i) text += "Ab0-._~Z ";
  ASSERT_FALSE(w.Write(text));
  ASSERT_FALSE(w.Flush());
  std::string want;
  for (int i = 0; i < 20; ++i) want += "[REDACTED] ";
  EXPECT_EQ(rec.all, want);
}

TEST(Streaming, FlushOnEmptyWriterWritesNothing) {
  Recorder rec;
  StreamingWriter w = NewStreamingWriter(rec, Views({MakeItem("a", "abcdef")}));
  ASSERT_FALSE(w.Flush());
  ASSERT_FALSE(w.Write("xy"));
  ASSERT_FALSE(w.Flush());
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(rec.writes, std::vector<std::string>{"xy"});
  ASSERT_FALSE(w.Write("abcdef"));  // usable after Flush
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(rec.all, "xy[REDACTED]");
}

TEST(Streaming, StatsListsEachItemOnceSorted) {
  Recorder rec;
  StreamingWriter w =
      NewStreamingWriter(rec, Views({MakeItem("zeta", "zzzzzz1"), MakeItem("Alpha", "aaaaaa1")}));
  ASSERT_FALSE(w.Write("zzzzzz1 aaaaaa1 zzzzzz1"));
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(w.Stats().MatchedItems, (std::vector<std::string>{"Alpha", "zeta"}));
}

TEST(Streaming, DestinationErrorsComeBackUnchanged) {
  Recorder rec;
  StreamingWriter w = NewStreamingWriter(rec, Views({MakeItem("a", "abcdef")}));
  rec.fail = true;
  base::Error err = w.Write(std::string(100, 'x'));
  EXPECT_EQ(err.message(), "disk full");
  rec.fail = false;
  // Nothing was lost: the held bytes go out with the next write.
  ASSERT_FALSE(w.Write("abcdef"));
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(rec.all, std::string(100, 'x') + "[REDACTED]");

  Recorder rec2;
  StreamingWriter w2 = NewStreamingWriter(rec2, Views({MakeItem("a", "abcdef")}));
  ASSERT_FALSE(w2.Write("abc"));
  rec2.fail = true;
  EXPECT_EQ(w2.Flush().message(), "disk full");
  rec2.fail = false;
  ASSERT_FALSE(w2.Flush());
  EXPECT_EQ(rec2.all, "");
}

struct AnsiCase {
  std::string name;
  std::vector<std::string> writes;
  std::string plain;  // the output of a plain writer
  std::string ansi;   // the output of an ANSI-aware writer
};

TEST(Streaming, AnsiAwareMatchesAcrossEscapeSequences) {
  const std::vector<store::Item> items = {MakeItem("api", "s3cr3t-Value")};
  const std::vector<AnsiCase> cases = {
      {"colour inside the value",
       {"\x1b[1mkey\x1b[0m=s3cr\x1b[31m3t-Value\x1b[0m\n"},
       "\x1b[1mkey\x1b[0m=s3cr\x1b[31m3t-Value\x1b[0m\n",
       "\x1b[1mkey\x1b[0m=[REDACTED]\x1b[0m\n"},
      {"sequence split between writes",
       {"\x1b[3", "8;5;20", "8mhello", " world\n"},
       "\x1b[38;5;208mhello world\n",
       "\x1b[38;5;208mhello world\n"},
      {"value inside a hyperlink target",
       {"\x1b]8;;https://h/?t=s3cr3t-Value\x1b\\link\x1b]8;;\x1b\\\n"},
       "\x1b]8;;https://h/?t=[REDACTED]\x1b\\link\x1b]8;;\x1b\\\n",
       "\x1b]8;;https://h/?t=[REDACTED]\x1b\\link\x1b]8;;\x1b\\\n"},
      {"value inside a window title",
       {"\x1b]0;s3cr3t-Value\x07", "ok\n"},
       "\x1b]0;[REDACTED]\x07ok\n",
       "\x1b]0;[REDACTED]\x07ok\n"},
      {"unterminated title, value after it",
       {"\x1b]0;title", " s3cr3t-Value", " end"},
       "\x1b]0;title [REDACTED] end",
       "\x1b]0;title [REDACTED] end"},
      {"title broken by another escape, value across it",
       {"\x1b]0;x\x1bq s3cr", "\x1b[1m3t-Value"},
       "\x1b]0;x\x1bq s3cr\x1b[1m3t-Value",
       "\x1b]0;x\x1bq [REDACTED]"},
      {"value one byte per write across a colour", Bytes("s3c\x1b[32mr3t-Value!"),
       "s3c\x1b[32mr3t-Value!", "[REDACTED]!"},
  };
  for (const AnsiCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (Mode mode : {Mode::plain, Mode::ansiAware}) {
      Recorder rec;
      StreamingWriter w(rec, Views(items), mode);
      Feed(w, c.writes);
      EXPECT_EQ(rec.all, mode == Mode::plain ? c.plain : c.ansi);
    }
  }
}

TEST(Streaming, AnsiAwareHoldsAnUnfinishedSequenceUntilItEnds) {
  Recorder rec;
  StreamingWriter w = NewStreamingWriterANSIAware(rec, Views({MakeItem("a", "abcdef")}));
  ASSERT_FALSE(w.Write(std::string(50, '.') + "\x1b[1;3"));
  EXPECT_EQ(rec.all, std::string(50, '.'));
  ASSERT_FALSE(w.Write("1m" + std::string(40, '-')));
  EXPECT_EQ(rec.all, std::string(50, '.') + "\x1b[1;31m" + std::string(40, '-'));
}

TEST(Streaming, AnsiAwareLongSequenceIsHeldUntilItEnds) {
  Recorder rec;
  StreamingWriter w = NewStreamingWriterANSIAware(rec, Views({MakeItem("a", "abcdef")}));
  // However long a sequence runs, a terminal draws none of it: a value may go on after it, so
  // it is held back until its final byte (or `Flush`), then written as it came.
  const std::string text = "ok \x1b[" + std::string(10000, '1');
  ASSERT_FALSE(w.Write(text));
  EXPECT_EQ(rec.all, "ok ");
  ASSERT_FALSE(w.Write("m done\n"));
  EXPECT_EQ(rec.all, text + "m done\n");
  ASSERT_FALSE(w.Write(text));
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(rec.all, text + "m done\n" + text);
}

TEST(Streaming, LongerValueWinsAtOneStartWhateverTheItemOrder) {
  const store::Item a = MakeItem("A", "sk_live_X");
  const store::Item b = MakeItem("B", "sk_live_X_TAIL");
  const std::string text = "B=sk_live_X_TAIL A=sk_live_X tail=_TAIL\n";
  const std::string want = "B=[REDACTED] A=[REDACTED] tail=_TAIL\n";
  for (const auto& items : {std::vector<store::Item>{a, b}, std::vector<store::Item>{b, a}}) {
    for (Mode mode : {Mode::plain, Mode::ansiAware}) {
      for (bool byByte : {false, true}) {
        Recorder rec;
        StreamingWriter w(rec, Views(items), mode);
        Feed(w, byByte ? Bytes(text) : std::vector<std::string>{text});
        EXPECT_EQ(rec.all, want) << items[0].Name << " first, by byte " << byByte;
        EXPECT_EQ(rec.all, Apply(text, Views(items), oracle::System()).Output);
        EXPECT_EQ(w.Stats().MatchedItems, (std::vector<std::string>{"A", "B"}));
      }
    }
  }
}

TEST(Streaming, AnsiAwareSequenceThatSwallowsAValueByteHidesNothing) {
  const std::vector<store::Item> items = {MakeItem("api", "sk_live_X_TAIL"),
                                          MakeItem("upper", "SECRETVALUE9")};
  struct Case {
    std::string name, text, want;
  };
  const std::vector<Case> cases = {
      {"control sequence ended by the first byte", "X\x1b[sk_live_X_TAIL\n", "X\x1b[[REDACTED]\n"},
      {"control sequence with parameters", "X\x1b[1;2sk_live_X_TAIL\n", "X\x1b[1;2[REDACTED]\n"},
      {"two-byte sequence", "X\x1bSECRETVALUE9\n", "X\x1b[REDACTED]\n"},
      {"colour before the value still passes", "\x1b[1msk_live_X_TAIL\x1b[0m\n",
       "\x1b[1m[REDACTED]\x1b[0m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool byByte : {false, true}) {
      Recorder rec;
      StreamingWriter w = NewStreamingWriterANSIAware(rec, Views(items));
      Feed(w, byByte ? Bytes(c.text) : std::vector<std::string>{c.text});
      EXPECT_EQ(rec.all, c.want);
      EXPECT_TRUE(w.Stats().Redacted);
    }
  }
}

// A value that lies in the bytes of a control sequence as they came is found there, also where
// it does not run on past the sequence's final byte or begins with its "[".
TEST(Streaming, AnsiAwareValueInsideAControlSequenceIsFound) {
  struct Case {
    std::string name, value, text, want;
  };
  const std::vector<Case> cases = {
      {"parameter bytes alone", "12345;678", "a\x1b[12345;678mb\n", "a\x1b[[REDACTED]mb\n"},
      {"begun by the bracket", "[abc-def-9", "a\x1b[abc-def-9\n", "a\x1b[REDACTED]\n"},
      {"begun by the bracket, with parameters", "[1;2Habcdef", "a\x1b[1;2Habcdef\n",
       "a\x1b[REDACTED]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<store::Item> items = {MakeItem("k", c.value)};
    for (bool byByte : {false, true}) {
      Recorder rec;
      StreamingWriter w = NewStreamingWriterANSIAware(rec, Views(items));
      Feed(w, byByte ? Bytes(c.text) : std::vector<std::string>{c.text});
      EXPECT_EQ(rec.all, c.want) << "byte by byte: " << byByte;
    }
  }
}

// Values that share prefixes, contain each other and overlap, with no bracket in them: the
// streaming writer, in both modes and however the stream is cut, gives what one-shot redaction
// gives for the whole text.
TEST(Streaming, AgreesWithOneShotRedactionOnPrefixSharingValues) {
  for (uint64_t seed = 1; seed <= 1000; ++seed) {
    oracle::RandomText rnd(seed);
    std::vector<std::string> values;
    for (size_t n = 1 + rnd.Below(5); values.size() < n;) {
      std::string v;
      if (values.empty() || rnd.OneIn(4)) {
        v = "sk_live_";
        for (size_t k = rnd.Below(6); k > 0; --k) v += "aB0_x"[rnd.Below(5)];
      } else {
        const std::string& other = values[rnd.Below(values.size())];
        switch (rnd.Below(3)) {
          case 0:  // a prefix of another value
            v = other.substr(0, std::max<size_t>(6, other.size() - 1 - rnd.Below(4)));
            break;
          case 1:  // another value with a tail
            v = other + "_TAIL"[rnd.Below(5)] + "_T";
            break;
          default:  // the end of another value, then more
            v = other.substr(other.size() / 2) + std::string(rnd.Below(6), 'Z');
        }
      }
      values.push_back(v);
    }
    std::vector<store::Item> items;
    for (size_t i = 0; i < values.size(); ++i) {
      items.push_back(MakeItem("v" + std::to_string(i), values[i]));
    }
    std::string text;
    for (size_t k = rnd.Below(12); k > 0; --k) {
      const std::string& v = values[rnd.Below(values.size())];
      if (rnd.OneIn(3)) {
        text += v.substr(rnd.Below(v.size()));
      } else {
        const std::vector<formDef> forms = buildForms(v);
        text += rnd.OneIn(2) ? v : forms[rnd.Below(forms.size())].needle.str();
      }
      if (rnd.OneIn(2)) text += " \n"[rnd.Below(2)];
    }
    const ApplyResult want = Apply(text, Views(items), oracle::System());
    // The two writers share one compiled needle set while they live side by side.
    Recorder plainRec, ansiRec;
    StreamingWriter plain(plainRec, Views(items), Mode::plain);
    StreamingWriter ansi(ansiRec, Views(items), Mode::ansiAware);
    for (auto [w, rec] : {std::pair{&plain, &plainRec}, std::pair{&ansi, &ansiRec}}) {
      for (const std::string& p : rnd.Chunks(text)) ASSERT_FALSE(w->Write(p));
      ASSERT_FALSE(w->Flush());
      ASSERT_EQ(rec->all, want.Output) << "seed " << seed;
      ASSERT_EQ(w->Stats().MatchedItems, want.MatchedItems) << "seed " << seed;
    }
  }
}

// Hands `piece` to `w` the way the runner's copier does: in a buffer with `headroom` bytes of
// room before it, which the caller then reuses (here: scribbles over).
base::Error WriteInPlace(StreamingWriter& w, const std::string& piece, size_t headroom) {
  std::string buf(headroom, '#');
  buf += piece;
  base::Error err = w.WriteWithHeadroom(buf.data() + headroom, piece.size(), headroom);
  std::fill(buf.begin(), buf.end(), 'Z');
  return err;
}

// The writer must give the same bytes as the oracle on the whole stream, however the stream is
// cut into writes, and whether it is handed the pieces to copy or to work on in the caller's
// buffer (with room for the held-back bytes in front, or too little). Each set of items is
// compiled once and checked against several streams.
void CompareWithOracle(Mode mode, uint64_t seeds) {
  const bool ansi = mode == Mode::ansiAware;
  constexpr size_t kStreams = 4;
  constexpr int kRounds = 4;
  for (uint64_t seed = 1; seed <= seeds; ++seed) {
    oracle::RandomText rnd(seed);
    // The cuts and the room of the in-place round, apart so the other rounds stay as they were.
    oracle::RandomText inPlace(seed + 1000003);
    const std::vector<store::Item> items = rnd.Items(1 + rnd.Below(6));
    // The writers share one compiled needle set while they live side by side.
    std::vector<Recorder> recs(kRounds * kStreams);
    std::vector<StreamingWriter> writers;
    for (Recorder& rec : recs) writers.emplace_back(rec, Views(items), mode);
    for (size_t stream = 0; stream < kStreams; ++stream) {
      const std::string text = rnd.Text(items, rnd.Below(400), ansi);
      const oracle::OracleResult want = oracle::OracleStream(text, items, ansi);
      const std::vector<std::string> wantNames(want.matched.begin(), want.matched.end());
      for (int round = 0; round < kRounds; ++round) {
        std::vector<std::string> pieces = round == 0   ? std::vector<std::string>{text}
                                          : round == 1 ? Bytes(text)
                                          : round == 2 ? rnd.Chunks(text)
                                                       : inPlace.Chunks(text);
        Recorder& rec = recs[kRounds * stream + round];
        StreamingWriter& w = writers[kRounds * stream + round];
        for (const std::string& p : pieces) {
          if (round == 3) {
            ASSERT_FALSE(WriteInPlace(w, p, inPlace.Below(2 * w.lookbackSize() + 2)));
          } else {
            ASSERT_FALSE(w.Write(p));
          }
          // What is written early is never taken back.
          ASSERT_TRUE(want.output.starts_with(rec.all))
              << "seed " << seed << " stream " << stream << " round " << round;
        }
        ASSERT_FALSE(w.Flush());
        ASSERT_EQ(rec.all, want.output)
            << "seed " << seed << " stream " << stream << " round " << round;
        ASSERT_EQ(w.Stats().MatchedItems, wantNames)
            << "seed " << seed << " stream " << stream << " round " << round;
      }
    }
  }
}

TEST(Streaming, PlainAgreesWithTheOracleOnRandomStreams) { CompareWithOracle(Mode::plain, 250); }

// Values with brackets and parts of marker texts, in texts where they follow other values (so
// that they would continue the marker written for those) and stand next to markers: a plain
// writer gives the bytes and names of one-shot redaction of the whole text, however the text is
// cut. Each set of items is compiled once and checked against several streams.
TEST(Streaming, PlainAgreesWithOneShotRedactionWhereValuesMeetMarkers) {
  static const std::vector<std::string> kMarkers = {"[REDACTED]", "[REDACTED_B64]",
                                                    "[REDACTED_URL]", "[REDACTED_JSON]"};
  constexpr size_t kStreams = 6;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    oracle::RandomText rnd(seed);
    std::vector<store::Item> items = rnd.Items(1 + rnd.Below(4));
    // Values that can reach into a marker: a marker's end and more, a part of a marker text,
    // one in brackets.
    std::vector<std::string> tails;
    for (size_t n = 1 + rnd.Below(3); n > 0; --n) {
      std::string tail;
      for (size_t k = 4 + rnd.Below(4); k > 0; --k) tail += "ab]["[rnd.Below(4)];
      const std::string& m = kMarkers[rnd.Below(kMarkers.size())];
      std::string v;
      switch (rnd.Below(3)) {
        case 0:  // written after another value, it would continue that value's marker
          v = m.substr(m.size() - 1 - rnd.Below(3)) + tail;
          tails.push_back(tail);
          break;
        case 1:
          v = m.substr(1 + rnd.Below(3), 6 + rnd.Below(3));
          break;
        default:
          v = "[" + tail + "]";
          tails.push_back(tail + "]");
      }
      items.push_back(MakeItem("m" + std::to_string(items.size()), v));
    }
    std::vector<Recorder> recs(kStreams);
    std::vector<StreamingWriter> writers;
    for (Recorder& rec : recs) writers.push_back(NewStreamingWriter(rec, Views(items)));
    for (size_t stream = 0; stream < kStreams; ++stream) {
      std::string text;
      for (size_t k = rnd.Below(40); k > 0; --k) {
        const std::string v(items[rnd.Below(items.size())].Value->view());
        switch (rnd.Below(5)) {
          case 0: {
            const std::vector<formDef> forms = redactionForms(v);
            text += forms[rnd.Below(forms.size())].needle.view();
            break;
          }
          case 1:
            text += v.substr(rnd.Below(v.size()));
            break;
          case 2:
            if (!tails.empty()) text += tails[rnd.Below(tails.size())];
            break;
          case 3:
            text += kMarkers[rnd.Below(kMarkers.size())];
            break;
          default:
            text += v;
        }
        if (rnd.OneIn(3)) text += " ]\n"[rnd.Below(3)];
      }
      const ApplyResult want = Apply(text, Views(items), oracle::System());
      StreamingWriter& w = writers[stream];
      for (const std::string& p : rnd.Chunks(text)) ASSERT_FALSE(w.Write(p));
      ASSERT_FALSE(w.Flush());
      ASSERT_EQ(recs[stream].all, want.Output) << "seed " << seed << " stream " << stream;
      ASSERT_EQ(w.Stats().MatchedItems, want.MatchedItems) << "seed " << seed;
      ASSERT_EQ(w.Stats().Redacted, want.Redacted) << "seed " << seed;
    }
  }
}

TEST(Streaming, AnsiAwareAgreesWithTheOracleOnRandomStreams) {
  CompareWithOracle(Mode::ansiAware, 250);
}

// Output piped from a program goes through the escape-aware writer in pieces as a pipe gives
// them; without escape sequences it gives what one-shot redaction gives, also for the forms of
// long and multi-line values (wrapped, CR LF, inside longer base64).
TEST(Streaming, AnsiAwareAgreesWithOneShotRedactionOnPipedOutput) {
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    oracle::RandomText rnd(seed);
    std::vector<store::Item> items;
    for (size_t n = 1 + rnd.Below(4); items.size() < n;) {
      std::string v;
      for (size_t len = 6 + rnd.Below(rnd.OneIn(2) ? 90 : 12); v.size() < len;) {
        v += "aZ9_-+/\n"[rnd.Below(8)];
      }
      if (rnd.OneIn(3)) v += "\n";
      items.push_back(MakeItem("v" + std::to_string(items.size()), v));
    }
    std::string text;
    for (size_t k = rnd.Below(16); k > 0; --k) {
      const std::string v(items[rnd.Below(items.size())].Value->view());
      const std::vector<formDef> forms = redactionForms(v);
      std::string piece = forms[rnd.Below(forms.size())].needle.str();
      if (rnd.OneIn(3)) piece = piece.substr(rnd.Below(piece.size()));
      if (rnd.OneIn(3)) piece = base::Base64Encode(std::string(rnd.Below(4), 'u') + v);
      text += piece;
      if (rnd.OneIn(2)) text += " \n\r"[rnd.Below(3)];
    }
    const ApplyResult want = Apply(text, Views(items), oracle::System());
    Recorder rec;
    StreamingWriter w = NewStreamingWriterANSIAware(rec, Views(items));
    for (size_t at = 0; at < text.size();) {
      const size_t n = std::min(text.size() - at, 1 + rnd.Below(rnd.OneIn(2) ? 8 : 65536));
      ASSERT_FALSE(w.Write(std::string_view(text).substr(at, n)));
      at += n;
    }
    ASSERT_FALSE(w.Flush());
    ASSERT_EQ(rec.all, want.Output) << "seed " << seed;
    ASSERT_EQ(w.Stats().MatchedItems, want.MatchedItems) << "seed " << seed;
  }
}

// Large writes (as the runner's copier hands them: up to a mebibyte, in its buffer) are searched
// across line breaks on a second thread beside the writer's own search: the bytes and names
// agree with the oracle on texts of several hundred KiB where values' base64 and hex, wrapped
// at 60, 64 or 76 columns with LF or CR LF, stand among lines of unrelated base64, however the
// text is cut (pieces of one byte to a mebibyte), in both modes, with few values and with
// enough to search with the table and then the compiled set.
TEST(Streaming, LargeWrappedWritesAgreeWithTheOracle) {
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    oracle::RandomText rnd(seed);
    const std::vector<store::Item> items = rnd.ManyItems(seed % 2 == 1 ? 3 : 150);
    for (Mode mode : {Mode::plain, Mode::ansiAware}) {
      const bool ansi = mode == Mode::ansiAware;
      std::string text;
      while (text.size() < (size_t{700} << 10)) {
        const size_t pick = rnd.Below(16);
        if (pick < 11) {
          std::string bytes;
          for (int k = 0; k < 48; ++k) bytes += static_cast<char>(rnd.Below(256));
          text += "line " + std::to_string(text.size()) + ": " + base::Base64Encode(bytes) + "\n";
        } else if (pick < 15) {
          const std::string v(items[rnd.Below(items.size())].Value->view());
          const std::string enc = rnd.OneIn(3)
                                      ? base::HexEncode(v)
                                      : base::Base64Encode(std::string(rnd.Below(3), 'u') + v);
          const size_t width = std::vector<size_t>{60, 64, 76}[rnd.Below(3)];
          const char* eol = rnd.OneIn(3) ? "\r\n" : "\n";
          for (size_t at = 0; at < enc.size(); at += width) text += enc.substr(at, width) + eol;
        } else {
          text += rnd.Text(items, 300, ansi);
        }
      }
      const oracle::OracleResult want = oracle::OracleStream(text, items, ansi);
      Recorder rec;
      StreamingWriter w(rec, Views(items), mode);
      for (size_t at = 0; at < text.size();) {
        const size_t limit = std::vector<size_t>{8, 4096, 200000, size_t{1} << 20}[rnd.Below(4)];
        const std::string piece = text.substr(at, 1 + rnd.Below(limit));
        at += piece.size();
        if (rnd.OneIn(2)) {
          ASSERT_FALSE(WriteInPlace(w, piece, 64 * 1024));
        } else {
          ASSERT_FALSE(w.Write(piece));
        }
      }
      ASSERT_FALSE(w.Flush());
      ASSERT_TRUE(rec.all == want.output) << "seed " << seed << (ansi ? " ansi-aware" : " plain");
      EXPECT_EQ(w.Stats().MatchedItems,
                std::vector<std::string>(want.matched.begin(), want.matched.end()));
    }
  }
}

// Many values make a needle set that searches with a table of the needles' first bytes and
// compiles in the background once the table has searched enough: after a filler that starts
// the compilation, the writers give the oracle's bytes while it runs, and are dropped before it
// ends.
TEST(Streaming, ManyValuesAgreeWithTheOracleWhileTheyCompile) {
  oracle::RandomText rnd(5);
  const std::vector<store::Item> items = rnd.ManyItems(200);
  size_t needles = 0;
  for (const store::Item& it : items) needles += redactionForms(it.Value->view()).size();
  // No needle holds a '~'.
  const std::string filler(size_t{1} << 20, '~');
  for (Mode mode : {Mode::plain, Mode::ansiAware}) {
    const bool ansi = mode == Mode::ansiAware;
    const std::string text = rnd.Text(items, 20000, ansi);
    const oracle::OracleResult want = oracle::OracleStream(text, items, ansi);
    Recorder whole, pieces;
    StreamingWriter w1(whole, Views(items), mode);
    StreamingWriter w2(pieces, Views(items), mode);
    // The two writers share one set: the filler of one counts for both.
    for (size_t n = 0; n <= needles * detail::NeedleSet::kBackgroundBytesPerNeedle;) {
      ASSERT_FALSE(w1.Write(filler));
      n += filler.size();
    }
    ASSERT_FALSE(w1.Flush());
    whole = Recorder();
    ASSERT_FALSE(w1.Write(text));
    for (const std::string& p : rnd.Chunks(text)) ASSERT_FALSE(w2.Write(p));
    ASSERT_FALSE(w1.Flush());
    ASSERT_FALSE(w2.Flush());
    EXPECT_TRUE(whole.all == want.output);
    EXPECT_TRUE(pieces.all == want.output);
    EXPECT_EQ(w1.Stats().MatchedItems,
              std::vector<std::string>(want.matched.begin(), want.matched.end()));
  }
}

// A value that holds an ESC byte itself (a coloured token pasted into the vault) is sought in
// the bytes as they came across sequence boundaries too: the writer gives the oracle's bytes
// however the coloured stream is cut.
TEST(Streaming, AnsiAwareValueHoldingAnEscapeAgreesWithTheOracle) {
  for (uint64_t seed = 1; seed <= 25; ++seed) {
    oracle::RandomText rnd(seed);
    std::vector<store::Item> items = rnd.Items(1 + rnd.Below(3));
    items.push_back(MakeItem("esc", "ab\x1b[31mcd" + rnd.Value()));
    items.push_back(MakeItem("tail", "xy" + rnd.Value() + "\x1b"));
    std::string text = rnd.Text(items, rnd.Below(300), true);
    text += std::string(items[items.size() - 2].Value->view()) + "\x1b[0m";
    const oracle::OracleResult want = oracle::OracleStream(text, items, true);
    // One writer (one compilation) for both rounds: after a flush it starts afresh.
    Recorder rec;
    StreamingWriter w = NewStreamingWriterANSIAware(rec, Views(items));
    for (int round = 0; round < 2; ++round) {
      rec.all.clear();
      Feed(w, round == 0 ? Bytes(text) : rnd.Chunks(text));
      ASSERT_EQ(rec.all, want.output) << "seed " << seed << " round " << round;
    }
  }
}

TEST(Streaming, LargeWritesAgreeWithTheOracle) {
  oracle::RandomText rnd(99);
  const std::vector<store::Item> items = rnd.Items(30);
  const std::string text = rnd.Text(items, 3 << 20, true);
  for (Mode mode : {Mode::plain, Mode::ansiAware}) {
    const std::string want = oracle::OracleStream(text, items, mode == Mode::ansiAware).output;
    Recorder rec;
    StreamingWriter w(rec, Views(items), mode);
    ASSERT_FALSE(w.Write(text));
    ASSERT_FALSE(w.Flush());
    EXPECT_TRUE(rec.all == want);
  }
}

}  // namespace
}  // namespace velk::redactor
