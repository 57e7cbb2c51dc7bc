// The strict reading of one JSON object that the HTTP routes and the policy command share.
#include "httproutes/strict_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velk::httproutes {
namespace {

// Runs decodeFirstValue on short texts and checks its three outcomes: the decoded first value, the
// flag for text that follows it, and the error message. A jsonShape names the members an object
// may have; kFlat allows two at the top level, while policyDocumentShape() also judges the members
// of rules and of their match objects. The table covers the flag and the errors, and the two tests
// after it look at the decoded value itself.
const jsonShape kFlat = {{{"name"}, {"value"}}};

TEST(DecodeFirstValue, FirstValueTrailingTextAndUnknownMembers) {
  struct Case {
    const char* name;
    std::string text;
    const jsonShape* shape;
    std::string err;  // empty: decoded
    bool trailing = false;
  };
  const std::string rule =
      R"({"id":"r","match":{"consumer":"c","secret":"s","scope":"run"},"decision":"allow"})";
  const Case cases[] = {
      {"flat object", R"({"name":"a","value":1})", &kFlat, ""},
      {"names in any case", R"({"NAME":"a","Value":1})", &kFlat, ""},
      {"blank lines after the object", "{}\n \t\r\n", &kFlat, ""},
      {"second object", R"({"name":"a"}{})", &kFlat, "", true},
      {"stray text", "{} x", &kFlat, "", true},
      // Not JSON white space: text after the value, not part of it.
      {"no-break space", "{}\xc2\xa0", &kFlat, "", true},
      {"not an object is the caller's to judge", "[1,2]", &kFlat, ""},
      {"empty text", "", &kFlat, "unexpected end of JSON input"},
      {"blank text", " \n", &kFlat, "unexpected end of JSON input"},
      {"cut short", R"({"name":)", &kFlat, "unexpected end of JSON input"},
      {"malformed before the end", "{x}", &kFlat, "invalid character"},
      {"unknown member", R"({"name":"a","colour":1})", &kFlat, R"(json: unknown field "colour")"},
      // The members are judged before the text after them.
      {"unknown member then more", R"({"colour":1} {})", &kFlat, R"(json: unknown field "colour")"},
      {"unknown member named with a quote", R"({"a\"b":1})", &kFlat,
       R"(json: unknown field "a\"b")"},
      {"policy with rules", R"({"version":"0","rules":[)" + rule + "]}", &policyDocumentShape(),
       ""},
      {"unknown rule member", R"({"rules":[{"id":"r","when":1}]})", &policyDocumentShape(),
       R"(json: unknown field "when")"},
      {"unknown match member in a later rule", R"({"rules":[)" + rule + R"(,{"match":{"who":1}}]})",
       &policyDocumentShape(), R"(json: unknown field "who")"},
      {"match members are not document members", R"({"consumer":"c"})", &policyDocumentShape(),
       R"(json: unknown field "consumer")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeFirstValue(c.text, *c.shape);
    // An expected error ends the row here, so its trailing flag is not looked at.
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      // Searching backwards from position 0 can match only at the start, so the expected text is a
      // prefix: "invalid character" accepts whatever detail follows it.
      EXPECT_EQ(got.error().message().rfind(c.err, 0), 0u) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->trailing, c.trailing);
  }
}

// The nested member x is accepted though kFlat does not list it: the shape judges the outer object
// here, not what lies inside value.
TEST(DecodeFirstValue, KeepsTheFirstValueWhenMoreFollows) {
  auto got = decodeFirstValue(R"({"name":"a","value":[1,{"x":2}]} {"name":"b"})", kFlat);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->trailing);
  EXPECT_EQ(got->value, nlohmann::json::parse(R"({"name":"a","value":[1,{"x":2}]})"));
}

TEST(DecodeFirstValue, InvalidUTF8ReadsAsReplacementCharacters) {
  // The byte 0xff cannot occur in UTF-8; it comes back as U+FFFD, the bytes ef bf bd, and decoding
  // still succeeds.
  auto got = decodeFirstValue("{\"name\":\"a\xff\"}", kFlat);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->value["name"], "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace velk::httproutes
