/*
 * Tests the helpers behind the admin commands with tables of inputs and expected results, then the
 * command families themselves. Config words are turned into typed JSON and back into text, policy
 * files are decoded strictly, and lease arguments are reordered and filtered. These helpers are
 * called directly and need no daemon or fixture. The last test goes through the commands and stops
 * at their usage errors. Where an expected error is only the start of a message, the rest is left
 * open.
 */
#include "app/adminops/adminops.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/environment.hpp"
#include "support/invocation.hpp"

namespace velk::app::adminops {
namespace {

using base::Json;

TEST(ParseConfigCLIValue_TypesTheWordLikeTheDaemonExpects, Table) {
  struct Case {
    const char* in;
    Json want;
  };
  // Words are trimmed first. Only lower-case true and false become booleans, and only whole
  // numbers that fit a signed 64-bit integer become numbers: 9223372036854775807 is the largest,
  // and one more stays text instead of losing digits. Fractions and units stay text too.
  const Case cases[] = {
      {"", Json("")},
      {"   ", Json("")},
      {"true", Json(true)},
      {"false", Json(false)},
      {"False", Json("False")},
      {" 900 ", Json(900)},
      {"+12", Json(12)},
      {"-7", Json(-7)},
      {"900s", Json("900s")},
      {"9223372036854775807", Json(INT64_MAX)},
      {"9223372036854775808", Json("9223372036854775808")},
      {"1.5", Json("1.5")},
      {R"(["mcp","shell-hook"])", Json::array({"mcp", "shell-hook"})},
      {"[]", Json::array()},
      {" daily ", Json("daily")},
  };
  for (const Case& c : cases) {
    auto got = parseConfigCLIValue(c.in);
    // The message is evaluated only when the check fails, so error() is not called on a successful
    // result.
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
    // nlohmann::json treats 12 and 12.0 as equal, so the stored type is compared separately.
    EXPECT_EQ(got->type(), c.want.type()) << c.in;
  }
}

TEST(ParseConfigCLIValue_RefusesArraysOfAnythingButText, Table) {
  // An opening bracket commits the word to being an array: a broken or mixed one is an error and
  // does not fall back to text.
  for (const char* in : {"[1,2]", "[\"a\",null]", "[", "[\"a\"] x"}) {
    auto got = parseConfigCLIValue(in);
    ASSERT_FALSE(got) << in;
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with this prefix.
    EXPECT_EQ(got.error().message().rfind("decode config array: ", 0), 0u) << got.error().message();
  }
}

TEST(FormatConfigValue_PrintsTheDefaultText, Table) {
  struct Case {
    Json in;
    const char* want;
  };
  // A floating value without a fraction prints like an integer, so 600.0 gives 600. Array elements
  // are joined by commas without brackets or quotes, and an empty array therefore prints as
  // nothing.
  const Case cases[] = {
      {Json(true), "true"},
      {Json(600), "600"},
      {Json(600.0), "600"},
      {Json(0.5), "0.5"},
      {Json("x y"), "x y"},
      {Json(nullptr), "<nil>"},
      {Json::array(), ""},
      {Json::array({"a", "b"}), "a,b"},
      {Json::array({1, true}), "1,true"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatConfigValue(c.in), c.want) << c.in.dump();
}

TEST(DecodePolicyFile_IsStrict, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string err;  // empty: accepted
  };
  const std::string rule =
      R"({"id":"r","match":{"consumer":"c","secret":"s","scope":"run"},"decision":"allow"})";
  // Keys match in any case, but an unknown key is refused at every level tried here, in the
  // document and inside a match. Blank lines may follow the object, anything else may not. An
  // empty object is accepted, so version and rules may both be left out.
  const Case cases[] = {
      {"plain", R"({"version":"0","rules":[)" + rule + "]}", ""},
      {"keys in any case", R"({"Version":"0","RULES":[)" + rule + "]}", ""},
      {"trailing blank lines", "{}\n\n  \n", ""},
      {"unknown document key", R"({"vers":"0"})",
       "decode policy file: json: unknown field \"vers\""},
      {"unknown match key", R"({"rules":[{"id":"r","match":{"who":"c"}}]})",
       "decode policy file: json: unknown field \"who\""},
      {"second object", "{} {}",
       "decode policy file: policy file must contain exactly one JSON object"},
      {"stray text", "{} x",
       "decode policy file: policy file must contain exactly one JSON object"},
      // The first object is judged whole before the text after it.
      {"unknown key, then an object", R"({"vers":"0"} {})",
       "decode policy file: json: unknown field \"vers\""},
      {"wrong type, then an object", R"({"rules":5} {})", "decode policy file: json: cannot"},
      {"malformed", "{", "decode policy file: "},
      {"wrong type", R"({"rules":[{"id":5}]})", "decode policy file: "},
      {"bad time", R"({"updated_at":"yesterday"})", "decode policy file: "},
  };
  for (const Case& c : cases) {
    auto got = decodePolicyFile(c.text);
    if (c.err.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
      // An accepted document carries no error, so the checks below do not apply to it.
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message().rfind(c.err, 0), 0u) << c.name << ": " << got.error().message();
  }
  // Decoding keeps values as written: the blanks around v7 survive, so trimming is not part of
  // this step.
  auto doc = decodePolicyFile(R"({"version":" v7 ","rules":[)" + rule + "]}");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Version, " v7 ");
  // Rules may be absent, so it is checked before it is dereferenced.
  ASSERT_TRUE(doc->Rules);
  EXPECT_EQ(doc->Rules->front().Match.Scope, "run");
}

TEST(NormalizeLeaseRevokeArgs_PutsFlagsFirst, Table) {
  using Args = std::vector<std::string>;
  struct Case {
    Args in;
    Args want;
  };
  // Known flags move to the front together with their values, and the remaining words keep their
  // order. --json takes no value, so L2 after it stays an argument. The single-dash -reason is not
  // recognized and stays where it was, and a --reason without a value passes through unchanged.
  const Case cases[] = {
      {{"L1", "--reason", "cleanup"}, {"--reason", "cleanup", "L1"}},
      {{"L1", "--reason=cleanup", "--json"}, {"--reason=cleanup", "--json", "L1"}},
      {{"--all-for-consumer", "ci", "L1"}, {"--all-for-consumer", "ci", "L1"}},
      {{"L1", "-reason", "x"}, {"L1", "-reason", "x"}},
      {{"L1", "--json", "L2"}, {"--json", "L1", "L2"}},
      {{"--reason"}, {"--reason"}},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeLeaseRevokeArgs(c.in), c.want);
}

TEST(ParseHasActiveLease_TakesTheFlagWords, Table) {
  // The star opens the result; the optional inside it separates no filter given from an explicit
  // false.
  EXPECT_EQ(*parseHasActiveLease(""), std::nullopt);
  EXPECT_EQ(*parseHasActiveLease(" TRUE "), std::optional<bool>(true));
  EXPECT_EQ(*parseHasActiveLease("1"), std::optional<bool>(true));
  EXPECT_EQ(*parseHasActiveLease("f"), std::optional<bool>(false));
  // Not every spelling of a boolean is taken: f and TRUE are accepted, yet T, F and the mixed-case
  // tRuE are refused.
  for (const char* bad : {"T", "F", "yes", "tRuE"}) {
    auto got = parseHasActiveLease(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), std::string("invalid has-active-lease \"") + bad + "\"");
  }
}

