// The root help and the help topics against their documented texts and layout.
#include "app/help.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "app/app.hpp"
#include "base/environment.hpp"
#include "base/flags.hpp"
#include "base/text.hpp"

namespace velk::app {
namespace {

// The order is part of the contract and is not alphabetical: helpTopicKeys() must return exactly
// this sequence, and the layout test walks the same list. A new topic therefore needs an entry
// here at its documented place, and its text is then held to the layout rules too.
const std::vector<std::string> kDocumentedKeys = {"init",
                                                  "setup",
                                                  "bootstrap",
                                                  "doctor",
                                                  "import",
                                                  "set",
                                                  "capture",
                                                  "secret",
                                                  "secret add",
                                                  "secret update",
                                                  "secret rotate",
                                                  "secret delete",
                                                  "secret get",
                                                  "secret retrieve",
                                                  "secret show",
                                                  "secret reveal",
                                                  "secret copy",
                                                  "secret list",
                                                  "secret diff",
                                                  "secret expose",
                                                  "secret hide",
                                                  "secret classify",
                                                  "app",
                                                  "app connect",
                                                  "app run",
                                                  "app install",
                                                  "app shell",
                                                  "app disconnect",
                                                  "app list",
                                                  "agent",
                                                  "agent connect",
                                                  "agent status",
                                                  "agent mcp",
                                                  "agent launch",
                                                  "agent shell",
                                                  "agent disconnect",
                                                  "agent list",
                                                  "agent list-supported",
                                                  "project",
                                                  "template",
                                                  "run",
                                                  "inject",
                                                  "write-env",
                                                  "check-repo",
                                                  "proof",
                                                  "daemon",
                                                  "session",
                                                  "session grant-plaintext",
                                                  "session grant-mutation",
                                                  "lease",
                                                  "lease list",
                                                  "lease revoke",
                                                  "approval",
                                                  "approval list",
                                                  "access",
                                                  "access matrix",
                                                  "policy",
                                                  "policy show",
                                                  "policy set",
                                                  "policy validate",
                                                  "config",
                                                  "config show",
                                                  "config get",
                                                  "config set",
                                                  "telemetry",
                                                  "vault",
                                                  "vault lock",
                                                  "vault forget-device",
                                                  "vault rekey",
                                                  "status",
                                                  "ping",
                                                  "audit",
                                                  "audit export",
                                                  "audit recover",
                                                  "audit tail",
                                                  "export-backup",
                                                  "restore-backup",
                                                  "mcp",
                                                  "tui",
                                                  "version",
                                                  "completion",
                                                  "upgrade",
                                                  "docs",
                                                  "internals",
                                                  "exit-codes"};

// Returns whatever reached the stream, even when the lookup failed, so a caller can check that an
// error came with no output. Without err the error is dropped, and a failure is then visible only
// as an empty string.
std::string printed(const std::vector<std::string>& words, base::Error* err = nullptr) {
  std::ostringstream out;
  base::Error e = printHelpTopic(out, words);
  if (err != nullptr) *err = e;
  return out.str();
}

// The exact root help is compared with its documented text by the end-to-end CLI tests.
TEST(RootHelp, DailyCommandsComeFromTheTable) {
  const std::string root = renderRootHelpText();
  // An empty word list selects the root help.
  EXPECT_EQ(printed({}), root);
  std::string daily;
  // Builds the section again from the command table and looks for it between its neighbours in the
  // full text. A hand-written row in the root help that differed from the table would break the
  // match.
  writeRootHelpCommandSection(daily, "Daily commands", rootCommandsByGroup("daily"));
  EXPECT_NE(root.find("see: velk help internals\n" + daily + "\nHelp topics\n"), std::string::npos);
  EXPECT_EQ(base::Split(daily, "\n").size(), 11u) << daily;  // heading, nine rows, final ""
  EXPECT_TRUE(base::HasSuffix(root, "for the bucket table.\n"));
}

TEST(RootHelp, DailySectionFollowsTheRows) {
  std::vector<rootCommandSpec> rows(2);
  // A name of 24 characters is not cut and still gets one blank before its summary.
  rows[0].name = "a-very-long-command-name";
  rows[0].summary = "long";
  rows[1].name = "gone";
  rows[1].summary = "hidden";
  // A hidden row must leave no trace, not even an empty line.
  rows[1].hidden = true;
  std::string out;
  writeRootHelpCommandSection(out, "Daily commands", rows);
  EXPECT_EQ(out, "Daily commands\n  a-very-long-command-name long\n");
}

TEST(HelpTopics, KeysInDocumentedOrder) { EXPECT_EQ(helpTopicKeys(), kDocumentedKeys); }

// Gives the first line a topic must have. The two deprecated commands carry a mark, the alias
// shows the title of the command it stands for, and the two topics that are not commands are
// titled by the help call that prints them. A new topic outside the plain "velk " + key pattern
// needs a branch here.
std::string expectedTitle(const std::string& key) {
  if (key == "set" || key == "capture") return "velk " + key + " (DEPRECATED)";
  if (key == "secret retrieve") return "velk secret get";
  if (key == "internals" || key == "exit-codes") return "velk help " + key;
  return "velk " + key;
}

// The column at which an option line's description starts (0 when it has none).
size_t descriptionColumn(std::string_view line) {
  // The search starts behind the two blanks of indentation, which would otherwise match first. Two
  // blanks in a row mark the gap, so the single blank in "--env <value>" does not. For "  --json
  // JSON output" the gap is at 8 and the result is 10.
  size_t gap = line.find("  ", 2);
  if (gap == std::string_view::npos) return 0;
  // A gap with nothing but blanks after it has no description either, hence the second test for
  // npos.
  size_t col = line.find_first_not_of(' ', gap);
  return col == std::string_view::npos ? 0 : col;
}

// Walks each topic line by line with a small state machine: title, blank line, description
// paragraphs, then sections made of a heading and indented lines. It knows the headings by their
// shape alone, so a topic may name its sections as it likes.
TEST(HelpTopics, EveryTextFollowsTheLayout) {
  for (const std::string& key : kDocumentedKeys) {
    // Adds the topic key to each failure below, since most of the checks print only the line.
    SCOPED_TRACE(key);
    const std::string text = helpTopicText(key);
    ASSERT_FALSE(text.empty());
    ASSERT_TRUE(base::HasSuffix(text, "\n"));
    // Together with the check above, this demands exactly one newline at the end.
    EXPECT_FALSE(base::HasSuffix(text, "\n\n"));
    // The final newline is cut off first; splitting with it would add an empty last line that the
    // topic does not have.
    std::vector<std::string> lines = base::Split(text.substr(0, text.size() - 1), "\n");
    // Title, blank line and description are read by index next, so a shorter text has to stop the
    // test here.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], expectedTitle(key));
    EXPECT_EQ(lines[1], "");
    EXPECT_FALSE(lines[2].empty());
    EXPECT_NE(lines[2][0], ' ') << "the description starts at the margin";

    // Switches on at the first heading and never back. From then on a line at the margin must
    // itself be a heading, so a paragraph after the first section is reported.
    bool inSections = false;
    int sections = 0;
    // Column of the latest option description in this section; 0 means none has been seen yet.
    size_t optionColumn = 0;
    for (size_t i = 2; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      // A line of blanks alone trims to nothing and is then compared with "", so blank lines must
      // be truly empty.
      EXPECT_EQ(line, base::TrimSpace(line).empty() ? "" : line);
      EXPECT_FALSE(base::HasSuffix(line, " ")) << line;
      if (line.empty()) continue;
      // Reading i - 1 is always in range because the loop starts at 2.
      const bool startsBlock = lines[i - 1].empty();
      const bool indented = base::HasPrefix(line, "  ");
      // A heading is a line at the margin that follows a blank line and has an indented line
      // directly below it. The same line with more margin text below is a paragraph. The size test
      // guards the look ahead on the last line.
      if (startsBlock && !indented && i + 1 < lines.size() && base::HasPrefix(lines[i + 1], "  ")) {
        inSections = true;
        ++sections;
        // Each section lines up its own descriptions, so the column from the section before must
        // not carry over.
        optionColumn = 0;
        continue;
      }
      if (!inSections) {
        EXPECT_FALSE(indented) << "paragraph lines start at the margin: " << line;
        continue;
      }
      EXPECT_TRUE(indented) << "section lines are indented by two blanks: " << line;
      // A dash followed by a blank is a list item and not an option, so it does not set a column.
      if (base::HasPrefix(line, "  -") && !base::HasPrefix(line, "  - ")) {
        const size_t col = descriptionColumn(line);
        // An option without a description returns 0 and leaves the earlier column in force.
        if (col > 0) optionColumn = col;
      } else if (base::HasPrefix(line, "    ") && optionColumn > 0 &&
                 base::HasPrefix(lines[i - 1], "  ")) {
        // Reached for lines with at least four blanks, below another indented line and after an
        // option with a description. If that description began at column 10, the wrapped part
        // needs exactly ten blanks. As a consequence, deeper indentation for another purpose does
        // not fit in below such an option.
        EXPECT_EQ(line.find_first_not_of(' '), optionColumn)
            << "a wrapped description continues at its column: " << line;
      }
    }
    EXPECT_GE(sections, 1);
    EXPECT_NE(text.find("\nExamples\n"), std::string::npos);
  }
}

TEST(HelpTopics, OutlinedTopicsCarryTheirContent) {
  // Codes, meanings and error names are looked up as separate strings, so the test does not depend
  // on the spacing between the columns or on where a row wraps.
  const std::string codes = helpTopicText("exit-codes");
  for (const char* row :
       {"0  ok", "1  generic / internal", "(E_INTERNAL or no envelope)", "2  user input",
        "(E_USER_INPUT, E_NOT_IN_REPO)", "3  permission",
        "(E_PERMISSION, E_VAULT_LOCKED, E_PASSWORD_WRONG, E_GRANT_DENIED)", "4  daemon / I/O",
        "(E_DAEMON_UNREACHABLE, E_SCAN_INCOMPLETE)", "5  leak detected", "(E_REPO_LEAK)",
        "6  not found", "(E_NOT_FOUND)", "case $? in"}) {
    EXPECT_NE(codes.find(row), std::string::npos) << row;
  }
  // Newlines on both sides make each heading match as a complete line; the last entry is a phrase
  // that may stand anywhere.
  const std::string internals = helpTopicText("internals");
  for (const char* heading : {"\nVault and secrets\n", "\nRepo (project) surface\n",
                              "\nBroker and grants\n", "\nRedactor encoding coverage\n",
                              "\nAudit and verification\n", "\nExamples\n", "velk help grant"}) {
    EXPECT_NE(internals.find(heading), std::string::npos) << heading;
  }
  // The two blanks in front and the one behind pick out an indented entry for the term, not a
  // mention of the word inside a sentence. "6 bytes" is again a plain phrase.
  for (const char* term :
       {"  alias ", "  named reference ", "  exposure ", "  binding ", "  consumer ", "  lease ",
        "  scope ", "  session token ", "  audit chain ", "  fail-closed ", "6 bytes"}) {
    EXPECT_NE(internals.find(term), std::string::npos) << term;
  }
  EXPECT_EQ(helpTopicText("secret retrieve"), helpTopicText("secret get"));
  // An unknown key gives an empty string and no error. The same holds for "__complete", so a name
  // without a topic cannot be told from a wrong one here; printHelpTopic is where an unknown name
  // becomes an error.
  EXPECT_EQ(helpTopicText("redact"), "");
  EXPECT_EQ(helpTopicText("__complete"), "");
}

// Words are trimmed and lower-cased, help words and blank ones are dropped, and the rest is joined
// with single blanks to form the key. {" HELP ", "--help"} leaves nothing, which means the root
// help, while {"secret", "", "add"} becomes "secret add".
TEST(PrintHelpTopic, WordsAreNormalisedBeforeTheLookup) {
  EXPECT_EQ(printed({"-h"}), renderRootHelpText());
  EXPECT_EQ(printed({"help"}), renderRootHelpText());
  EXPECT_EQ(printed({" HELP ", "--help"}), renderRootHelpText());
  EXPECT_EQ(printed({"SECRET", " ADD "}), helpTopicText("secret add"));
  EXPECT_EQ(printed({"secret", "", "add"}), helpTopicText("secret add"));
  EXPECT_TRUE(base::HasPrefix(printed({"secret", "retrieve"}), "velk secret get\n"));
}

TEST(PrintHelpTopic, UnknownTopics) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  // A suggestion appears only for a near miss: "secrt" leads to secret and "secret ad" to secret
  // add, while "redact" gets none. The topic is quoted with escapes, so a quote typed by the user
  // shows up as \" in the message.
  const std::vector<Case> cases = {
      {{"redact"}, "unknown help topic \"redact\""},
      {{"grant"}, "unknown help topic \"grant\""},
      {{"secrt"}, "unknown help topic \"secrt\"; did you mean: secret?"},
      {{"secret", "ad"}, "unknown help topic \"secret ad\"; did you mean: secret add?"},
      {{"we\"ird"}, "unknown help topic \"we\\\"ird\""},
  };
  for (const Case& c : cases) {
    base::Error err;
    // The call fills err as well, so this line has to come before the error is inspected.
    EXPECT_EQ(printed(c.words, &err), "");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
  }
}

TEST(PrintHelpTopic, WriteErrorsAreReturned) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  // The topic path and the root path are tried separately, because each must pass a failed write
  // on to the caller.
  EXPECT_TRUE(printHelpTopic(out, {"run"}));
  EXPECT_TRUE(printHelpTopic(out, {}));
}

