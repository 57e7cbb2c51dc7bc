/*
 * Exercises FlagSet by parsing word lists and checking the bound variables, the words left over
 * and the exact error text. Registering a flag hands back a pointer to its value, or takes the
 * caller's own storage, and Parse writes through it, so a test registers first, parses next and
 * reads last. Words from the first non-flag on are kept as arguments. The other tests cover which
 * flags count as set, moving a set, and the help listing.
 */
#include "base/flags.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace velk::base {
namespace {

using namespace std::chrono_literals;

// A set with one flag of each kind, the way commands define them.
struct Fixture {
  // Must stay the first member: the pointers below are initialised from it, in declaration order.
  FlagSet fs{"test"};
  std::string* name = fs.String("name", "dflt", "the name");
  bool* json = fs.Bool("json", false, "json output");
  int* limit = fs.Int("limit", 10, "row limit");
  std::int64_t* big = fs.Int64("big", 0, "large number");
  Duration* ttl = fs.Duration("ttl", 15min, "lifetime");
  std::vector<std::string> refs;
  Fixture() {
    // The handler captures this, so a Fixture must be used where it was built and not copied or
    // moved. An Error returned here becomes the reason in Parse's message.
    fs.Func("ref", "reference (repeatable)", [this](std::string_view v) -> Error {
      if (v == "bad") return Error::New("not a reference");
      refs.emplace_back(v);
      return {};
    });
  }
};

TEST(FlagSet_Parse, AcceptsTheUsualForms) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string name;
    bool json;
    int limit;
    std::vector<std::string> rest;
  };
  // A joined value starts after the first equals sign, so --name=x=y gives "x=y". Integers follow
  // their prefix: 0x1f is 31 and 010 is octal 8. A boolean takes a value only when joined, so in
  // "--json false" the second word ends the flags and stays an argument.
  const std::vector<Case> cases = {
      {"no words", {}, "dflt", false, 10, {}},
      {"one dash with space", {"-name", "x"}, "x", false, 10, {}},
      {"two dashes with equals", {"--name=x=y"}, "x=y", false, 10, {}},
      {"empty joined value", {"--name="}, "", false, 10, {}},
      {"value that looks like a flag", {"--name", "--json"}, "--json", false, 10, {}},
      {"bare boolean", {"--json"}, "dflt", true, 10, {}},
      {"boolean with false", {"-json=false"}, "dflt", false, 10, {}},
      {"boolean takes no separate value", {"--json", "false"}, "dflt", true, 10, {"false"}},
      {"boolean T", {"--json=T"}, "dflt", true, 10, {}},
      {"boolean 0", {"--json=0"}, "dflt", false, 10, {}},
      {"last occurrence wins", {"--limit", "3", "-limit=4"}, "dflt", false, 4, {}},
      {"hex integer", {"--limit=0x1f"}, "dflt", false, 31, {}},
      {"octal integer", {"--limit=010"}, "dflt", false, 8, {}},
      {"negative integer", {"--limit", "-5"}, "dflt", false, -5, {}},
      {"underscored integer", {"--limit=1_000"}, "dflt", false, 1000, {}},
      {"stops at first non-flag",
       {"--json", "pos", "--limit", "3"},
       "dflt",
       true,
       10,
       {"pos", "--limit", "3"}},
      {"double dash consumed", {"--json", "--", "--limit"}, "dflt", true, 10, {"--limit"}},
      {"only the first double dash consumed", {"--", "--"}, "dflt", false, 10, {"--"}},
      {"lone dash is an argument", {"-", "--json"}, "dflt", false, 10, {"-", "--json"}},
      {"empty word stops", {"", "--json"}, "dflt", false, 10, {"", "--json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new set for each row, since values written by one Parse would otherwise show up in the
    // next row.
    Fixture f;
    ASSERT_FALSE(f.fs.Parse(c.args));
    EXPECT_EQ(*f.name, c.name);
    EXPECT_EQ(*f.json, c.json);
    EXPECT_EQ(*f.limit, c.limit);
    EXPECT_EQ(f.fs.Args(), c.rest);
    EXPECT_EQ(f.fs.NArg(), static_cast<int>(c.rest.size()));
  }
}

TEST(FlagSet_Parse, ReportsErrorsInTheUsualWords) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The flag is named with one dash however it was typed. 99999999999 does not fit the int behind
  // limit, and 9223372036854775808 is one more than the largest int64, so both are out of range
  // rather than parse errors.
  const std::vector<Case> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--project-root=/a"}, "flag provided but not defined: -project-root"},
      {{"--name"}, "flag needs an argument: -name"},
      {{"--json=maybe"}, R"(invalid boolean value "maybe" for -json: parse error)"},
      {{"--json="}, R"(invalid boolean value "" for -json: parse error)"},
      {{"--limit", "ten"}, R"(invalid value "ten" for flag -limit: parse error)"},
      {{"--limit=99999999999"},
       R"(invalid value "99999999999" for flag -limit: value out of range)"},
      {{"--big=9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -big: value out of range)"},
      {{"--limit=1__0"}, R"(invalid value "1__0" for flag -limit: parse error)"},
      {{"--ttl", "soon"}, R"(invalid value "soon" for flag -ttl: parse error)"},
      {{"--ref", "bad"}, R"(invalid value "bad" for flag -ref: not a reference)"},
      {{"---json"}, "bad flag syntax: ---json"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Fixture f;
    Error err = f.fs.Parse(c.args);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
  }
}

// A value that may be a secret typed in the wrong place (a mapping without its name, say): its
// refusal names the flag and the reason but never repeats the text.
TEST(FlagSet_Parse, AValueNotQuotedInErrorsIsLeftOutOfItsRefusal) {
  class mappingValue final : public FlagValue {
   public:
    std::string String() const override { return {}; }
    // The reason returned here is still printed, so it must not contain the text either; only the
    // set's own quoting is turned off below.
    Error Set(std::string_view text) override {
      if (text.find('=') == std::string_view::npos) return Error::New("expected NAME=VALUE");
      return {};
    }
    bool QuotedInErrors() const override { return false; }
  };
  // Both the separate and the joined form are tried, as the message must be the same for each.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--map", "sk-live-typed"}, {"-map=sk-live-typed"}}) {
    FlagSet fs("run");
    mappingValue mapping;
    fs.Var(&mapping, "map", "NAME=VALUE");
    EXPECT_EQ(fs.Parse(args).message(), "invalid value for flag -map: expected NAME=VALUE")
        << args[0];
  }
}

