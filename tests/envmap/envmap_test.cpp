/*
 * Checks the rules for the three groups of environment entries (env, files and literal_env) and
 * the flag that collects the literal ones. Validate gets whole tables and reports a single fault,
 * while LiteralFlag applies the literal rules to each NAME=VALUE text as it arrives and adds a
 * check for duplicates. Both report through base::Error, whose empty message stands for success.
 * The expected messages are compared in full, so a change of wording in the checked code has to be
 * repeated here.
 */
#include "envmap/envmap.hpp"

#include <gtest/gtest.h>

#include "base/flags.hpp"

namespace velk::envmap {
namespace {

using namespace std::string_literals;

struct ValidateCase {
  std::string name;
  Table env, files, literal;
  // Compared with the whole message, so a case that breaks two rules also fixes which one is
  // reported.
  std::string want;  // "" = valid
};

// The reserved prefix is VELK_ in any letter case, so velk_x is refused while VELK without the
// underscore passes. It binds literals only: an env entry VELK_X holds a reference and is
// accepted. The NUL cases need the s suffix on their strings, because a plain literal would end at
// the first NUL and the fault would never reach Validate.
TEST(Envmap, Validate_ReportsTheFirstFault) {
  const std::vector<ValidateCase> cases = {
      {"all empty", {}, {}, {}, ""},
      {"valid mix", {{"API_KEY", "secret_01"}}, {{"CERT", "@cert"}}, {{"MODE", "dev"}}, ""},
      {"bad env name", {{"1ABC", "x"}}, {}, {}, R"(invalid environment name "1ABC" in env)"},
      {"bad literal name",
       {},
       {},
       {{"A-B", "x"}},
       R"(invalid environment name "A-B" in literal_env)"},
      {"empty name", {}, {{"", "x"}}, {}, R"(invalid environment name "" in files)"},
      {"env and files",
       {{"TOKEN", "a"}},
       {{"TOKEN", "b"}},
       {},
       R"(environment destination "TOKEN" appears in both env and files)"},
      {"files and literal",
       {},
       {{"TOKEN", "a"}},
       {{"TOKEN", "b"}},
       R"(environment destination "TOKEN" appears in both files and literal_env)"},
      {"case differs is no clash", {{"Token", "a"}}, {{"TOKEN", "b"}}, {}, ""},
      {"NUL in env", {{"A", "x\0y"s}}, {}, {}, R"(env value for "A" contains NUL)"},
      {"NUL in literal", {}, {}, {{"A", "\0"s}}, R"(literal_env value for "A" contains NUL)"},
      {"reserved literal",
       {},
       {},
       {{"VELK_HOME", "x"}},
       R"(literal_env destination "VELK_HOME" is reserved for VELK)"},
      {"reserved lower case",
       {},
       {},
       {{"velk_x", "x"}},
       R"(literal_env destination "velk_x" is reserved for VELK)"},
      {"VELK alone is fine", {}, {}, {{"VELK", "x"}}, ""},
      {"VELK_ in env is a reference", {{"VELK_X", "ref"}}, {}, {}, ""},
      {"blank env reference",
       {{"A", " \t"}},
       {},
       {},
       "env reference for \"A\" is empty; use --literal-env (MCP literal_env) for configuration "
       "values"},
      {"empty files reference",
       {},
       {{"A", ""}},
       {},
       "files reference for \"A\" is empty; use --literal-env (MCP literal_env) for configuration "
       "values"},
      {"blank literal is fine", {}, {}, {{"A", "  "}, {"B", ""}}, ""},
      // The first group wins, and within it the smallest name (upper case sorts first).
      {"first group first",
       {{"b", ""}},
       {{"1", "x"}},
       {},
       "env reference for \"b\" is empty; use --literal-env (MCP literal_env) for configuration "
       "values"},
      {"smallest name first",
       {{"a", ""}, {"Z-", "x"}},
       {},
       {},
       R"(invalid environment name "Z-" in env)"},
  };
  for (const auto& c : cases) {
    // A valid input yields an error object with an empty message, which lets one comparison serve
    // both outcomes.
    base::Error err = Validate(c.env, c.files, c.literal);
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
}

TEST(Envmap, Names_AreSortedByByte) {
  EXPECT_TRUE(Names({}).empty());
  // In byte order B is 0x42, _ is 0x5F, a is 0x61 and b is 0x62, so the underscore falls between
  // the upper and lower case letters.
  EXPECT_EQ(Names({{"b", ""}, {"B", ""}, {"a", ""}, {"_", ""}}),
            (std::vector<std::string>{"B", "_", "a", "b"}));
}

TEST(Envmap, LiteralFlag_CollectsEntries) {
  LiteralFlag flag;
  EXPECT_EQ(flag.String(), "");
  // Set returns an error that tests false on success. The text is split at its first equals sign,
  // so B=b=c gives the name B and the value b=c, and A= gives an empty value.
  ASSERT_FALSE(flag.Set("B=b=c"));
  ASSERT_FALSE(flag.Set("A="));
  EXPECT_EQ(flag.Values(), (Table{{"A", ""}, {"B", "b=c"}}));
  // The printed form lists the names alone, in sorted order and not in the order they were set,
  // and leaves the values out.
  EXPECT_EQ(flag.String(), "A,B");
}

TEST(Envmap, LiteralFlag_RefusesBadEntries) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A", "expected NAME=VALUE"},
      {"=x", R"(invalid environment name "" in literal_env)"},
      {" A=x", R"(invalid environment name " A" in literal_env)"},
      {"A=x\0"s, R"(literal_env value for "A" contains NUL)"},
      {"Velk_Token=1", R"(literal_env destination "Velk_Token" is reserved for VELK)"},
      {"A=again", R"(duplicate literal_env destination "A")"},
  };
  LiteralFlag flag;
  // This first entry makes the last case a duplicate. All cases share the one flag, so the final
  // check also proves that no refused text was stored or replaced the first value.
  ASSERT_FALSE(flag.Set("A=first"));
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(flag.Set(text).message(), want) << text;
  }
  EXPECT_EQ(flag.Values(), (Table{{"A", "first"}}));
}

TEST(Envmap, LiteralFlag_WorksAsARepeatableFlag) {
  base::FlagSet flags("run");
  LiteralFlag literal;
  flags.Var(&literal, "literal-env", "NAME=VALUE");
  // The second flag uses one dash and an inline value: the parser cuts at the first equals sign
  // and hands Y=2 to the flag, which cuts again into Y and 2. The word cmd ends the flags.
  ASSERT_FALSE(flags.Parse({"--literal-env", "X=1", "-literal-env=Y=2", "cmd"}));
  EXPECT_EQ(literal.Values(), (Table{{"X", "1"}, {"Y", "2"}}));
  // A refusal names the flag and the destination, never the literal text, which may be a
  // value typed in the wrong place.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"X=3", R"(invalid value for flag -literal-env: duplicate literal_env destination "X")"},
      {"VELK_TOKEN=sk-live-typed",
       R"(invalid value for flag -literal-env: literal_env destination "VELK_TOKEN" is reserved for VELK)"},
      {"sk-live-typed", "invalid value for flag -literal-env: expected NAME=VALUE"},
  };
  // The same flag set is parsed again and still holds X from above, which is why X=3 is refused as
  // a duplicate.
  for (const auto& [text, want] : refusals) {
    EXPECT_EQ(flags.Parse({"--literal-env", text}).message(), want) << text;
  }
}

}  // namespace
}  // namespace velk::envmap
