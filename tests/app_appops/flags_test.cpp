// The app family's flag values and the rules on names, commands and stored deliveries.
#include "base/flags.hpp"

#include <gtest/gtest.h>

#include "app/appops/appops.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"

namespace velk::app::appops {
namespace {

// The pair reads as "answered" and then "the answer": always is {true, true}, never is {true,
// false}, and ask is {false, false}, which leaves the question open for a prompt.
TEST(OptionalBoolFlag, AcceptsTheDocumentedWordsInAnyCase) {
  struct Case {
    std::string text;
    OptionalBool want;
    std::string err;  // "" when accepted
  };
  // Blanks around the word and its case do not matter, but an empty text is refused rather than
  // read as ask. The error quotes the text that was given.
  const std::vector<Case> cases = {
      {"always", {true, true}, ""},
      {" YES ", {true, true}, ""},
      {"1", {true, true}, ""},
      {"Always", {true, true}, ""},
      {"never", {true, false}, ""},
      {"N", {true, false}, ""},
      {"false", {true, false}, ""},
      {"ask", {false, false}, ""},
      {"maybe", {}, "invalid value \"maybe\"; use always/never"},
      {"", {}, "invalid value \"\"; use always/never"},
  };
  for (const Case& c : cases) {
    // Starts from a set answer, so "ask" has to clear both parts and "never" has to turn the
    // second one off; leaving the value untouched would fail those cases.
    OptionalBool value{true, true};
    optionalBoolFlag flag(&value);
    base::Error err = flag.Set(c.text);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.text << ": " << err.message();
      EXPECT_EQ(value, c.want) << c.text;
    } else {
      EXPECT_EQ(err.message(), c.err) << c.text;
    }
  }
}

TEST(StringMapFlag, CutsAtTheFirstEqualsAndKeepsTheLastRepeat) {
  std::map<std::string, std::string> values;
  stringMapFlag flag(&values);
  // Both sides must be non-empty after trimming, which is why " = " is refused just like "A=" and
  // "=B".
  for (std::string_view bad : {"A=", "=B", "AB", " = "}) {
    EXPECT_EQ(flag.Set(bad).message(), "expected NAME=REFERENCE") << bad;
  }
  // Cut at the first equals sign and trimmed on both sides, this gives A and "B=C"; a reference
  // may therefore contain equals signs itself.
  EXPECT_FALSE(flag.Set(" A = B=C "));
  EXPECT_FALSE(flag.Set("X=x"));
  EXPECT_FALSE(flag.Set("X=y"));
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"A", "B=C"}, {"X", "y"}}));

  // A value typed without its name is not repeated in the refusal.
  base::FlagSet fs("app connect");
  fs.Var(&flag, "env", "NAME=REFERENCE");
  EXPECT_EQ(fs.Parse({"--env", "sk-live-typed"}).message(),
            "invalid value for flag -env: expected NAME=REFERENCE");
}

TEST(AppNames, FollowTheNameRules) {
  EXPECT_FALSE(validateAppConsumerName("my-app_1.2"));
  EXPECT_FALSE(validateAppConsumerName("  web  "));
  EXPECT_EQ(validateAppConsumerName(" ").message(), "app name is required");
  // The name ends up as a file name in the launcher directory, so path separators are out, and so
  // are "." and "..", though dots are fine inside a name. Blanks at the ends are trimmed before
  // the check, and letters outside ASCII are refused.
  for (std::string_view bad : {".", "..", "a/b", "a\\b", "a b", "caf\xc3\xa9", "x;y"}) {
    EXPECT_EQ(validateAppConsumerName(bad).message(),
              "invalid app name " + base::Quote(base::TrimSpace(bad)))
        << bad;
  }
}

// The first --install counts as bare because the next word is another flag, and the last word
// because nothing follows it. The second --install is rewritten too, although it comes straight
// after --cmd.
TEST(ConnectArgs, BareInstallMeansAlwaysAndATrailingAddToPathToo) {
  EXPECT_EQ(normalizeAppConnectArgs({"--install", "--cmd", "--install", "--add-to-path"}),
            (std::vector<std::string>{"--install=always", "--cmd", "--install=always",
                                      "--add-to-path=always"}));
  // A value after it stays its value.
  EXPECT_EQ(normalizeAppConnectArgs({"--add-to-path", "never"}),
            (std::vector<std::string>{"--add-to-path", "never"}));
}