TEST(FlagSet_Parse, HelpWordsGiveErrHelpUnlessDefined) {
  for (const std::string word : {"-h", "--help", "-help", "--h"}) {
    Fixture f;
    EXPECT_TRUE(Is(f.fs.Parse({word}), ErrHelp)) << word;
  }
  // A set that defines its own help flag gets an ordinary boolean, and Parse succeeds instead of
  // returning ErrHelp.
  FlagSet own("own");
  bool* help = own.Bool("help", false, "");
  ASSERT_FALSE(own.Parse({"--help"}));
  EXPECT_TRUE(*help);
  EXPECT_EQ(ErrHelp.message(), "flag: help requested");
}

TEST(FlagSet_Parse, ExtremesOfInt64AndDurations) {
  Fixture f;
  // The smallest int64 has a magnitude one above the largest positive value, so it is refused if
  // the digits are range-checked before the sign is applied.
  ASSERT_FALSE(f.fs.Parse({"--big=-9223372036854775808", "--ttl=1h30m"}));
  EXPECT_EQ(*f.big, INT64_MIN);
  EXPECT_EQ(*f.ttl, 90min);
}

TEST(FlagSet_Parse, FuncSeesEveryOccurrence) {
  Fixture f;
  ASSERT_FALSE(f.fs.Parse({"--ref", "a", "-ref=b", "--ref", "a"}));
  // Repeats are neither merged nor reordered: the second "a" is kept.
  EXPECT_EQ(f.refs, (std::vector<std::string>{"a", "b", "a"}));
}

