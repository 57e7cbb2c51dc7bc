// The entry of `velk secret`: help words, dispatch, the did-you-mean suggestion and the flag
// reordering that lets flags follow names.
#include <gtest/gtest.h>

#include <sstream>

#include "app/help.hpp"
#include "app/secretops/secretops.hpp"
#include "base/environment.hpp"

namespace velk::app::secretops {
namespace {

// What one call of the command left behind: its error, the help topics it asked for in order, and
// its standard output.
struct Dispatched {
  base::Error err;
  std::vector<std::vector<std::string>> helpTopics;
  std::string out;
};

// Runs the command with empty input and with just the help printer set in Deps. What it writes to
// the error stream is not kept.
Dispatched dispatch(const std::vector<std::string>& args) {
  Dispatched d;
  Deps deps;
  // Notes the words and prints nothing, so out holds only what the command wrote itself. The
  // capture by reference is sound because the lambda is used only while d is alive in this
  // function.
  deps.PrintHelpTopic = [&](std::ostream&, const std::vector<std::string>& words) {
    d.helpTopics.push_back(words);
    return base::Error();
  };
  std::istringstream in;
  std::ostringstream out, err;
  const base::Environment env = base::Environment::System();
  d.err = SecretCommand(base::Context::Background(), args, in, out, deps, err, env);
  d.out = out.str();
  return d;
}

TEST(SecretCommand_HelpWords, AskThePrinterForTheTopic) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> topic;
  };
  // No arguments at all count as a request for help. The help word is matched after trimming and
  // without regard to case, and after a subcommand it adds that word to the topic. The subcommand
  // is not checked here: "nosuch" reaches the printer as it stands.
  const std::vector<Case> cases = {
      {{}, {"secret"}},
      {{"HELP"}, {"secret"}},
      {{"-help"}, {"secret"}},
      {{" --help "}, {"secret"}},
      {{"add", "--help"}, {"secret", "add"}},
      {{"nosuch", "-h"}, {"secret", "nosuch"}},
  };
  for (const Case& c : cases) {
    Dispatched d = dispatch(c.args);
    EXPECT_FALSE(d.err) << d.err.message();
    ASSERT_EQ(d.helpTopics.size(), 1u);
    EXPECT_EQ(d.helpTopics[0], c.topic);
  }
}

TEST(SecretCommand_HelpWords, TheRecordsPrinterElseTheFamilyText) {
  Deps deps;
  deps.PrintHelpTopic = printHelpTopic;
  std::istringstream in;
  std::ostringstream given, own, err;
  const base::Environment env = base::Environment::System();
  ASSERT_FALSE(SecretCommand(base::Context::Background(), {"help"}, in, given, deps, err, env));
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(given.str().rfind("velk secret\n", 0), 0u) << given.str();

  // With no printer set, the command writes its own short usage text and still succeeds.
  deps.PrintHelpTopic = nullptr;
  base::Error e = SecretCommand(base::Context::Background(), {}, in, own, deps, err, env);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(own.str(),
            "Usage: velk secret <subcommand>\n\nSubcommands: add, update, rotate, delete, get, "
            "show, reveal, copy, list, search, diff, expose, hide, classify\n");
}

TEST(SecretCommand_UnknownWords, SuggestTheClosestSubcommand) {
  struct Case {
    std::string word;
    std::string message;
  };
  // The number of edits allowed depends on the length of the word. "shwo" has four letters and
  // gets show at two edits, while "abc" has three and gets nothing, though add is also two edits
  // away. The last word is three code points in four bytes and two edits from list, so counting
  // bytes would wrongly allow it. "ADD" is matched without regard to case, but the message repeats
  // it as typed.
  const std::vector<Case> cases = {
      {"lst", "unknown secret subcommand \"lst\"; did you mean: list?"},
      {"ADD", "unknown secret subcommand \"ADD\"; did you mean: add?"},
      {"abc", "unknown secret subcommand \"abc\""},
      {"shwo", "unknown secret subcommand \"shwo\"; did you mean: show?"},
      // "gett" is one edit from get and two from others: the closest wins.
      {"gett", "unknown secret subcommand \"gett\"; did you mean: get?"},
      // Equally close to "delete" and "update"-like words: the earlier subcommand wins.
      {"dete", "unknown secret subcommand \"dete\"; did you mean: delete?"},
      {"retrieve-me", "unknown secret subcommand \"retrieve-me\""},
      // Distances and the length limit count code points, not bytes.
      {"sh\xc3\xb3w", "unknown secret subcommand \"sh\xc3\xb3w\"; did you mean: show?"},
      {"l\xc3\xads", "unknown secret subcommand \"l\xc3\xads\""},
  };
  for (const Case& c : cases) {
    Dispatched d = dispatch({c.word});
    EXPECT_EQ(d.err.message(), c.message) << c.word;
    // An unknown word gives an error only; help is not printed in its place.
    EXPECT_TRUE(d.helpTopics.empty());
  }
}

