#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oracle.hpp"
#include "redactor/redactor.hpp"

namespace velk::redactor {
namespace {

using namespace std::literals;

struct FormsCase {
  std::string_view value;
  std::vector<std::string_view> needles;  // rows 1 to 14
  // After row 14: the JSON bodies of other encoders, those that differ from every needle before.
  std::vector<std::string_view> extra = {};
};

// Multi-byte UTF-8, JSON and HTML specials, a control character, U+2028, an emoji, an invalid
// byte and DEL.
constexpr std::string_view kOddBytes =
    "\xc3\xa9<\"\\\x01\n>&\xe2\x80\xa8\xf0\x9f\x98\x80\xff\x7f"sv;

// Expected encodings written out independently of the code under test.
const std::vector<FormsCase> kFormsCases = {
    {"Ab0-._~Z"sv,
     {"Ab0-._~Z"sv, "QWIwLS5fflo="sv, "QWIwLS5fflo="sv, "QWIwLS5fflo"sv, "QWIwLS5fflo"sv,
      "4162302d2e5f7e5a"sv, "4162302D2E5F7E5A"sv, "Ab0-._~Z"sv, "Ab0-._~Z"sv, "IFRDALJOL57FU==="sv,
      "&#x41;&#x62;&#x30;&#x2D;&#x2E;&#x5F;&#x7E;&#x5A;"sv,
      "%2541%2562%2530%252D%252E%255F%257E%255A"sv,
      "\\u0041\\u0062\\u0030\\u002D\\u002E\\u005F\\u007E\\u005A"sv, "Ab0-._~Z"sv}},
    {"a b/c?d=e+f&g$h:i@j;k,l"sv,
     {"a b/c?d=e+f&g$h:i@j;k,l"sv, "YSBiL2M/ZD1lK2YmZyRoOmlAajtrLGw="sv,
      "YSBiL2M_ZD1lK2YmZyRoOmlAajtrLGw="sv, "YSBiL2M/ZD1lK2YmZyRoOmlAajtrLGw"sv,
      "YSBiL2M_ZD1lK2YmZyRoOmlAajtrLGw"sv, "6120622f633f643d652b66266724683a69406a3b6b2c6c"sv,
      "6120622F633F643D652B66266724683A69406A3B6B2C6C"sv,
      "a+b%2Fc%3Fd%3De%2Bf%26g%24h%3Ai%40j%3Bk%2Cl"sv, "a%20b%2Fc%3Fd=e+f&g$h:i@j%3Bk%2Cl"sv,
      "MEQGEL3DH5SD2ZJLMYTGOJDIHJUUA2R3NMWGY==="sv,
      "&#x61;&#x20;&#x62;&#x2F;&#x63;&#x3F;&#x64;&#x3D;&#x65;&#x2B;&#x66;&#x26;&#x67;&#x24;&#x68;&#x3A;&#x69;&#x40;&#x6A;&#x3B;&#x6B;&#x2C;&#x6C;"sv,
      "%2561%2520%2562%252F%2563%253F%2564%253D%2565%252B%2566%2526%2567%2524%2568%253A%2569%2540%256A%253B%256B%252C%256C"sv,
      "\\u0061\\u0020\\u0062\\u002F\\u0063\\u003F\\u0064\\u003D\\u0065\\u002B\\u0066\\u0026\\u0067\\u0024\\u0068\\u003A\\u0069\\u0040\\u006A\\u003B\\u006B\\u002C\\u006C"sv,
      "a b/c?d=e+f\\u0026g$h:i@j;k,l"sv}},
    {kOddBytes,
     {kOddBytes, "w6k8IlwBCj4m4oCo8J+YgP9/"sv, "w6k8IlwBCj4m4oCo8J-YgP9_"sv,
      "w6k8IlwBCj4m4oCo8J+YgP9/"sv, "w6k8IlwBCj4m4oCo8J-YgP9_"sv,
      "c3a93c225c010a3e26e280a8f09f9880ff7f"sv, "C3A93C225C010A3E26E280A8F09F9880FF7F"sv,
      "%C3%A9%3C%22%5C%01%0A%3E%26%E2%80%A8%F0%9F%98%80%FF%7F"sv,
      "%C3%A9%3C%22%5C%01%0A%3E&%E2%80%A8%F0%9F%98%80%FF%7F"sv,
      "YOUTYIS4AEFD4JXCQCUPBH4YQD7X6==="sv,
      "&#xC3;&#xA9;&#x3C;&#x22;&#x5C;&#x01;&#x0A;&#x3E;&#x26;&#xE2;&#x80;&#xA8;&#xF0;&#x9F;&#x98;&#x80;&#xFF;&#x7F;"sv,
      "%25C3%25A9%253C%2522%255C%2501%250A%253E%2526%25E2%2580%25A8%25F0%259F%2598%2580%25FF%257F"sv,
      "\\u00E9\\u003C\\u0022\\u005C\\u0001\\u000A\\u003E\\u0026\\u2028\\u1F600\\uFFFD\\u007F"sv,
      "\xc3"
      "\xa9"
      "\\u003c\\\"\\\\\\u0001\\n\\u003e\\u0026\\u2028\xf0"
      "\x9f"
      "\x98"
      "\x80"
      "\\ufffd\x7f"
      ""sv},
     // <, > and & as they are, the invalid byte as U+FFFD; then everything from 0x7F up escaped.
     {"\xc3\xa9<\\\"\\\\\\u0001\\n>&\xe2\x80\xa8\xf0\x9f\x98\x80\xef\xbf\xbd\x7f"sv,
      "\\u00e9<\\\"\\\\\\u0001\\n>&\\u2028\\ud83d\\ude00\\ufffd\\u007f"sv}},
    {"\x00"
     "\x01"
     "\x02"
     "\xfe"
     "\xff"
     "\xfa"
     "\xfb"
     ""sv,
     {"\x00"
      "\x01"
      "\x02"
      "\xfe"
      "\xff"
      "\xfa"
      "\xfb"
      ""sv,
      "AAEC/v/6+w=="sv, "AAEC_v_6-w=="sv, "AAEC/v/6+w"sv, "AAEC_v_6-w"sv, "000102fefffafb"sv,
      "000102FEFFFAFB"sv, "%00%01%02%FE%FF%FA%FB"sv, "%00%01%02%FE%FF%FA%FB"sv,
      "AAAQF7X77L5Q===="sv, "&#x00;&#x01;&#x02;&#xFE;&#xFF;&#xFA;&#xFB;"sv,
      "%2500%2501%2502%25FE%25FF%25FA%25FB"sv,
      "\\u0000\\u0001\\u0002\\uFFFD\\uFFFD\\uFFFD\\uFFFD"sv,
      "\\u0000\\u0001\\u0002\\ufffd\\ufffd\\ufffd\\ufffd"sv},
     // The escaped form of every other encoder equals row 14.
     {"\\u0000\\u0001\\u0002\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv}},
};

const std::vector<std::string_view> kMarkers = {
    "[REDACTED]",      "[REDACTED_B64]", "[REDACTED_B64U]", "[REDACTED_B64]", "[REDACTED_B64U]",
    "[REDACTED_HEX]",  "[REDACTED_HEX]", "[REDACTED_URL]",  "[REDACTED_URL]", "[REDACTED_B32]",
    "[REDACTED_HTML]", "[REDACTED_DPE]", "[REDACTED_UNI]",  "[REDACTED_JSON]"};

TEST(Forms_BuildForms, GivesEveryEncodingInTableOrderWithItsMarker) {
  for (const FormsCase& c : kFormsCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.value)));
    std::vector<formDef> forms = buildForms(c.value);
    ASSERT_EQ(forms.size(), 14u + c.extra.size());
    for (size_t i = 0; i < 14; ++i) {
      EXPECT_EQ(forms[i].needle, c.needles[i]) << "row " << i + 1;
      EXPECT_EQ(forms[i].marker, kMarkers[i]) << "row " << i + 1;
    }
    for (size_t i = 0; i < c.extra.size(); ++i) {
      EXPECT_EQ(forms[14 + i].needle, c.extra[i]) << "extra " << i;
      EXPECT_EQ(forms[14 + i].marker, "[REDACTED_JSON]") << "extra " << i;
    }
    std::vector<std::string> needles = Needles(c.value);
    ASSERT_EQ(needles.size(), forms.size());
    for (size_t i = 0; i < needles.size(); ++i) EXPECT_EQ(needles[i], forms[i].needle);
  }
}

TEST(Forms_Needles, ShortValuesHaveNone) {
  EXPECT_TRUE(Needles("").empty());
  EXPECT_TRUE(Needles("12345").empty());
  EXPECT_EQ(Needles("123456").size(), 14u);
}

// The count of needles that a scan with nothing to search reports is that of the needles.
TEST(Forms_Needles, CountWithoutBuildingThem) {
  std::vector<std::string> values = {"",
                                     "12345",
                                     "123456",
                                     "TOKEN-123\n",
                                     "TOKEN-123\r\n\n",
                                     "12345\n",
                                     "\n\n\n\n\n\n",
                                     "line1\nline2\n",
                                     "\xff\xfe\x00\x01\x80\x7f"s,
                                     "caf\xc3\xa9 \"quoted\" <&> +/=%",
                                     "Pw&9\"q<Z>\\k-LEAKTEST-x7",
                                     "Pw&9\"q<Z>\\k-LEAKTEST-x7\r\n",
                                     "a<b>c&d\n",
                                     "tab\there\x7f\n",
                                     "\xe1\x80\x80\xe1\x80\x80\xe1\x80\x80\n",
                                     "\x01\x02\x03\x04\x05\x06\xf0\x9f\x98\x80"};
  values.push_back(std::string(300, 'a'));
  values.back().push_back('\r');
  // Values of the bytes on which the encodings differ, where further JSON forms may or may not
  // equal an earlier needle.
  static constexpr std::string_view kBits[] = {
      "a", "0", "-", "<", ">", "&", "\"", "\\", "\n", "\r", "\x01", "\x7f", "\xff", "\xc3\xa9",
      "\xe1\x80\x80", "\xe2\x80\xa8", "\xef\xbf\xbd", "\xf0\x9f\x98\x80", "%", "+"};
  uint64_t seed = 7;
  for (int k = 0; k < 2000; ++k) {
    std::string v;
    const size_t parts = 3 + k % 9;
    for (size_t i = 0; i < parts; ++i) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      v += kBits[(seed >> 33) % std::size(kBits)];
    }
    values.push_back(std::move(v));
  }
  for (const std::string& v : values) {
    SCOPED_TRACE(::testing::PrintToString(v));
    EXPECT_EQ(NeedleCount(v), Needles(v).size());
  }
}