TEST(FlagSet_State, TracksWhatWasSet) {
  Fixture f;
  ASSERT_FALSE(f.fs.Parse({"--limit", "3", "--json"}));
  EXPECT_TRUE(f.fs.IsSet("limit"));
  EXPECT_FALSE(f.fs.IsSet("name"));
  EXPECT_EQ(f.fs.NFlag(), 2);
  std::vector<std::string> seen;
  f.fs.Visit([&](const Flag& fl) { seen.push_back(fl.Name); });
  // Visit goes by name, not by command line order: limit was given first, yet json comes first. It
  // covers only flags that were set, while VisitAll covers those left at their default too.
  EXPECT_EQ(seen, (std::vector<std::string>{"json", "limit"}));
  seen.clear();
  f.fs.VisitAll([&](const Flag& fl) { seen.push_back(fl.Name); });
  EXPECT_EQ(seen, (std::vector<std::string>{"big", "json", "limit", "name", "ref", "ttl"}));

  const Flag* limit = f.fs.Lookup("limit");
  ASSERT_NE(limit, nullptr);
  // DefValue keeps the text from registration, so it still reads 10 after the value has become 3.
  EXPECT_EQ(limit->DefValue, "10");
  EXPECT_EQ(limit->Value->String(), "3");
  EXPECT_TRUE(f.fs.Lookup("json")->Value->IsBoolFlag());
  EXPECT_EQ(f.fs.Lookup("nope"), nullptr);
  // Asking for an argument that is not there gives an empty string, not an error.
  EXPECT_EQ(f.fs.Arg(0), "");

  // Setting a flag directly marks it as set, just as Parse does.
  EXPECT_FALSE(f.fs.Set("name", "set"));
  EXPECT_EQ(*f.name, "set");
  EXPECT_TRUE(f.fs.IsSet("name"));
  EXPECT_EQ(f.fs.Set("nope", "x").message(), "no such flag -nope");
}

TEST(FlagSet_State, VarFormsWriteCallerStorageAndSurviveMove) {
  std::string root = "stale";
  FlagSet fs("vars");
  fs.StringVar(&root, "project-root", "", "project root");
  bool* quiet = fs.Bool("q", false, "");
  // Registration writes the default into the caller's variable at once, so "stale" is gone before
  // any Parse.
  EXPECT_EQ(root, "");
  // The pointer returned by Bool and the caller's string must both still be the ones written after
  // the set has moved, so a value's address may not depend on where the FlagSet object is.
  FlagSet moved = std::move(fs);
  ASSERT_FALSE(moved.Parse({"-q", "--project-root", "/repo", "tail"}));
  EXPECT_EQ(root, "/repo");
  EXPECT_TRUE(*quiet);
  EXPECT_EQ(moved.Arg(0), "tail");
  // Defining a name twice is a programming error and throws; the names taken before the move still
  // count.
  EXPECT_THROW(moved.Bool("q", false, ""), std::logic_error);
}

TEST(FlagSet_PrintDefaults, UsesTheUsualLayout) {
  FlagSet fs("help");
  fs.Bool("y", false, "assume yes");
  fs.String("root", "", "the `dir` to scan");
  fs.String("label", "human-cli", "host label");
  fs.Int("n", 0, "count");
  fs.Duration("ttl", 30min, "lifetime\nof a session");
  fs.Bool("json", false, "json output");
  std::string out;
  fs.PrintDefaults(out);
  // Flags are listed by name. A one-letter boolean has its usage on the same line, and the others
  // start a new one. A word in backquotes replaces the type name, so root shows "dir". Defaults
  // that are empty, zero or false are left out, and string defaults are quoted.
  EXPECT_EQ(out,
            "  -json\n    \tjson output\n"
            "  -label string\n    \thost label (default \"human-cli\")\n"
            "  -n int\n    \tcount\n"
            "  -root dir\n    \tthe dir to scan\n"
            "  -ttl duration\n    \tlifetime\n    \tof a session (default 30m0s)\n"
            "  -y\tassume yes\n");
}

}  // namespace
}  // namespace velk::base