TEST(SecretCommand_Subcommands, ReadingWordsCheckTheirSwitchesBeforeTheVault) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The switches follow the name, so these cases also depend on flags being moved ahead before
  // parsing. "retrieve" gives the same message as "get", and the order of the two switches makes
  // no difference.
  const std::vector<Case> cases = {
      {{"copy", "N", "--reveal"},
       "secret copy does not accept --reveal; use `velk secret reveal` instead"},
      {{"show", "N", "--reveal"},
       "secret show does not accept --reveal; use `velk secret reveal` instead"},
      {{"show", "N", "--copy"}, "secret show does not accept --copy; use `velk secret copy` instead"},
      {{"reveal", "N", "--copy"},
       "secret reveal does not accept --copy; use `velk secret copy` instead"},
      {{"get", "N", "--reveal", "--copy"}, "choose either --reveal or --copy"},
      {{"retrieve", "N", "--copy", "--reveal"}, "choose either --reveal or --copy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dispatch(c.args).err.message(), c.message) << c.args[0];
  }
}

TEST(ClosestMatch, TiesKeepTheEarlierCandidate) {
  // Both candidates are one edit away, so the position in the list decides.
  EXPECT_EQ(cli::closestMatch("ab", {"ac", "ad"}), std::optional<std::string>("ac"));
  // All three letters differ, which is too far for a suggestion.
  EXPECT_EQ(cli::closestMatch("xyz", {"abc"}), std::nullopt);
  // "héllo" is six bytes but five code points, so five insertions.
  EXPECT_EQ(levenshtein("", "héllo"), 5);
  // Two replacements, k to s and e to i, and an added g.
  EXPECT_EQ(levenshtein("kitten", "sitting"), 3);
}

TEST(ReorderFlags, FlagsMoveAheadOfNames) {
  // The flag set decides how many tokens move: a Bool flag moves alone, while a String flag takes
  // the next token with it as its value.
  base::FlagSet fs("secret add");
  fs.Bool("json", false, "");
  fs.String("kind", "kv", "");
  fs.String("from-file", "", "");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  // Flags and names each keep their own order. "--from-file=x" already has its value, so OTHER
  // stays a name. Everything from "--" on is left alone, and "-" and the empty string count as
  // names. An undefined flag moves without the "v" after it, because nothing says it takes a
  // value, and "--kind" at the end moves alone.
  const std::vector<Case> cases = {
      {{"NAME", "--json"}, {"--json", "NAME"}},
      {{"--kind", "file", "NAME", "--from-file", "f"},
       {"--kind", "file", "--from-file", "f", "NAME"}},
      {{"NAME", "--from-file=x", "OTHER"}, {"--from-file=x", "NAME", "OTHER"}},
      {{"--", "--json"}, {"--", "--json"}},
      {{"NAME", "--", "--json", "-x"}, {"NAME", "--", "--json", "-x"}},
      {{"-", "", "--undefined", "v"}, {"--undefined", "-", "", "v"}},
      {{"NAME", "--kind"}, {"--kind", "NAME"}},
      {{"--kind", "--json"}, {"--kind", "--json"}},
  };
  for (const Case& c : cases) EXPECT_EQ(reorderFlagsBeforePositionals(fs, c.args), c.want);
}

TEST(ReorderFlags, AFollowingFlagIsParsed) {
  base::FlagSet fs("secret get");
  bool* json = fs.Bool("json", false, "");
  ASSERT_FALSE(fs.Parse(reorderFlagsBeforePositionals(fs, {"NAME", "--json"})));
  // The pointer from Bool refers to the value that Parse fills in.
  EXPECT_TRUE(*json);
  EXPECT_EQ(fs.Args(), std::vector<std::string>{"NAME"});

  base::FlagSet after("secret get");
  bool* json2 = after.Bool("json", false, "");
  ASSERT_FALSE(after.Parse(reorderFlagsBeforePositionals(after, {"--", "--json"})));
  EXPECT_FALSE(*json2);
  // After "--" the token is a name even though it looks like a flag, and the "--" itself is not
  // among the names.
  EXPECT_EQ(after.Args(), std::vector<std::string>{"--json"});
}

TEST(FlagTokenName, StripsDashesAndSplitsAtEquals) {
  // One or two leading dashes are removed, and joinedValue tells the caller that the value is in
  // the same token, so the next one must not be taken.
  EXPECT_EQ(flagTokenName("--from-file=x").name, "from-file");
  EXPECT_TRUE(flagTokenName("--from-file=x").joinedValue);
  EXPECT_EQ(flagTokenName("-json").name, "json");
  EXPECT_FALSE(flagTokenName("-json").joinedValue);
  // Only the first "=" splits the name from the value.
  EXPECT_EQ(flagTokenName("--a=b=c").name, "a");
}

TEST(NamedReference, IsTheTrimmedNameWithAnAt) {
  EXPECT_EQ(namedReference("  API_KEY "), "@API_KEY");
  // A blank name gives an empty string, not a lone "@".
  EXPECT_EQ(namedReference("   "), "");
}

}  // namespace
}  // namespace velk::app::secretops