// Families below the command line reach the printer through the invocation their handler runs
// with.
TEST(PrintHelpTopic, FamiliesReachItThroughTheInvocation) {
  // The handler does nothing but call the printer found in its Invocation. Only
  // dispatchRootCommand fills that object in this test, so the expected text on out proves that
  // the dispatcher supplied the printer along with the streams.
  const rootCommandSpec row{.name = "probe", .handler = [](const ui::Invocation& call) {
                              return call.printHelp(call.out, {"session"});
                            }};
  const base::Environment env = base::Environment::System();
  std::istringstream in;
  std::ostringstream out, err;
  ASSERT_FALSE(dispatchRootCommand(base::Context::Background(), env, ui::Settings{}, {}, in, out,
                                   row, err, nullptr));
  // The session words come from the handler itself, since the argument list passed to the
  // dispatcher is empty.
  EXPECT_EQ(out.str(), helpTopicText("session"));
}

TEST(HelpWords, IsHelpArgAndNormalisation) {
  for (const char* yes : {"-h", "help", "--help", " HELP ", "--HELP", "\t-h\n"}) {
    EXPECT_TRUE(cli::isHelpArg(yes)) << yes;
  }
  // The strict test refuses "-help" with a single dash; the fallback below accepts it. Swapping
  // one function for the other would change what a command takes as a help request.
  for (const char* no : {"-help", "h", "", "helps", "---help"}) EXPECT_FALSE(cli::isHelpArg(no)) << no;
  // The families' own fallback takes "-help" too.
  for (const char* yes : {"-h", "help", "-help", "--help", " -HELP "}) {
    EXPECT_TRUE(cli::isHelpArgFallback(yes)) << yes;
  }
  for (const char* no : {"h", "", "helps", "---help"}) EXPECT_FALSE(cli::isHelpArgFallback(no)) << no;
  // Of five words two remain: the help word and both blank ones go, and the others are trimmed and
  // lower-cased.
  EXPECT_EQ(cli::normalizeHelpArgs({" Secret ", "-h", "", "  ", "ADD"}),
            (std::vector<std::string>{"secret", "add"}));
}