TEST(ConnectCommand, ControlOperatorsOutsideQuotesAreRefused) {
  struct Case {
    std::string command;
    std::string op;  // "" when accepted
  };
  // An accepted command is stored behind "exec" and followed by "$@". With an operator that breaks
  // apart: "make build; ./serve" would become exec make build; ./serve "$@", and ./serve would
  // never start once exec has replaced the shell. Redirections keep it one command, and quoted or
  // escaped operators are plain text.
  const std::vector<Case> cases = {
      {"python app.py --port 4000", ""},
      {"npm run dev > out.log", ""},
      {"echo 'a;b' \"c && d\" e\\;f", ""},
      {"make build; ./serve", ";"},
      {"make && ./serve", "&&"},
      {"false || ./serve", "||"},
      {"./serve | tee log", "|"},
      {"./serve &", "&"},
      {"./one\n./two", "\n"},
  };
  for (const Case& c : cases) {
    base::Error err = rejectCommandControlOperators(c.command);
    if (c.op.empty()) {
      EXPECT_FALSE(err) << c.command << ": " << err.message();
      continue;
    }
    ASSERT_TRUE(err) << c.command;
    // The closing quote in the searched text matters: it tells "&" from "&&" and "|" from "||", so
    // a doubled operator must be reported whole.
    EXPECT_NE(err.message().find("shell control operator " + base::Quote(c.op)), std::string::npos)
        << err.message();
    EXPECT_NE(err.message().find("script"), std::string::npos) << err.message();
  }
}

TEST(ConnectCommand, StoredAsAShellScriptThatForwardsArguments) {
  // With sh -c the word after the script becomes $0, so "velk-app" fills that place and "$@" holds
  // just the arguments added later: --port 1 runs python app.py --port 1. Without it the first
  // argument would be swallowed. The exec lets the program take the shell's place, so its exit
  // status and signals are its own.
  EXPECT_EQ(appCommandWords("python app.py"),
            (std::vector<std::string>{"sh", "-lc", "exec python app.py \"$@\"", "velk-app"}));
}

TEST(AppMappings, DestinationsAreUniqueAndValid) {
  auto app = [](std::vector<store::AppBinding> bindings, std::string dotenvEnv = "",
                std::map<std::string, std::string> literal = {}) {
    store::AppConsumer a;
    a.Name = "x";
    a.Bindings = std::move(bindings);
    a.DotenvEnv = std::move(dotenvEnv);
    a.LiteralEnv = std::move(literal);
    return a;
  };
  struct Case {
    std::string name;
    store::AppConsumer app;
    std::string err;  // "" when valid, else a part of the message
  };
  // Variables, file paths and the dotenv variable share the child's environment, so one name may
  // be used once across all of them: P cannot be both a file's variable and the dotenv variable.
  // Keys inside the dotenv file must be valid environment names as well, and names like VELK_X are
  // refused even for literal values.
  const std::vector<Case> cases = {
      {"every kind once",
       app({{"A", "env", "A"}, {"B", "temp_file", "B_PATH"}, {"C", "temp_dotenv", "C"}}, "DOTENV"),
       ""},
      {"two env deliveries to one name", app({{"A", "env", "T"}, {"B", "env", "T"}}),
       "duplicate app destination \"T\""},
      {"dotenv without its variable", app({{"C", "temp_dotenv", "C"}}),
       "app dotenv delivery requires dotenv_env"},
      {"dotenv variable that is also a file",
       app({{"B", "temp_file", "P"}, {"C", "temp_dotenv", "C"}}, "P"),
       "duplicate app destination \"P\""},
      {"env and file on one name", app({{"A", "env", "T"}, {"B", "temp_file", "T"}}),
       "appears in both"},
      {"bad dotenv key", app({{"C", "temp_dotenv", "1BAD"}}, "D"), "invalid environment name"},
      {"reserved literal", app({}, "", {{"VELK_X", "1"}}), "reserved for VELK"},
  };
  for (const Case& c : cases) {
    base::Error err = validateAppMappings(c.app);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      EXPECT_NE(err.message().find(c.err), std::string::npos) << c.name << ": " << err.message();
    }
  }
}

}  // namespace
}  // namespace velk::app::appops