// Each family's words reach their own subcommand: every subcommand's usage error names it, and
// comes before the daemon is contacted (the invocation has no starter at all).
TEST(AdminFamilies_EachWordReachesItsOwnSubcommand, Table) {
  using command = ui::RootHandler;
  struct Case {
    command run;
    std::vector<std::string> args;
    std::string want;
  };
  // Each entry gives just enough words to fail: one too many for the listing commands, or a
  // missing key, file or id for the others. Subcommands are case-sensitive, and approval decide
  // answers with a refusal of its own instead of a usage line.
  const std::vector<Case> cases = {
      {ConfigCommand, {"show", "x"}, "usage: velk config show [--json]"},
      {ConfigCommand, {"get"}, "usage: velk config get <key> [--json]"},
      {ConfigCommand, {"set"}, "usage: velk config set <key> <value> [--json]"},
      {ConfigCommand, {"Show"}, "unknown config subcommand \"Show\""},
      {PolicyCommand, {"show", "x"}, "usage: velk policy show [--json]"},
      {PolicyCommand, {"set"}, "usage: velk policy set --file=<path> [--force] [--json]"},
      {PolicyCommand, {"validate"}, "usage: velk policy validate --file=<path> [--json]"},
      {LeaseCommand, {"list", "x"}, "usage: velk lease list [--json]"},
      {LeaseCommand, {"revoke"}, "usage: velk lease revoke <lease-id>"},
      {ApprovalCommand, {"list", "x"}, "usage: velk approval list [--json]"},
      {ApprovalCommand, {"decide"}, "approval decisions require the trusted local app"},
      {AccessCommand, {"matrix", "x"}, "usage: velk access matrix [--json]"},
      {AccessCommand, {"grants"}, "unknown access subcommand \"grants\""},
  };
  for (const Case& c : cases) {
    const base::Context ctx = base::Context::Background();
    std::istringstream in;
    std::ostringstream out, errOut;
    const daemonclient::StarterPtr none;
    const base::Environment env = base::Environment::System();
    base::Error err = testsupport::Invoke(c.run, env, ctx, c.args, in, out, errOut, none);
    // Only as many characters as the expected text has are compared, so a message may go on after
    // it; the full message is printed on failure.
    EXPECT_EQ(err.message().substr(0, c.want.size()), c.want) << c.args[0] << ": " << err.message();
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace velk::app::adminops