TEST(UsageLine, BuiltFromTheOptionSet) {
  // A command without an option set and one with an empty set give the same line, so callers need
  // not tell them apart.
  EXPECT_EQ(cli::buildUsageLine("setup", nullptr), "usage: velk setup");
  base::FlagSet empty("setup");
  EXPECT_EQ(cli::buildUsageLine("setup", &empty), "usage: velk setup");

  base::FlagSet flags("setup");
  // json is registered first, yet agent is printed first: the line is sorted by name, whatever the
  // order of registration.
  flags.Bool("json", false, "JSON output");
  flags.String("agent", "", "agent id");
  EXPECT_EQ(cli::buildUsageLine("setup", &flags), "usage: velk setup [--agent <value>] [--json]");

  // Covers the remaining kinds of option. Those that take a value show <value>, including one
  // handled by a callback, and the switch with a callback shows none. Sorting is by byte, so the
  // capital in Zeta puts it ahead of env.
  base::FlagSet mixed("x");
  mixed.Int("limit", 100, "page size");
  mixed.Func("env", "NAME=REF", [](std::string_view) { return base::Error{}; });
  mixed.BoolFunc("Zeta", "switch", [](std::string_view) { return base::Error{}; });
  mixed.Duration("grant-window", base::Duration{0}, "window");
  EXPECT_EQ(cli::buildUsageLine("docs markdown", &mixed),
            "usage: velk docs markdown [--Zeta] [--env <value>] [--grant-window <value>] "
            "[--limit <value>]");

  // A null option gives an empty label, the same as a switch, so the result of a failed Lookup can
  // be passed straight in.
  EXPECT_EQ(cli::usageArgLabel(nullptr), "");
  EXPECT_EQ(cli::usageArgLabel(flags.Lookup("json")), "");
  EXPECT_EQ(cli::usageArgLabel(flags.Lookup("agent")), "<value>");
}

}  // namespace
}  // namespace velk::app
