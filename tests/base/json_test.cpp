/*
 * Pins the exact bytes the JSON encoders write and the exact messages the parser and the typed
 * readers give. The encoder tests start from reference vectors on disk, then use nested() for
 * sorted keys and record() for kept member order, and run both again through the wiping encoder.
 * The parser tests feed text in, and a round trip joins both directions. For typed reads, show()
 * turns a value or an error into one string, so a single table column can hold either. The tests
 * share no state and can run in any order.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/json_secret.hpp"
#include "base/secret.hpp"

namespace velk::base {
namespace {

// Every reference encoding of tricky strings and doubles must match byte for byte.
TEST(JsonEncode, MatchesReferenceVectors) {
  // VELK_SOURCE_DIR has to be a string literal, since it is joined to the rest of the path by
  // literal concatenation at compile time.
  const std::string path = VELK_SOURCE_DIR "/tests/testdata/json-encoding-vectors.jsonl";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "cannot open " << path;
  std::string line;
  size_t records = 0;
  size_t failures = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    ++records;
    const nlohmann::json rec = nlohmann::json::parse(line);
    const std::string want = rec.at("encoded").get<std::string>();
    std::string got;
    std::string input;
    if (rec.at("kind") == "string") {
      // String inputs are stored as hex, so a vector can carry bytes that are not valid UTF-8 and
      // could not stand in the JSON line itself.
      auto bytes = HexDecode(rec.at("input_hex").get<std::string>());
      ASSERT_TRUE(bytes) << line;
      input = std::string(bytes->begin(), bytes->end());
      got = EncodeString(input);
    } else {
      // Doubles are stored as their 64 bits in hex and cast back bit for bit, so no decimal
      // conversion can alter the input before EncodeFloat sees it.
      const auto bits = std::stoull(rec.at("bits").get<std::string>(), nullptr, 16);
      got = EncodeFloat(std::bit_cast<double>(static_cast<std::uint64_t>(bits)));
    }
    // The counter goes up only on a mismatch, because && skips it otherwise. The first 20
    // mismatches are printed; later ones still count towards the final check.
    if (got != want && ++failures <= 20) {
      ADD_FAILURE() << line << "\n  got: " << got;
    }
  }
  // Without this an empty vector file would pass, as the loop would have compared nothing.
  EXPECT_GT(records, 0u);
  EXPECT_EQ(failures, 0u);
}

// One row of the value table. Callables are used because Json and OrderedJson are different types
// that one field could not hold directly. The two callables of a row need not encode the same
// value: the integer limits row indents an empty array instead.
struct EncodeCase {
  const char* name;
  std::function<std::string()> compact;
  std::function<std::string()> indented;
  std::string wantCompact;
  std::string wantIndented;
};

// Members are added with "b" before "a", so sorted output cannot come from insertion order. In the
// inner object the expected order is Z, z, é, which is byte order: 0x5A, 0x7A, 0xC3.
Json nested() {
  Json v = Json::object();
  // 600.0 is a double on purpose: a whole number must be written as 600, without a fraction.
  v["b"] = Json::array({1, -2, 600.0, 0.5, true, nullptr});
  v["a"] = Json::object({{"Z", "<x & y>"}, {"z", Json::object()}, {"\xC3\xA9", Json::array()}});
  return v;
}

// The ordered counterpart of nested(): "details" holds b before a, so an encoder that sorted at
// any depth would change the expected text.
OrderedJson record() {
  OrderedJson r = OrderedJson::object();
  r["sequence"] = 1;
  r["timestamp"] = "2026-12-13T17:24:21.1234Z";
  r["details"] = OrderedJson::object({{"b", 1}, {"a", 2}});
  return r;
}

TEST(JsonEncode, ValuesCompactAndIndented) {
  const std::vector<EncodeCase> cases = {
      {"free-form maps sort keys by byte at every depth", [] { return Encode(nested()); },
       [] { return EncodeIndent(nested()); },
       R"({"a":{"Z":"\u003cx \u0026 y\u003e","z":{},"é":[]},"b":[1,-2,600,0.5,true,null]})",
       "{\n  \"a\": {\n    \"Z\": \"\\u003cx \\u0026 y\\u003e\",\n    \"z\": {},\n    \"é\": []\n"
       "  },\n  \"b\": [\n    1,\n    -2,\n    600,\n    0.5,\n    true,\n    null\n  ]\n}"},
      {"records keep member order", [] { return Encode(record()); },
       [] { return EncodeIndent(record()); },
       R"({"sequence":1,"timestamp":"2026-12-13T17:24:21.1234Z","details":{"b":1,"a":2}})",
       "{\n  \"sequence\": 1,\n  \"timestamp\": \"2026-12-13T17:24:21.1234Z\",\n"
       "  \"details\": {\n    \"b\": 1,\n    \"a\": 2\n  }\n}"},
      {"integer limits",
       [] {
         // The lowest signed and the highest unsigned value do not fit one common 64-bit type, and
         // neither is exact as a double, so both must be written from their own integer kind.
         return Encode(Json::array({std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::uint64_t>::max()}));
       },
       [] { return EncodeIndent(Json::array()); }, "[-9223372036854775808,18446744073709551615]",
       "[]"},
      {"scalars", [] { return Encode(Json("a\"\\\n\x01\x7f")); },
       [] { return EncodeIndent(Json(1e21)); }, "\"a\\\"\\\\\\n\\u0001\x7f\"", "1e+21"},
      {"bytes as base64",
       [] {
         return Encode(Json::binary({0x00, 0xff}));
       },
       [] { return EncodeIndent(Json(nullptr)); }, "\"AP8=\"", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.compact(), c.wantCompact) << c.name;
    EXPECT_EQ(c.indented(), c.wantIndented) << c.name;
  }
}

// The encoding into wiping text is the same encoding, byte for byte.
TEST(JsonEncode, SecretEncodingMatchesTheCompactOne) {
  // Fifty members of 40 letters each make well over 2000 bytes of output, so text that grows while
  // it is written is covered as well as short values.
  Json long_ = Json::object();
  for (int i = 0; i < 50; ++i) long_["k" + std::to_string(i)] = std::string(40, 'a' + i % 26);
  const Json values[] = {
      nested(),   long_,        Json("a\"\\\n\x01\x7f\xff"), Json::binary({0x00, 0xff}),
      Json(1e21), Json(nullptr)};
  // The third value ends in the invalid byte \xff, so both encoders must also agree on how they
  // treat bad text.
  for (const Json& v : values) EXPECT_EQ(EncodeSecret(v), Encode(v)) << Encode(v);
  EXPECT_EQ(EncodeSecret(record()), Encode(record()));
}

// Every string value is overwritten where it lies (nested in arrays and objects, short and
// long); names and other kinds of value stay.
TEST(JsonWipe, OverwritesEveryStringValue) {
  // A hundred characters are too long for the small buffer inside a std::string, so this text lies
  // in separately allocated memory, unlike a short one such as "s3cr3t" on common libraries.
  const std::string longText(100, 'L');
  Json v =
      Json::object({{"short", "s3cr3t"},
                    {"list", Json::array({"in-a-list", 7, Json::object({{"deep", longText}})})},
                    {"flag", true}});
  // The addresses are taken before the wipe, so the loop below looks at the very same string
  // objects. WipeStrings must therefore change them in place; replacing a value would leave these
  // pointers dangling.
  const std::string* where[] = {&v["short"].get_ref<const std::string&>(),
                                &v["list"][0].get_ref<const std::string&>(),
                                &v["list"][2]["deep"].get_ref<const std::string&>()};
  WipeStrings(v);
  for (const std::string* s : where) {
    // npos means that no byte other than zero is left. An emptied string would satisfy this too;
    // the ordered case below is the one that also requires the length of 100 to stay.
    EXPECT_EQ(s->find_first_not_of('\0'), std::string::npos) << *s;
  }
  EXPECT_EQ(v["list"][1], 7);
  EXPECT_EQ(v["flag"], true);
  EXPECT_TRUE(v.contains("short"));

  OrderedJson o = OrderedJson::object({{"token", longText}});
  WipeStrings(o);
  EXPECT_EQ(o["token"].get_ref<const std::string&>(), std::string(100, '\0'));
}

TEST(JsonEncode, NonFiniteNumbersAreRefused) {
  struct Case {
    double x;
    const char* want;
  };
  const std::vector<Case> cases = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    // The bad number sits in an array inside an object, behind a valid member, so the checked
    // encoder has to search the whole value and not just its top level.
    Json v = Json::object({{"ok", 1}, {"x", Json::array({c.x})}});
    auto checked = EncodeChecked(v);
    ASSERT_FALSE(checked) << c.want;
    EXPECT_EQ(checked.error().message(), c.want);
    // Here the number is the whole document, and an OrderedJson, so the indented form is checked
    // for the other type and without any nesting.
    auto indented = EncodeIndentChecked(OrderedJson(c.x));
    ASSERT_FALSE(indented);
    EXPECT_EQ(indented.error().message(), c.want);
    auto single = EncodeFloatChecked(c.x);
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().message(), c.want);
    // The unchecked encoder has no way to report an error and writes null in place of the number.
    EXPECT_EQ(Encode(v), R"({"ok":1,"x":[null]})");
  }
  auto fine = EncodeChecked(Json::array({0.25}));
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, "[0.25]");
}

TEST(JsonParse, SyntaxErrorsReadLikeTheUsualDecoder) {
  struct Case {
    std::string input;
    std::string want;
  };
  // The message depends on where reading stopped. In "01" the 0 is already a complete value, so
  // the 1 counts as text after it. The byte order mark is named by its first byte alone, 0xEF,
  // shown as ï. 1e400 is correct syntax and fails only because it exceeds the range of a double,
  // hence the different wording.
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {" \n\t ", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      // A value cut short inside a literal is reported at the blank the decoder adds at the end.
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", "invalid character 'ï' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fAlse", "invalid character 'A' in literal false (expecting 'a')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
      {"1e400", "json: cannot unmarshal number 1e400 into float64"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.input);
    ASSERT_FALSE(v) << c.input;
    EXPECT_EQ(v.error().message(), c.want) << c.input;
    // Both parsers must give the same message, so callers can switch between sorted and ordered
    // objects without seeing different errors.
    auto o = ParseOrdered(c.input);
    ASSERT_FALSE(o) << c.input;
    EXPECT_EQ(o.error().message(), c.want) << c.input;
  }
}

TEST(JsonParse, RepairsInvalidTextPerByte) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // Each invalid byte becomes its own U+FFFD: the cut sequence E2 82 gives two, the encoded
  // surrogate ED A0 80 three. The literals are split before "b" because a hex escape takes in
  // every hex digit that follows, and b is one. The last row passes the length 10, as the text
  // ends in a zero byte that would otherwise be lost.
  const std::vector<Case> cases = {
      {"invalid bytes",
       "\"a\xFF"
       "b\xE2\x82\"",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"valid multibyte kept", "\"\xC3\xA9\xF0\x9F\x98\x80\"", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"surrogate pair escape", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"lone high surrogate", R"("\ud800x")", "\xEF\xBF\xBDx"},
      {"lone low surrogate", R"("\uDC00")", "\xEF\xBF\xBD"},
      {"high before a pair", R"("\ud800\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"escapes", R"("\u003c\/\"\\\b\f\n\r\t\u0000")", std::string("</\"\\\b\f\n\r\t\0", 10)},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.input);
    ASSERT_TRUE(v) << c.name << ": " << v.error().message();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.name;
  }
  // Member names are repaired as well, so the member is found under the replacement character and
  // not under the raw byte.
  auto keyed = Parse("{\"k\xFF\":1}");
  ASSERT_TRUE(keyed);
  EXPECT_TRUE(keyed->contains("k\xEF\xBF\xBD"));
}

TEST(JsonParse, ValuesAndRoundTrip) {
  auto v = Parse(" {\"n\":18446744073709551616,\"i\":-3,\"u\":18446744073709551615,\"f\":1.5} ");
  ASSERT_TRUE(v);
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, so it is kept as
  // a double; the value one lower, in "u", stays an exact integer.
  EXPECT_TRUE((*v)["n"].is_number_float());
  EXPECT_EQ((*v)["i"].get<std::int64_t>(), -3);
  EXPECT_EQ((*v)["u"].get<std::uint64_t>(), 18446744073709551615u);

  // A line written by the encoder reads back to the same bytes, member order included.
  const std::string line =
      R"({"sequence":7,"type":"run","details":{"argv":["a\u003cb","\u2028"],"n":0.000001,"z":1e-7},"prev_hash":""})";
  auto ordered = ParseOrdered(line);
  ASSERT_TRUE(ordered);
  // The line is chosen so that each spelling has to be the encoder's own: < and U+2028 are
  // escaped, 0.000001 is written in plain digits, and 1e-7 with an exponent.
  EXPECT_EQ(Encode(*ordered), line);

  auto sorted = Parse(R"({"b":1,"a":2,"B":3})");
  ASSERT_TRUE(sorted);
  // Parse drops the input order; B (0x42) sorts before a (0x61).
  EXPECT_EQ(Encode(*sorted), R"({"B":3,"a":2,"b":1})");
}

TEST(JsonMember, ExactNameFirstThenCaseFolded) {
  // "name" and "NAME" differ only in case, so an exact match must win over a folded one. "Été" is
  // looked up as "éTÉ", which shows that folding reaches beyond ASCII.
  auto v = Parse(R"({"name":1,"NAME":2,"Été":3,"count":4})");
  ASSERT_TRUE(v);
  struct Case {
    const char* key;
    int want;  // 0: absent
  };
  const std::vector<Case> cases = {
      {"name", 1}, {"NAME", 2}, {"Name", 1}, {"éTÉ", 3}, {"COUNT", 4}, {"missing", 0},
  };
  for (const auto& c : cases) {
    const Json* m = Member(*v, c.key);
    if (c.want == 0) {
      EXPECT_EQ(m, nullptr) << c.key;
      continue;
    }
    ASSERT_NE(m, nullptr) << c.key;
    // Neither member is spelled "Name", so the result depends on which folded match is met first;
    // the test leaves that open and does not compare the 1 from the table.
    if (std::string_view(c.key) == "Name") {
      EXPECT_TRUE(m->get<int>() == 1 || m->get<int>() == 2);  // either spelling is a fold match
    } else {
      EXPECT_EQ(m->get<int>(), c.want) << c.key;
    }
  }
  // Looking for a member in a value that is not an object gives nullptr, the same as an absent
  // name.
  EXPECT_EQ(Member(Json::array({1}), "a"), nullptr);
  auto o = ParseOrdered(R"({"Token":"x"})");
  ASSERT_TRUE(o);
  ASSERT_NE(Member(*o, "token"), nullptr);
  EXPECT_EQ(*Member(*o, "token"), "x");
}

// Renders a result as text, with "error: " in front of a failure. The branches are chosen at
// compile time, since std::to_string would not compile for maps and lists. Bool and double have
// their own branches because it would print true as 1 and 0.25 as 0.250000.
template <typename T>
std::string show(const Result<T>& r) {
  if (!r) return "error: " + r.error().message();
  if constexpr (std::is_same_v<T, std::string>) {
    return *r;
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    std::string s;
    // Each entry ends in ";", so empty values remain visible: {"a":"x","b":null} shows as
    // "a=x;b=;" and ["a",null] as "a;;".
    for (const auto& [k, v] : *r) s += k + "=" + v + ";";
    return s;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::string s;
    for (const auto& v : *r) s += v + ";";
    return s;
  } else if constexpr (std::is_same_v<T, bool>) {
    return *r ? "true" : "false";
  } else if constexpr (std::is_same_v<T, double>) {
    return EncodeFloat(*r);
  } else {
    return std::to_string(*r);
  }
}

TEST(JsonRead, TypedValues) {
  struct Case {
    const char* input;
    std::function<std::string(const Json&)> read;
    std::string want;
  };
  auto str = [](const Json& v) { return show(GetString(v)); };
  auto i64 = [](const Json& v) { return show(GetInt64(v)); };
  auto u64 = [](const Json& v) { return show(GetUint64(v)); };
  auto boolean = [](const Json& v) { return show(GetBool(v)); };
  auto dbl = [](const Json& v) { return show(GetDouble(v)); };
  auto map = [](const Json& v) { return show(GetStringMap(v)); };
  auto list = [](const Json& v) { return show(GetStringList(v)); };
  // Null reads as the empty value of each type, also inside maps and lists. Integer errors print
  // the parsed number, not its source text: 1e2 was read as a double, so it is refused although it
  // is whole, and appears as 100. Likewise 18446744073709551616 appears as 18446744073709552000,
  // while 9223372036854775808 still fits an unsigned integer and is printed exactly.
  const std::vector<Case> cases = {
      {R"("x")", str, "x"},
      {"null", str, ""},
      {"1", str, "error: json: cannot unmarshal number into string"},
      {"[]", str, "error: json: cannot unmarshal array into string"},
      {"-5", i64, "-5"},
      {"null", i64, "0"},
      {"9223372036854775807", i64, "9223372036854775807"},
      {"9223372036854775808", i64,
       "error: json: cannot unmarshal number 9223372036854775808 into int64"},
      {"1.5", i64, "error: json: cannot unmarshal number 1.5 into int64"},
      {"1e2", i64, "error: json: cannot unmarshal number 100 into int64"},
      {R"("1")", i64, "error: json: cannot unmarshal string into int64"},
      {"18446744073709551615", u64, "18446744073709551615"},
      {"-1", u64, "error: json: cannot unmarshal number -1 into uint64"},
      {"18446744073709551616", u64,
       "error: json: cannot unmarshal number 18446744073709552000 into uint64"},
      {"true", boolean, "true"},
      {"null", boolean, "false"},
      {R"("true")", boolean, "error: json: cannot unmarshal string into bool"},
      {"3", dbl, "3"},
      {"0.25", dbl, "0.25"},
      {"{}", dbl, "error: json: cannot unmarshal object into float64"},
      {R"({"a":"x","b":null})", map, "a=x;b=;"},
      {"null", map, ""},
      {R"({"a":1})", map, "error: json: cannot unmarshal number into field a of type string"},
      {"[]", map, "error: json: cannot unmarshal array into map[string]string"},
      {R"(["a",null])", list, "a;;"},
      {"null", list, ""},
      {"[true]", list, "error: json: cannot unmarshal bool into string"},
      {R"("a")", list, "error: json: cannot unmarshal string into []string"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.input);
    ASSERT_TRUE(v) << c.input;
    EXPECT_EQ(c.read(*v), c.want) << c.input;
  }
}

TEST(JsonRead, TypedMembers) {
  auto v = ParseOrdered(R"({"Count":1.5,"name":"velk","tags":["a"],"env":{"K":"v"},"on":null})");
  ASSERT_TRUE(v);
  // The member is spelled "Count" but the error names "count": the message uses the name that was
  // asked for.
  EXPECT_EQ(show(GetInt64(*v, "count")),
            "error: json: cannot unmarshal number 1.5 into field count of type int64");
  EXPECT_EQ(show(GetString(*v, "NAME")), "velk");
  EXPECT_EQ(show(GetStringList(*v, "tags")), "a;");
  EXPECT_EQ(show(GetStringMap(*v, "env")), "K=v;");
  EXPECT_EQ(show(GetStringMap(*v, "ENV")), "K=v;");
  EXPECT_EQ(show(GetBool(*v, "on")), "false");
  // An absent member is not an error; it reads as the empty value, just as the null in "on" does.
  EXPECT_EQ(show(GetUint64(*v, "absent")), "0");
  EXPECT_EQ(show(GetDouble(*v, "name")),
            "error: json: cannot unmarshal string into field name of type float64");
  auto m = Parse(R"({"env":{"K":2}})");
  ASSERT_TRUE(m);
  // The path in the message goes one level deeper than the member asked for, naming the entry K
  // whose value is not a string.
  EXPECT_EQ(show(GetStringMap(*m, "env")),
            "error: json: cannot unmarshal number into field env.K of type string");
}

TEST(JsonEncode, Base64Field) {
  EXPECT_EQ(Base64Field(""), "");
  // The length is given explicitly because the text starts with a zero byte, at which a plain C
  // string would end. Two bytes fill three of the four base64 characters, so one "=" pads the
  // group.
  EXPECT_EQ(Base64Field(std::string_view("\x00\xff", 2)), "AP8=");
  EXPECT_EQ(Base64Field("velk"), "dmVsaw==");
}

// This form is not JSON: strings lose their quotes, null becomes <nil>, and map keys are sorted.
// Numbers change to an exponent between 123456 and 1234567 even when they are whole, and the
// exponent has at least two digits, so 0.00001 gives 1e-05 where the encoder would write a single
// digit.
TEST(JsonFormat, ValueInDefaultTextForm) {
  const struct {
    const char* json;
    const char* want;
  } cases[] = {
      {"null", "<nil>"},
      {"true", "true"},
      {"3", "3"},
      {"-2.5", "-2.5"},
      {"123456", "123456"},
      {"1234567", "1.234567e+06"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"1e100", "1e+100"},
      {"\"a b\"", "a b"},
      {"[1,\"x\",null]", "[1 x <nil>]"},
      {"{\"b\":[],\"a\":{\"c\":false}}", "map[a:map[c:false] b:[]]"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(FormatValue(*v), c.want) << c.json;
  }
}

}  // namespace
}  // namespace velk::base
