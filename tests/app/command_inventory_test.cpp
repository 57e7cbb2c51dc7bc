/*
 * Checks the table of root commands and the functions that work from it or repair a mistyped word.
 * A command line is first matched to a row by lookupRootCommand, and requestedHelpPath then reads
 * the remaining words against that row. commandPathOfWords does both steps for a plain list of
 * words, and its result feeds commandPathHelpTopic. Suggestions are drawn from the visible names
 * alone, so a hidden command can be run but is not proposed.
 */
#include "app/command_inventory.hpp"

#include <gtest/gtest.h>

#include "app/cli/errors.hpp"

namespace velk::app {
namespace {

// Keeps the table's order, so comparing the result also checks the order of the rows.
std::vector<std::string> names(const std::vector<rootCommandSpec>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.name);
  return out;
}

// Serves both as the count of visible rows and as the candidate list for closestMatch.
std::vector<std::string> visibleNames() {
  std::vector<std::string> out;
  for (const auto& row : rootCommandInventory()) {
    if (!row.hidden) out.push_back(row.name);
  }
  return out;
}

TEST(RootCommandInventory, RowsGroupsAndHelpWords) {
  const auto& rows = rootCommandInventory();
  // Adding or removing a root command changes this count, and the visible count below too unless
  // the row is hidden. It is an ASSERT because front and back need a table that is not empty.
  ASSERT_EQ(rows.size(), 39u);
  EXPECT_EQ(rows.front().name, "init");
  EXPECT_EQ(rows.back().name, "__complete");
  EXPECT_EQ(names(rootCommandsByGroup("daily")),
            (std::vector<std::string>{"setup", "doctor", "secret", "app", "agent", "template",
                                      "run", "inject", "proof"}));
  EXPECT_EQ(visibleNames().size(), 37u);
  // Rows named here must leave helpTopic empty; each other row must have its own name as its
  // single topic word. A new command therefore fails the loop until it follows one of the two
  // patterns.
  const std::set<std::string> ownHelp = {"secret", "app",     "agent",   "vault",  "project",
                                         "daemon", "session", "version", "redact", "__complete"};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(row.group == "daily" || row.group == "utility");
    EXPECT_FALSE(row.summary.empty());
    EXPECT_TRUE(row.handler);
    if (ownHelp.count(row.name)) {
      EXPECT_TRUE(row.helpTopic.empty());
    } else {
      EXPECT_EQ(row.helpTopic, std::vector<std::string>{row.name});
    }
  }
  EXPECT_EQ(lookupRootCommand("secret")->subcommands.size(), 14u);
  EXPECT_EQ(
      lookupRootCommand("daemon")->subcommands,
      (std::vector<std::string>{"http-key", "restart", "run", "serve", "start", "status", "stop"}));
  EXPECT_TRUE(lookupRootCommand("redact")->hidden);
}

TEST(RootCommandInventory, LookupIsExactAfterTrimming) {
  // White space around the word is dropped, but neither another case nor a prefix matches; a miss
  // is a null pointer.
  ASSERT_NE(lookupRootCommand(" run\t"), nullptr);
  EXPECT_EQ(lookupRootCommand(" run\t")->name, "run");
  EXPECT_EQ(lookupRootCommand("RUN"), nullptr);
  EXPECT_EQ(lookupRootCommand("ru"), nullptr);
  EXPECT_NE(lookupRootCommand("__complete"), nullptr);
}

