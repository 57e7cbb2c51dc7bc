// The first value of a text, read as a stream decoder reads it.
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace velk::base {
namespace {

// Checks the split point of ParseFirst: blanks before the value are consumed, while everything
// after its last byte comes back in rest untouched. For "{}\n \t" that leaves "\n \t", and for
// "123abc" the number stops at the first byte that cannot continue it. Repair stays inside the
// value, so the \xff behind the object is still a raw byte in rest.
TEST(ParseFirst, TheFirstValueAndWhatFollowsIt) {
  struct Case {
    const char* name;
    std::string text;
    std::string value;  // as JSON text
    std::string rest;
  };
  const Case cases[] = {
      {"object alone", R"({"a":1})", R"({"a":1})", ""},
      {"object then blanks", "{}\n \t", "{}", "\n \t"},
      {"second object", R"({"a":1}{"b":2})", R"({"a":1})", R"({"b":2})"},
      {"garbage after a list", "[1, 2] x", "[1,2]", " x"},
      {"white space before", " \r\n{}", "{}", ""},
      {"number ended by text", "123abc", "123", "abc"},
      {"number at the end", "-1.5e3", "-1500.0", ""},
      {"literal then text", "true,", "true", ","},
      {"string then text", R"("s"x)", R"("s")", "x"},
      {"invalid UTF-8 repaired inside, then more", "{\"a\":\"\xff\"} \xff", "{\"a\":\"\\ufffd\"}",
       " \xff"},
      {"unpaired surrogate repaired", R"(["\udc00"]!)", "[\"\\ufffd\"]", "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Preset to a text that no case expects, so a call that never wrote rest would fail even where
    // the expected rest is empty.
    std::string_view rest = "unset";
    auto got = ParseFirst(c.text, &rest);
    ASSERT_TRUE(got) << got.error().message();
    // Compared as parsed values rather than as text, so spacing and number spelling do not matter:
    // "[1, 2]" equals "[1,2]" and -1.5e3 equals -1500.0.
    EXPECT_EQ(*got, nlohmann::json::parse(c.value));
    EXPECT_EQ(rest, c.rest);
    EXPECT_TRUE(ParseFirst(c.text));  // the rest is optional
  }
}

TEST(ParseFirst, ErrorsAreParsesUpToTheEndOfTheValue) {
  struct Case {
    const char* name;
    std::string text, err;
  };
  const Case cases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"blanks", " \n", "unexpected end of JSON input"},
      {"cut object", R"({"a":)", "unexpected end of JSON input"},
      {"cut literal", "nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"bad start", "x{}", "invalid character 'x' looking for beginning of value"},
      {"bad member", "{x} {}", "invalid character 'x' looking for beginning of object key string"},
      {"number beyond double", "1e400 x", "json: cannot unmarshal number 1e400 into float64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseFirst(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
  }
}

}  // namespace
}  // namespace velk::base
