#include "base/json_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::base {
namespace {

// Each case scans `text` from `at` and names the text the scan should cover.
struct EndCase {
  std::string text;
  std::size_t at;
  std::string want;
};

TEST(JsonScan, ValueEnd_FollowsStringsBracketsAndEscapes) {
  const std::vector<EndCase> cases = {
      // strings and their escapes
      {R"("abc" ,)", 0, R"("abc")"},
      {R"("a\"b",1)", 0, R"("a\"b")"},
      {R"("a\\" ,"b")", 0, R"("a\\")"},
      {R"("a\\\"b" x)", 0, R"("a\\\"b")"},
      {R"("\u0022" x)", 0, R"("\u0022")"},
      {R"("}]{[" x)", 0, R"("}]{[")"},
      // containers: brackets inside strings do not count, nesting does
      {R"({"a":"}"} x)", 0, R"({"a":"}"})"},
      {R"(["]",["["]] x)", 0, R"(["]",["["]])"},
      {R"({"a":{"b":[1,{"c":"\"}"}]}},2)", 0, R"({"a":{"b":[1,{"c":"\"}"}]}})"},
      {"{ \"a\" :\t[ 1 ,\r\n2 ] } 3", 0, "{ \"a\" :\t[ 1 ,\r\n2 ] }"},
      {R"({}{})", 0, "{}"},
      // scalars stop at white space and at the bytes that cannot continue them
      {"true}", 0, "true"},
      {"-1.5e+3]", 0, "-1.5e+3"},
      {"null,1", 0, "null"},
      {"12 34", 0, "12"},
      {"1\t", 0, "1"},
      {"1\n", 0, "1"},
      {"1\r", 0, "1"},
      {R"(1"x")", 0, "1"},
      {"1{}", 0, "1"},
      {"1:2", 0, "1"},
      {"1\v2", 0, "1\v2"},  // not JSON white space: the decoder refuses it later
      // a position holding a byte that ends values is an empty value
      {",1", 0, ""},
      {"]", 0, ""},
      {":", 0, ""},
      // from the middle of the text
      {R"([1,"two",{"3":3}])", 3, R"("two")"},
      {R"([1,"two",{"3":3}])", 9, R"({"3":3})"},
      // truncated input runs to the end
      {R"("abc)", 0, R"("abc)"},
      {R"("abc\)", 0, R"("abc\)"},
      {R"({"a":1)", 0, R"({"a":1)"},
      {R"([1,[2])", 0, R"([1,[2])"},
      {R"({"a":"})", 0, R"({"a":"})"},
      {"tru", 0, "tru"},
      {"", 0, ""},
      {"1", 1, ""},
  };
  for (const EndCase& c : cases) {
    const std::size_t end = JsonValueEnd(c.text, c.at);
    ASSERT_GE(end, c.at) << c.text;
    EXPECT_EQ(std::string_view(c.text).substr(c.at, end - c.at), c.want) << c.text;
  }
}

TEST(JsonScan, StringEndAndSkipSpace) {
  const std::vector<EndCase> strings = {
      {R"("" x)", 0, R"("")"},
      {R"("a\"" x)", 0, R"("a\"")"},
      {R"("a\\"" x)", 0, R"("a\\")"},
      {R"(x "y" z)", 2, R"("y")"},
      {R"("open)", 0, R"("open)"},
      {R"("ends in a backslash\)", 0, R"("ends in a backslash\)"},
  };
  for (const EndCase& c : strings) {
    const std::size_t end = JsonStringEnd(c.text, c.at);
    EXPECT_EQ(std::string_view(c.text).substr(c.at, end - c.at), c.want) << c.text;
  }
  const std::vector<EndCase> spaces = {
      {" \t\r\nx", 0, " \t\r\n"},
      {"x ", 0, ""},
      {"a  b", 1, "  "},
      {"\v\f x", 0, ""},
      {"  ", 0, "  "},
      {"", 0, ""},
  };
  for (const EndCase& c : spaces) {
    const std::size_t end = SkipJsonSpace(c.text, c.at);
    EXPECT_EQ(std::string_view(c.text).substr(c.at, end - c.at), c.want)
        << testing::PrintToString(c.text);
  }
}

TEST(JsonScan, Members_KeepsRawKeysAndValues) {
  struct Case {
    std::string text;
    std::size_t open;
    std::optional<std::vector<std::pair<std::string, std::string>>> want;
  };
  using Members = std::vector<std::pair<std::string, std::string>>;
  const std::vector<Case> cases = {
      {"{}", 0, Members{}},
      {"{ \n }", 0, Members{}},
      {R"({"a":1})", 0, Members{{R"("a")", "1"}}},
      {" {\n \"a\" :\t\"x\" ,\r\n\"b\":[1,{\"c\":\"}\"}] } ", 1,
       Members{{R"("a")", R"("x")"}, {R"("b")", R"([1,{"c":"}"}])"}}},
      {R"({"k\"}":{"x":"{"},"id":-1.5e3,"n":null})", 0,
       Members{{R"("k\"}")", R"({"x":"{"})"}, {R"("id")", "-1.5e3"}, {R"("n")", "null"}}},
      {R"({"a":1,"a":2})", 0, Members{{R"("a")", "1"}, {R"("a")", "2"}}},
      // an inner object by the position of its brace; the rest of the text is not read
      {R"({"outer":{"in":true}} trailing)", 9, Members{{R"("in")", "true"}}},
      {R"({"a":1} trailing)", 0, Members{{R"("a")", "1"}}},
      // not an object
      {"[1]", 0, std::nullopt},
      {R"("{")", 0, std::nullopt},
      {"", 0, std::nullopt},
      {"{}", 2, std::nullopt},
      // not shaped like an object's members
      {R"({"a" 1})", 0, std::nullopt},
      {R"({"a":})", 0, std::nullopt},
      {R"({"a":1,})", 0, std::nullopt},
      {R"({"a":1 "b":2})", 0, std::nullopt},
      {R"({a:1})", 0, std::nullopt},
      // truncated
      {"{", 0, std::nullopt},
      {R"({"a")", 0, std::nullopt},
      {R"({"a":1)", 0, std::nullopt},
      {R"({"a":1,)", 0, std::nullopt},
      {R"({"a":"x})", 0, std::nullopt},
      {R"({"a)", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = JsonMembers(c.text, c.open);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    Members raw;
    for (const JsonMemberSpan& m : *got) {
      raw.emplace_back(c.text.substr(m.keyBegin, m.keyEnd - m.keyBegin),
                       c.text.substr(m.valueBegin, m.valueEnd - m.valueBegin));
    }
    EXPECT_EQ(raw, *c.want) << c.text;
  }
}

}  // namespace
}  // namespace velk::base
