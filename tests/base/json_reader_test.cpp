#include "base/json_reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

namespace velk::base {
namespace {

Json parsed(std::string_view text) {
  auto j = Parse(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// One typed read of member "m", printing what it read. Every output starts non-empty, so a read
// that leaves it alone shows.
using Read = std::function<std::string(MemberReader&)>;

std::string readStr(MemberReader& r) {
  std::string s = "preset";
  r.Str("m", s);
  return s;
}
std::string readSecret(MemberReader& r) {
  SecretString s = "preset";
  r.Str("m", s);
  return s.str();
}
std::string readInt(MemberReader& r) {
  std::int64_t n = 7;
  r.Int("m", n);
  return std::to_string(n);
}
std::string readBool(MemberReader& r) {
  bool b = true;
  r.Bool("m", b);
  return b ? "true" : "false";
}
std::string readList(MemberReader& r) {
  std::vector<std::string> l = {"preset"};
  r.StrList("m", l);
  std::string out = "[";
  for (size_t i = 0; i < l.size(); ++i) out += (i == 0 ? "" : " ") + l[i];
  return out + "]";
}
std::string readMap(MemberReader& r) {
  std::map<std::string, std::string> m = {{"preset", "x"}};
  r.StrMap("m", m);
  std::string out;
  for (const auto& [k, v] : m) out += k + "=" + v + ";";
  return out;
}

struct TypedCase {
  const char* name;
  Read read;
  const char* value;                                     // a good member value, as JSON text
  std::string want;                                      // what it reads as
  std::string empty;                                     // what an absent or null member reads as
  std::vector<std::pair<const char*, std::string>> bad;  // member values and their errors
};

// A good value reads under its own name and a case-folded one; absent and null read as the empty
// value (replacing what the output held); a value of the wrong type fails naming the member.
TEST(MemberReader, TypedReads) {
  const std::vector<TypedCase> cases = {
      {"Str",
       readStr,
       R"("v")",
       "v",
       "",
       {{"1", "json: cannot unmarshal number into field m of type string"}}},
      {"Str into text that wipes itself",
       readSecret,
       R"("v")",
       "v",
       "",
       {{"1", "json: cannot unmarshal number into field m of type string"}}},
      {"Int",
       readInt,
       "-42",
       "-42",
       "0",
       {{"1.5", "json: cannot unmarshal number 1.5 into field m of type int64"},
        {R"("1")", "json: cannot unmarshal string into field m of type int64"}}},
      {"Bool",
       readBool,
       "false",
       "false",
       "false",
       {{R"("true")", "json: cannot unmarshal string into field m of type bool"}}},
      {"StrList",
       readList,
       R"(["a",null,"b"])",
       "[a  b]",
       "[]",
       {{"{}", "json: cannot unmarshal object into field m of type []string"},
        {R"(["a",2])", "json: cannot unmarshal number into field m of type string"}}},
      {"StrMap",
       readMap,
       R"({"b":"2","a":"1"})",
       "a=1;b=2;",
       "",
       {{"[]", "json: cannot unmarshal array into field m of type map[string]string"},
        {R"({"k":true})", "json: cannot unmarshal bool into field m.k of type string"}}},
  };
  const auto run = [](const Read& read, const std::string& doc, const std::string& want,
                      const std::string& wantErr) {
    SCOPED_TRACE(doc);
    const Json j = parsed(doc);
    MemberReader r(j);
    const std::string got = read(r);
    EXPECT_EQ(r.err.message(), wantErr);
    if (wantErr.empty()) {
      EXPECT_EQ(got, want);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.read, fmt::format(R"({{"m":{}}})", c.value), c.want, "");
    run(c.read, fmt::format(R"({{"M":{}}})", c.value), c.want, "");
    run(c.read, R"({"x":1})", c.empty, "");
    run(c.read, R"({"m":null})", c.empty, "");
    for (const auto& [value, wantErr] : c.bad) {
      run(c.read, fmt::format(R"({{"m":{}}})", value), "", wantErr);
    }
  }
}

// After the first failure every read leaves its output alone and the first error stays.
TEST(MemberReader, KeepsTheFirstErrorAndStopsReading) {
  const Json doc = parsed(R"({"a":"x","n":"not a number","b":true,"s":"later","o":{}})");
  MemberReader r(doc);
  std::string a;
  r.Str("a", a);
  EXPECT_EQ(a, "x");
  std::int64_t n = 0;
  r.Int("n", n);
  const std::string first = "json: cannot unmarshal string into field n of type int64";
  ASSERT_EQ(r.err.message(), first);

  bool b = false;
  r.Bool("b", b);
  EXPECT_FALSE(b);
  std::string s = "untouched";
  r.Str("s", s);
  EXPECT_EQ(s, "untouched");
  r.Str("missing", s);  // an absent member would otherwise read as ""
  EXPECT_EQ(s, "untouched");
  SecretString token = "untouched";
  r.Str("s", token);
  r.Str("missing", token);
  EXPECT_EQ(token, "untouched");
  r.Take(Result<std::string>("taken"), s);
  EXPECT_EQ(s, "untouched");
  r.Take(Result<std::string>(Fail(Error::New("second"))), s);
  EXPECT_EQ(s, "untouched");
  EXPECT_EQ(r.Find("o"), nullptr);
  EXPECT_EQ(r.FindObject("a", "T"), nullptr);
  Time t = Time::FromUnix(5);
  r.TimeText("s", t);
  EXPECT_EQ(t, Time::FromUnix(5));
  EXPECT_EQ(r.err.message(), first);
}

TEST(MemberReader, TakeMovesAValueOrKeepsTheError) {
  const Json doc = Json::object();
  MemberReader r(doc);
  std::optional<std::int64_t> out;
  r.Take(Result<std::int64_t>(3), out);  // a value of T into any output assignable from T
  EXPECT_EQ(out, 3);
  r.Take(Result<std::int64_t>(Fail(Error::New("first"))), out);
  EXPECT_EQ(out, 3);
  EXPECT_EQ(r.err.message(), "first");
}

// Find: absent and null are nullptr; names match without regard to case. The kind-checked forms
// fail on a member of another kind and read it as absent.
TEST(MemberReader, FindAndKindCheckedFind) {
  const Json doc = parsed(R"({"Obj":{"k":1},"arr":[1],"str":"s","nul":null,"num":2})");
  {
    MemberReader r(doc);
    EXPECT_EQ(r.Find("absent"), nullptr);
    EXPECT_EQ(r.Find("nul"), nullptr);
    const Json* o = r.Find("obj");
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(o->is_object());
    EXPECT_EQ(r.FindObject("OBJ", "T"), o);
    ASSERT_NE(r.FindArray("arr", "[]T"), nullptr);
    ASSERT_NE(r.FindString("str", "time"), nullptr);
    EXPECT_EQ(r.FindObject("absent", "T"), nullptr);
    EXPECT_EQ(r.FindArray("nul", "[]T"), nullptr);
    EXPECT_FALSE(r.err);
  }
  struct KindCase {
    const char* name;
    std::function<const Json*(MemberReader&)> find;
    std::string wantErr;
  };
  const std::vector<KindCase> cases = {
      {"object", [](MemberReader& r) { return r.FindObject("arr", "Rec"); },
       "json: cannot unmarshal array into field arr of type Rec"},
      {"array", [](MemberReader& r) { return r.FindArray("obj", "[]Rec"); },
       "json: cannot unmarshal object into field obj of type []Rec"},
      {"string", [](MemberReader& r) { return r.FindString("num", "[]byte"); },
       "json: cannot unmarshal number into field num of type []byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemberReader r(doc);
    EXPECT_EQ(c.find(r), nullptr);
    EXPECT_EQ(r.err.message(), c.wantErr);
  }
}

// With a type name, a value that is neither null nor an object starts as an error; without one,
// and for null, it reads as an object without members.
TEST(MemberReader, ValuesThatAreNotObjects) {
  const Json list = parsed("[1]");
  const Json null;
  EXPECT_EQ(MemberReader(list, "Thing").err.message(), "json: cannot unmarshal array into Thing");
  EXPECT_EQ(MemberReader(parsed(R"("s")"), "object").err.message(),
            "json: cannot unmarshal string into object");
  for (const Json* doc : {&list, &null}) {
    MemberReader r(*doc);
    std::string s = "preset";
    r.Str("m", s);
    EXPECT_EQ(s, "");
    EXPECT_EQ(r.Find("m"), nullptr);
    EXPECT_FALSE(r.err);
  }
  MemberReader typedNull(null, "Thing");
  EXPECT_FALSE(typedNull.err);
}

// Times as RFC 3339 text: absent, null and "" leave the output as it is; a non-string member is
// reported as a string type error; bad text keeps the parser's error.
TEST(MemberReader, TimeText) {
  const Time preset = Time::FromUnix(1);
  const Time want = Time::FromUnix(1700000000, 500);
  struct TimeCase {
    const char* name;
    const char* doc;
    std::optional<Time> want;  // nullopt: the output keeps its preset value
    std::string wantErr;
  };
  const std::vector<TimeCase> cases = {
      {"text", R"({"t":"2023-11-14T22:13:20.0000005Z"})", want, ""},
      {"case folded", R"({"T":"2023-11-14T22:13:20.0000005Z"})", want, ""},
      {"absent", R"({})", std::nullopt, ""},
      {"null", R"({"t":null})", std::nullopt, ""},
      {"empty", R"({"t":""})", std::nullopt, ""},
      {"number", R"({"t":5})", std::nullopt,
       "json: cannot unmarshal number into field t of type string"},
      {"bad text", R"({"t":"yesterday"})", std::nullopt,
       ParseRFC3339("yesterday").error().message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json doc = parsed(c.doc);
    {
      MemberReader r(doc);
      Time t = preset;
      r.TimeText("t", t);
      EXPECT_EQ(r.err.message(), c.wantErr);
      EXPECT_EQ(t, c.want.value_or(preset));
    }
    {
      MemberReader r(doc);
      std::optional<Time> t;
      r.TimeText("t", t);
      EXPECT_EQ(r.err.message(), c.wantErr);
      EXPECT_EQ(t, c.want);
    }
  }
}

}  // namespace
}  // namespace velk::base