// The help a command line asks for, decided from the words alone: a dashed help word anywhere
// before "--", "help" right after the command word or after a subcommand that takes no
// positional word; the path is the subcommand words it follows.
TEST(RequestedHelpPath, FindsTheDeepestCommandBeforeTheSeparator) {
  using path = std::optional<std::vector<std::string>>;
  struct Case {
    std::string command;
    std::vector<std::string> args;
    // No value means that help was not asked for, while an empty path means help for the root
    // command itself.
    path want;
  };
  // A flag and its value are passed over, so in bind --project-root . help the last word still
  // follows bind. After search, help is an ordinary positional word and gives no path, though a
  // dashed help word would. In add list --help the path stays at add, because list there is an
  // argument and not a deeper subcommand.
  const std::vector<Case> cases = {
      {"project", {"unbind", ".", "--help"}, path{{"unbind"}}},
      {"project", {"bind", ".", "-help"}, path{{"bind"}}},
      {"project", {"target", "add", "x", "-h"}, path{{"target", "add"}}},
      {"daemon", {"http-key", "fingerprint", "--HELP"}, path{{"http-key", "fingerprint"}}},
      {"daemon", {"start", "help"}, path{{"start"}}},
      {"project", {"unbind", "help"}, path{{"unbind"}}},
      {"project", {"bind", "--project-root", ".", "help"}, path{{"bind"}}},
      {"project", {"adopt", "help"}, path{{"adopt"}}},
      {"project", {"status", "--json", "help"}, path{{"status"}}},
      {"session", {"open", "help"}, path{{"open"}}},
      {"secret", {"list", "help"}, path{{"list"}}},
      {"bootstrap", {"profiles", "help"}, path{{"profiles"}}},
      {"audit", {"verify", "help"}, path{{"verify"}}},
      {"daemon", {"http-key", "fingerprint", "help"}, path{{"http-key", "fingerprint"}}},
      {"daemon", {"http-key", "help"}, std::nullopt},
      {"project", {"target", "add", "help"}, std::nullopt},
      {"secret", {"search", "help"}, std::nullopt},
      {"daemon", {"stop", "--json", "help"}, path{{"stop"}}},
      {"daemon", {"help"}, path{std::vector<std::string>{}}},
      {"status", {"help"}, path{std::vector<std::string>{}}},
      {"status", {"--json", "-h"}, path{std::vector<std::string>{}}},
      {"app", {"run", "myapp", "--help"}, path{{"run"}}},
      {"secret", {"add", "list", "--help"}, path{{"add"}}},
      {"secret", {"retrieve", "-h"}, path{{"retrieve"}}},
      {"config", {"get", "help"}, std::nullopt},
      {"lease", {"revoke", "help"}, std::nullopt},
      {"app", {"run", "myapp", "--", "--help"}, std::nullopt},
      {"run", {"--", "echo", "--help"}, std::nullopt},
      {"run", {"--env", "A=@A"}, std::nullopt},
      {"__complete", {"--help"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + ::testing::PrintToString(c.args));
    const rootCommandSpec* row = lookupRootCommand(c.command);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(requestedHelpPath(*row, c.args), c.want);
  }
}

TEST(CommandPathHelpTopic, TheDeepestTopicAlongThePath) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> topic;  // empty: not a command path
  };
  // A path without a topic of its own falls back to its parent's: daemon start gives daemon, while
  // lease revoke has its own two-word topic. One unknown subcommand, as in agent lst, spoils the
  // whole path.
  const std::vector<Case> cases = {
      {{"daemon", "start"}, {"daemon"}},
      {{"project", "target", "add"}, {"project"}},
      {{"lease", "revoke"}, {"lease", "revoke"}},
      {{"secret", "retrieve"}, {"secret", "retrieve"}},
      {{"bootstrap", "print-config"}, {"bootstrap"}},
      {{"agent", "lst"}, {}},
      {{"grant"}, {}},
      {{"__complete"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto found = commandPathOfWords(c.words);
    if (c.topic.empty()) {
      EXPECT_FALSE(found.has_value());
      // Leaves before the optional is read, since a row with an empty topic expects no value.
      continue;
    }
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(commandPathHelpTopic(*found->first, found->second), c.topic);
  }
}

TEST(ClosestMatch, SuggestsTheNearestVisibleCommand) {
  // Distance alone does not decide. Both lst and stat are two edits from set, yet only the longer
  // word gets the suggestion. stat is also two edits from status, and set is the answer expected.
  // redac gets nothing because redact is hidden and so not among the candidates.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"rn", "run"},        {"lst", std::nullopt},   {"statsu", "status"},  {"stat", "set"},
      {"pnig", "init"},     {"redac", std::nullopt}, {"RUN", "run"},        {"GET", "set"},
      {"sercet", "secret"}, {"", std::nullopt},      {"DOCTORR", "doctor"}, {"écho", std::nullopt},
  };
  for (const auto& [word, want] : cases) {
    EXPECT_EQ(cli::closestMatch(word, visibleNames()), want) << word;
  }
  // Case is ignored, so both candidates are at distance zero; the first wins and is returned in
  // its own spelling.
  EXPECT_EQ(cli::closestMatch("ab", {"Ab", "ab"}), "Ab");
  EXPECT_EQ(cli::closestMatch("x", {}), std::nullopt);
}

TEST(Levenshtein, CountsCodePoints) {
  EXPECT_EQ(levenshtein("", "abc"), 3);
  EXPECT_EQ(levenshtein("abc", ""), 3);
  EXPECT_EQ(levenshtein("kitten", "sitting"), 3);
  // Counting UTF-8 bytes would give 2 here, since é takes two bytes, and 3 in the next case for
  // the added character.
  EXPECT_EQ(levenshtein("héllo", "hello"), 1);
  EXPECT_EQ(levenshtein("日本", "日本語"), 1);
}

TEST(CommandConfusionRepair, NamesTheCommandMeant) {
  // The velk_ prefix is taken off before the rest is explained: velk_targets gets the same advice
  // as targets, plus the remark on MCP tools. velk_run leaves run, a real command, so the hint
  // points to its help.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"get", "use `velk help secret show`"},
      {"retrieve", "use `velk help secret show`"},
      {"list", "use `velk secret list`"},
      {"targets", "use `velk project targets`"},
      {"velk_run", "use `velk help run`; names beginning with velk_ are MCP tools"},
      {"velk_targets", "use `velk project targets`; names beginning with velk_ are MCP tools"},
  };
  for (const auto& [word, hint] : cases) {
    auto got = cli::classifyAppError(commandConfusionRepair(word));
    ASSERT_TRUE(got) << word;
    EXPECT_EQ(got->Code, "E_USER_INPUT");
    EXPECT_EQ(got->Message, "unknown command \"" + word + "\"");
    EXPECT_EQ(got->Hint, hint);
  }
  // Unlike lookupRootCommand, this takes the word as it stands, without trimming; a bare velk_ has
  // nothing left to explain.
  EXPECT_FALSE(commandConfusionRepair("GET"));
  EXPECT_FALSE(commandConfusionRepair(" get"));
  EXPECT_FALSE(commandConfusionRepair("velk_"));
}

}  // namespace
}  // namespace velk::app
