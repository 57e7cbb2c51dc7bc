// The lenient body of the unlock, lock, restart, lease-revoke and approval-decision routes:
// empty reads as {}, only the first JSON value counts, it must be an object.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "httpapi/http.hpp"
#include "httproutes/http_side.hpp"

namespace velk::httproutes {
namespace {

// The text for a body that decodes well but is no object. expectLenient uses it to tell that
// refusal from a decoding error.
constexpr std::string_view kNotAnObject = "body must be a JSON object";

struct lenientCase {
  const char* name;
  std::string body;
  // Accepted: the value read. Refused: "" for a decoding error, else the error text.
  std::string want;
  // Defaults to true so that accepted rows can leave it out; a refused row has to end in false.
  bool accepted = true;
};

// Checks one body against one of three outcomes: accepted with a value, refused with an exact
// text, or refused by the decoder with a text the row leaves open.
void expectLenient(const lenientCase& c) {
  SCOPED_TRACE(c.name);
  httpapi::Request r;
  r.body = c.body;
  auto got = readLenientBody(r);
  if (c.accepted) {
    ASSERT_TRUE(got) << got.error().message();
    // Both sides are compared as parsed values, so spacing, member order and the way a character
    // is escaped make no difference.
    EXPECT_EQ(*got, nlohmann::json::parse(c.want));
    return;
  }
  ASSERT_FALSE(got) << got->dump();
  // An empty want still excludes one text: a malformed body must not be reported as a valid value
  // of the wrong type.
  if (c.want.empty()) {
    EXPECT_NE(got.error().message(), kNotAnObject);
  } else {
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(LenientBody, AcceptedAndRefusedBodies) {
  // Where the first value ends decides the kind of refusal. In "123abc" the number 123 is already
  // complete, so the body is refused as not an object, while "[" never completes a value and is a
  // decoding error. The same rule lets garbage, a cut list or a stray byte follow a complete
  // object without harm. The bytes c2 a0 are a no-break space, which counts as blank here although
  // JSON itself does not allow it.
  const lenientCase cases[] = {
      {"empty", "", "{}"},
      {"blanks", " \n\t\r ", "{}"},
      {"unicode white space only", "\xc2\xa0\f\v", "{}"},
      {"empty object", "{}", "{}"},
      {"members", R"({"cause":"rotation","n":1})", R"({"cause":"rotation","n":1})"},
      {"nested", R"({"a":{"b":[1,{"c":null}]}})", R"({"a":{"b":[1,{"c":null}]}})"},
      {"white space around", " \n {\"a\":1} \n", R"({"a":1})"},
      {"names differing in case both kept", R"({"A":1,"a":2})", R"({"A":1,"a":2})"},
      {"a second object is not read", R"({"a":1}{"b":2})", R"({"a":1})"},
      {"garbage after the object is not read", "{\"a\":1} x ]", R"({"a":1})"},
      {"a cut value after the object is not read", "{\"a\":1}\n[", R"({"a":1})"},
      {"invalid UTF-8 after the object is not read", "{\"a\":1}\xff", R"({"a":1})"},
      {"escapes", R"({"a":"\u00e9\n\"\ud83d\ude00"})", R"({"a":"\u00e9\n\"\ud83d\ude00"})"},
      {"list", "[]", std::string(kNotAnObject), false},
      {"number", "1", std::string(kNotAnObject), false},
      {"number with text after it", "123abc", std::string(kNotAnObject), false},
      {"string", R"("s")", std::string(kNotAnObject), false},
      {"null", "null", std::string(kNotAnObject), false},
      {"true", "true", std::string(kNotAnObject), false},
      {"list then object", "[]{}", std::string(kNotAnObject), false},
      {"cut object", "{", "", false},
      {"cut member", R"({"a":)", "", false},
      {"cut string", R"({"a":"b)", "", false},
      {"cut list", "[", "", false},
      {"bare word", "x", "", false},
      {"cut literal", "nul", "", false},
      {"unquoted name", "{x}", "", false},
      {"missing value", R"({"a":})", "", false},
      {"trailing comma", R"({"a":1,})", "", false},
      {"single quotes", "{'a':1}", "", false},
      {"control character in a string", "{\"a\":\"\x01\"}", "", false},
      {"bad escape", R"({"a":"\x"})", "", false},
      {"leading zero", R"({"a":01})", "", false},
      {"comment", "{/* c */}", "", false},
  };
  for (const lenientCase& c : cases) expectLenient(c);
}

// Bodies the one JSON parser reads as every other JSON text of the system is read.
TEST(LenientBody, ReadsAsTheParserReadsEveryText) {
  // The lists sit inside an object, so the text nests 10002 levels deep. It is well formed, and
  // depth is the sole reason to refuse it.
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  // Bad bytes and lone surrogates inside a string are not errors; each becomes U+FFFD. The byte
  // order mark is refused at its first byte, ef, which the message shows as the character U+00EF,
  // written c3 af in UTF-8. 1e400 is valid JSON but above the largest double, about 1.8e308. The
  // last two bodies also appear in the other table, here with their exact texts.
  const lenientCase cases[] = {
      {"invalid UTF-8 in a string", "{\"a\":\"x\xff\"}", "{\"a\":\"x\\ufffd\"}"},
      {"unpaired surrogate", R"({"a":"\ud800"})", "{\"a\":\"\\ufffd\"}"},
      {"byte order mark", "\xef\xbb\xbf{}",
       "invalid character '\xc3\xaf' looking for beginning of value", false},
      {"number beyond double", R"({"a":1e400})", "json: cannot unmarshal number 1e400 into float64",
       false},
      {"nesting too deep", "{\"a\":" + deep + "}", "invalid character '[' exceeded max depth",
       false},
      {"cut object", "{", "unexpected end of JSON input", false},
      {"unquoted name", "{x}", "invalid character 'x' looking for beginning of object key string",
       false},
  };
  for (const lenientCase& c : cases) expectLenient(c);
}

}  // namespace
}  // namespace velk::httproutes