TEST(Forms_BuildForms, LeavesOutEmptyNeedles) { EXPECT_TRUE(buildForms("").empty()); }

// A value stored with its trailing line ends (a file read as it is) is also found without them.
TEST(Forms_BuildForms, ValueEndingInLineEndsAlsoGivesTheFormsWithoutThem) {
  struct Case {
    std::string name;
    std::string value;
    std::string bare;  // empty: no further forms
  };
  const std::vector<Case> cases = {
      {"newline", "TOKEN-123\n", "TOKEN-123"},
      {"crlf", "TOKEN-123\r\n", "TOKEN-123"},
      {"several", "TOKEN-123\n\r\n\n", "TOKEN-123"},
      {"inner newline kept", "line1\nline2\n", "line1\nline2"},
      {"no line end", "TOKEN-123", ""},
      {"bare value too short", "12345\n", ""},
      {"only line ends", "\n\n\n\n\n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<formDef> forms = buildForms(c.value);
    std::vector<std::string> needles = Needles(c.value);
    // The whole value's forms come first, unchanged.
    ASSERT_GE(forms.size(), 14u);
    EXPECT_EQ(forms[0].needle, c.value);
    if (c.bare.empty()) {
      EXPECT_EQ(forms.size(), 14u);
      continue;
    }
    ASSERT_EQ(forms.size(), 28u);
    std::vector<formDef> bare = buildForms(c.bare);
    ASSERT_EQ(bare.size(), 14u);
    for (size_t i = 0; i < 14; ++i) {
      EXPECT_EQ(forms[14 + i].needle, bare[i].needle) << "row " << i + 1;
      EXPECT_EQ(forms[14 + i].marker, bare[i].marker) << "row " << i + 1;
    }
    ASSERT_EQ(needles.size(), forms.size());
    for (size_t i = 0; i < needles.size(); ++i) EXPECT_EQ(needles[i], forms[i].needle);
  }
}

// Output redaction and the leak scan see a value kept with its final newline where a program
// prints it without one, whole or encoded; an occurrence with the newline is still one marker.
TEST(Forms_BuildForms, ValueWithFinalNewlineIsRedactedWithoutIt) {
  const std::vector<store::Item> items = {oracle::MakeItem("T", "TOKEN-abc-123\n")};
  const std::vector<Secret> secrets = oracle::Views(items);
  const std::string input = "a TOKEN-abc-123 b VE9LRU4tYWJjLTEyMw== c TOKEN-abc-123\nd";
  const std::string want = "a [REDACTED] b [REDACTED_B64] c [REDACTED]d";
  ApplyResult once = Apply(input, secrets, oracle::System());
  EXPECT_EQ(once.Output, want);
  EXPECT_EQ(once.MatchedItems, std::vector<std::string>{"T"});

  std::string streamed;
  FuncWriter sink([&](std::string_view p) {
    streamed.append(p);
    return base::Error();
  });
  StreamingWriter w = NewStreamingWriter(sink, secrets);
  for (char c : input) ASSERT_FALSE(w.Write(std::string_view(&c, 1)));
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(streamed, want);
}

// A value printed by a JSON encoder that leaves <, > and & as they are (most do), or by one that
// escapes everything from 0x7F up (Python's default), is caught by one-shot redaction, by both
// kinds of streaming writer and by the leak scanner's needles. The printed texts are those the
// encoders write.
TEST(Forms_BuildForms, OtherEncodersJSONIsRedactedEverywhere) {
  struct Case {
    std::string name;
    std::string value;
    std::string printed;  // the string body as the encoder writes it
  };
  const std::vector<Case> cases = {
      {"node, ampersand quote and backslash", "Pw&9\"q<Z>\\k-LEAKTEST-x7",
       "Pw&9\\\"q<Z>\\\\k-LEAKTEST-x7"},
      {"node, control and astral", "K\x01y<\xc3\xa9>\tz&\xf0\x9f\x98\x80\x7f-9",
       "K\\u0001y<\xc3\xa9>\\tz&\xf0\x9f\x98\x80\x7f-9"},
      {"python ascii, control and astral", "K\x01y<\xc3\xa9>\tz&\xf0\x9f\x98\x80\x7f-9",
       "K\\u0001y<\\u00e9>\\tz&\\ud83d\\ude00\\u007f-9"},
      {"python ascii, non-ASCII only", "caf\xc3\xa9-\xe2\x82\xac-42", "caf\\u00e9-\\u20ac-42"},
      {"invalid byte, as it is", "ab\xff" "cd<e>", "ab\xef\xbf\xbd" "cd<e>"},
      {"invalid byte, ascii", "ab\xff" "cd<e>", "ab\\ufffdcd<e>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<store::Item> items = {oracle::MakeItem("S", c.value)};
    const std::vector<Secret> secrets = oracle::Views(items);
    const std::string input = "{\"p\":\"" + c.printed + "\"}\n";
    const std::string want = "{\"p\":\"[REDACTED_JSON]\"}\n";
    ApplyResult once = Apply(input, secrets, oracle::System());
    EXPECT_EQ(once.Output, want);
    EXPECT_EQ(once.MatchedItems, std::vector<std::string>{"S"});
    for (auto mode : {StreamingWriter::Mode::plain, StreamingWriter::Mode::ansiAware}) {
      for (size_t piece : {size_t{1}, input.size()}) {
        std::string streamed;
        FuncWriter sink([&](std::string_view p) {
          streamed.append(p);
          return base::Error();
        });
        StreamingWriter w(sink, secrets, mode);
        for (size_t at = 0; at < input.size(); at += piece) {
          ASSERT_FALSE(w.Write(std::string_view(input).substr(at, piece)));
        }
        ASSERT_FALSE(w.Flush());
        EXPECT_EQ(streamed, want) << "ansi " << (mode == StreamingWriter::Mode::ansiAware)
                                  << ", piece " << piece;
        EXPECT_EQ(w.Stats().MatchedItems, std::vector<std::string>{"S"});
      }
    }
    const std::vector<std::string> needles = Needles(c.value);
    EXPECT_NE(std::find(needles.begin(), needles.end(), c.printed), needles.end());
    EXPECT_EQ(NeedleCount(c.value), needles.size());
  }
}

// Values that every JSON encoder writes alike keep the table's fourteen forms and no more.
TEST(Forms_BuildForms, OrdinaryValuesGetNoFurtherJSONForms) {
  for (std::string_view v : {"sk-live-0123456789abcdef"sv, "ab\"c\\d e/f"sv, "tab\there\nnl"sv,
                             "a<b>c&d"sv, "p@ss w0rd&more"sv}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(v)));
    EXPECT_EQ(buildForms(v).size(), 14u);
    EXPECT_EQ(Needles(v).size(), 14u);
    EXPECT_EQ(NeedleCount(v), 14u);
  }
}

TEST(Forms_Encoders, SingleCharacters) {
  EXPECT_EQ(encodeHTMLEntity("A\n"), "&#x41;&#x0A;");
  EXPECT_EQ(encodeDoublePercent("A "), "%2541%2520");
  EXPECT_EQ(encodeUnicodeEscape("A\xc3\xa9\xf0\x9f\x98\x80\xed\xa0\x80"),
            "\\u0041\\u00E9\\u1F600\\uFFFD\\uFFFD\\uFFFD");
}

}  // namespace
}  // namespace velk::redactor
