/*
 * Holds shell completion, the generated markdown reference and the deprecation warning to exact
 * outputs. The completion tests feed word lists to Complete and compare whole ordered lists, and
 * the command form and the per-family map must agree with the same tables. The docs tests share a
 * fixture that gives each test its own directory and its own environment object; they run the
 * command through it and compare the written file with what renderDocsMarkdown returns for that
 * same environment. The last test crosses the output flags with an opt-out variable.
 */
#include "app/completion.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "app/cli/deprecation_notice.hpp"
#include "app/cli/global_flags.hpp"
#include "app/help.hpp"
#include "base/environment.hpp"
#include "base/text.hpp"
#include "support/invocation.hpp"
#include "support/support.hpp"

namespace velk::app {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Kept in byte order, because the tests compare it element by element with the result of Complete.
// A new visible root goes in at its sorted place, so "docs" stands before "doctor" and "app"
// before "approval".
const Words kVisibleRoots = {
    "access",    "agent",         "app",        "approval", "audit",  "bootstrap",
    "capture",   "check-repo",    "completion", "config",   "daemon", "docs",
    "doctor",    "export-backup", "import",     "init",     "inject", "lease",
    "mcp",       "ping",          "policy",     "project",  "proof",  "restore-backup",
    "run",       "secret",        "session",    "set",      "setup",  "status",
    "telemetry", "template",      "tui",        "upgrade",  "vault",  "version",
    "write-env"};

// One list serves run, inject and runFlagNames(), so a flag given to just one of the two commands
// would break a case below. A shorter name sorts before its own extension: "--explain" comes
// before "--explain-format".
const Words kRunFlags = {"--dry-run",      "--env",           "--explain",      "--explain-format",
                         "--file",         "--grant-project", "--grant-secret", "--grant-window",
                         "--project-root", "--session-token"};

// Used by the protocol cases and again in the per-family map, so both views of the secret family
// change together.
const Words kSecretSubs = {"add",  "classify", "copy",   "delete", "diff",   "expose", "get",
                           "hide", "list",     "reveal", "rotate", "search", "show",   "update"};

TEST(Complete, Protocol) {
  struct Case {
    std::string name;
    Words words;
    Words want;
  };
  // The first word picks the list and later words never narrow it: {"secret", "get", "pr"} still
  // returns all the secret subcommands, and filtering by prefix is left to the caller. A lone
  // {"st"} is looked up as a family name, not as a prefix of "status", and so finds nothing. Flags
  // need run or inject first and then a word with leading dashes; "--gr" still brings the full
  // flag list. The lookup does not fold case.
  const std::vector<Case> cases = {
      {"no_words_lists_visible_roots", {}, kVisibleRoots},
      {"subcommands_sorted", {"secret"}, kSecretSubs},
      {"empty_word_after_command", {"secret", ""}, kSecretSubs},
      {"only_first_word_counts", {"secret", "get", "pr"}, kSecretSubs},
      {"run_flags", {"run", "--"}, kRunFlags},
      {"inject_flags", {"inject", "--gr"}, kRunFlags},
      {"other_flags_none", {"write-env", "--"}, {}},
      {"single_word_wants_subcommands", {"st"}, {}},
      {"lone_dashes_are_a_command_word", {"--"}, {}},
      {"vault_order_sorted", {"vault"}, {"forget-device", "lock"}},
      {"case_sensitive", {"SECRET"}, {}},
      {"no_list", {"run"}, {}},
  };
  // The loop goes on after a mismatch, so the case name is what tells the failures apart.
  for (const Case& c : cases) EXPECT_EQ(Complete(c.words), c.want) << c.name;
  // A literal count: adding or hiding a root command means changing this number as well as the
  // table.
  EXPECT_EQ(kVisibleRoots.size(), 37u);
}

TEST(Complete, CommandWritesOneCandidatePerLine) {
  std::ostringstream out;
  // An error converts to true when it is set, so ASSERT_FALSE is the check for success throughout
  // these tests.
  ASSERT_FALSE(completeCommand({"vault"}, out));
  EXPECT_EQ(out.str(), "forget-device\nlock\n");
  std::ostringstream failing;
  // With badbit set beforehand every insertion fails. The empty word list asks for the visible
  // roots, so there is something to write and the failure has to come back as an error.
  failing.setstate(std::ios::badbit);
  EXPECT_TRUE(completeCommand({}, failing));
}

TEST(Complete, Sources) {
  auto subs = subcommandMap();
  // run takes flags but has no subcommands. It must be absent from the map, which fits {"run"}
  // completing to nothing above.
  EXPECT_EQ(subs.count("run"), 0u);
  EXPECT_EQ(subs.at("telemetry"), (Words{"disable", "enable", "forget", "preview", "status"}));
  EXPECT_EQ(runFlagNames(), kRunFlags);
}

// The subcommands completion offers come from each family's own table; aliases and operator
// words the family dispatches but does not advertise ("secret retrieve", "session
// grant-mutation", "vault rekey") are not offered.
TEST(Complete, EveryFamilyOffersItsSubcommands) {
  // Compared as a whole with subcommandMap(), so an extra family fails just as a missing one does.
  // The order inside each list counts too.
  const std::map<std::string, Words> want = {
      {"secret", kSecretSubs},
      {"app", {"connect", "disconnect", "install", "list", "run", "shell"}},
      {"agent",
       {"connect", "disconnect", "launch", "list", "list-supported", "mcp", "shell", "status"}},
      {"vault", {"forget-device", "lock"}},
      {"project",
       {"adopt", "bind", "doctor", "examples", "hooks", "init", "requirements", "status", "target",
        "targets", "unbind"}},
      {"template", {"add", "doctor", "init", "list", "review"}},
      {"daemon", {"http-key", "restart", "run", "serve", "start", "status", "stop"}},
      {"session", {"grant-plaintext", "list", "open", "resolve", "revoke"}},
      {"lease", {"list", "revoke"}},
      {"approval", {"list"}},
      {"access", {"matrix"}},
      {"policy", {"set", "show", "validate"}},
      {"config", {"get", "set", "show"}},
      {"telemetry", {"disable", "enable", "forget", "preview", "status"}},
  };
  EXPECT_EQ(subcommandMap(), want);
  // The second pass asks through Complete, which shows that the lookup hands out the map's lists
  // unchanged.
  for (const auto& [family, subs] : want) EXPECT_EQ(Complete({family}), subs) << family;
}

TEST(CompletionCommand, ShellChoice) {
  struct Case {
    Words args;
    std::string firstLine;  // "" = error expected
    std::string error;
  };
  // The shell name is trimmed and lower-cased before it is matched: " BASH " gives the bash
  // script, and the error for " TCSH " quotes "tcsh". Words after the shell name are ignored, and
  // pwsh selects the powershell script.
  const std::vector<Case> cases = {
      {{"bash"}, "# bash completion for velk", ""},
      {{" BASH "}, "# bash completion for velk", ""},
      {{"zsh"}, "#compdef velk", ""},
      {{"fish", "ignored"}, "# fish completion for velk", ""},
      {{"powershell"}, "# powershell completion for velk", ""},
      {{"pwsh"}, "# powershell completion for velk", ""},
      {{}, "", "usage: velk completion <bash|zsh|fish|powershell>"},
      {{" TCSH "}, "", "unsupported shell \"tcsh\" (want bash, zsh, fish, or powershell)"},
  };
  for (const Case& c : cases) {
    std::istringstream in;
    std::ostringstream out, err;
    base::Error e =
        testsupport::Invoke(completionCommand, base::Context::Background(), c.args, in, out, err);
    // An empty firstLine marks a failing case. Standard output must then stay empty, so that a
    // redirected call leaves no partial script behind.
    if (c.firstLine.empty()) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.message(), c.error);
      EXPECT_EQ(out.str(), "");
      continue;
    }
    ASSERT_FALSE(e) << e.message();
    // The added newline makes this match the whole first line; a script whose first line merely
    // began with the expected text would fail.
    EXPECT_TRUE(base::HasPrefix(out.str(), c.firstLine + "\n")) << out.str();
    EXPECT_TRUE(base::HasSuffix(out.str(), "\n"));
  }
  // Both names must give the same script in full, not just the same first line.
  EXPECT_EQ(completionScript("powershell"), completionScript("pwsh"));
  // The zsh completion system reads the #compdef tag from the first line of a file, so the
  // descriptive comment has to come second in this script.
  EXPECT_TRUE(
      base::HasPrefix(completionScript("zsh"), "#compdef velk\n# zsh completion for velk\n"));
}

// GoogleTest builds a new fixture object for each test, so a change made to env_ in one test does
// not reach the next.
class DocsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }

  // Runs the docs command with env_ and returns its error. The page goes to the --out file, so
  // standard output is checked to be empty on success and on failure alike; what was written to
  // err is dropped.
  base::Error docs(const Words& args) {
    std::istringstream in;
    std::ostringstream out, err;
    base::Error e =
        testsupport::Invoke(docsCommand, env_, base::Context::Background(), args, in, out, err);
    EXPECT_EQ(out.str(), "");
    return e;
  }
  // Reads in binary mode so that the bytes compare exactly. A file that cannot be opened gives an
  // empty string, which shows up as a mismatch in the caller.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  testsupport::TempDir tmp_{"velk-docs"};
  fs::path dir_;
  // Not const, because a test may replace one of its hooks before it renders. The page text and
  // the command's output agree only when both use this same object.
  base::Environment env_ = base::Environment::System();
};

TEST_F(DocsTest, PageHoldsRootHelpAndEveryTopicVerbatim) {
  const std::string page = renderDocsMarkdown(env_);
  EXPECT_TRUE(base::HasPrefix(page, "# VELK CLI reference\n\nBuild: ")) << page.substr(0, 80);
  // One search string spans the introduction, the whole root help and the heading after it. It
  // therefore also proves that the root help ends in a newline, so the closing fence gets its own
  // line, and that init is the first topic.
  EXPECT_NE(page.find("\n\nGenerated by `velk docs markdown`. Every help topic is rendered\n"
                      "verbatim inside a fenced code block so leading whitespace and\n"
                      "table characters survive the markdown round-trip.\n\n## Root help\n\n```\n" +
                      renderRootHelpText() + "```\n\n## velk init\n\n```\n"),
            std::string::npos);
  // The alias keeps its own heading, while the body below it is the text of secret get.
  EXPECT_NE(page.find("## velk secret retrieve\n\n```\nvelk secret get\n"), std::string::npos);
  // Position of the previous topic. Each topic must be found no earlier than the one before, which
  // ties the page to the order of helpTopicKeys().
  size_t last = 0;
  for (const std::string& key : helpTopicKeys()) {
    size_t at = page.find("## velk " + key + "\n\n```\n" + helpTopicText(key) + "```\n");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GE(at, last) << key;
    last = at;
  }
  // The page closes with the shell example of the last topic, exit-codes, and its fence, so
  // nothing may follow the topics.
  EXPECT_TRUE(base::HasSuffix(page, "esac\n```\n"));
}

TEST_F(DocsTest, MarkdownIsWrittenToTheOutPath) {
  const fs::path target = dir_ / "cli.md";
  // The blanks around the path must be trimmed: the file is read back under the plain name.
  ASSERT_FALSE(docs({"markdown", "--out", " " + target.string() + " "}));
  EXPECT_EQ(slurp(target), renderDocsMarkdown(env_));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(umask(0))));

  // The temporary stream closes at the end of this statement, so the filler is on disk before the
  // command runs. A shorter page written without truncation would leave a tail of x behind it.
  std::ofstream(target) << std::string(200000, 'x');
  ASSERT_FALSE(docs({"markdown", "--out=" + target.string()}));
  EXPECT_EQ(slurp(target), renderDocsMarkdown(env_)) << "an existing file is truncated";
}

TEST_F(DocsTest, BuildLineIsTheVersionOfTheCommandsEnvironment) {
  // The override is padded with blanks on purpose. The expected line has one blank on each side of
  // the version, so the value must be trimmed before it is placed.
  env_.processes.VersionOverride = [] { return std::optional<std::string>(" 7.6.5-docs "); };
  EXPECT_TRUE(
      base::HasPrefix(renderDocsMarkdown(env_), "# VELK CLI reference\n\nBuild: 7.6.5-docs ("));
  const fs::path target = dir_ / "cli.md";
  ASSERT_FALSE(docs({"markdown", "--out", target.string()}));
  EXPECT_TRUE(base::HasPrefix(slurp(target), "# VELK CLI reference\n\nBuild: 7.6.5-docs ("));
  // A fresh environment does not see the hook, since the override belongs to the env_ object and
  // not to the process.
  const base::Environment other = base::Environment::System();
  EXPECT_FALSE(
      base::HasPrefix(renderDocsMarkdown(other), "# VELK CLI reference\n\nBuild: 7.6.5-docs"))
      << "another environment keeps its own version";
}

TEST_F(DocsTest, HomeRelativeOutPath) {
  // No shell takes part in this call, so the command itself has to expand "~/". HOME is pointed at
  // the temporary directory first, which keeps the page out of the real home.
  testsupport::EnvGuard env(testsupport::EnvGuard::Vars{{"HOME", dir_.string()}});
  ASSERT_FALSE(docs({"markdown", "--out", "~/page.md"}));
  EXPECT_TRUE(fs::exists(dir_ / "page.md"));
}

TEST_F(DocsTest, Errors) {
  // Two parent directories are absent. The command is expected to fail with the open error and not
  // to create them.
  const std::string missing = (dir_ / "no" / "such" / "dir.md").string();
  struct Case {
    Words args;
    std::string message;
  };
  // Unlike the shell name of the completion command, the subcommand is matched with its case, so
  // "Markdown" is unknown. A blank --out counts as a missing one, and a stray word after the flags
  // brings back the same usage line. An unknown flag is reported with a single dash even when it
  // was typed with two.
  const std::vector<Case> cases = {
      {{}, "usage: velk docs <markdown> [--out <path>]"},
      {{"html"}, "unknown docs subcommand \"html\" (supported: markdown)"},
      {{"Markdown"}, "unknown docs subcommand \"Markdown\" (supported: markdown)"},
      {{"markdown"}, "usage: velk docs markdown --out <path>"},
      {{"markdown", "--out", "  "}, "usage: velk docs markdown --out <path>"},
      {{"markdown", "--out", "x.md", "extra"}, "usage: velk docs markdown --out <path>"},
      {{"markdown", "--bogus"}, "flag provided but not defined: -bogus"},
      {{"markdown", "--out", "~bob/x.md"},
       "--out: ~user expansion not supported (got \"~bob/x.md\"); use an absolute path or $HOME "
       "instead"},
      {{"markdown", "--out", missing},
       "write " + missing + ": open " + missing + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    base::Error e = docs(c.args);
    ASSERT_TRUE(e) << c.message;
    EXPECT_EQ(e.message(), c.message);
  }
}

TEST(DeprecationNotice, SilencedByJSONQuietAndOptOut) {
  struct Case {
    std::string name;
    bool json, quiet;
    // No value at all is kept apart from an empty string, although both let the warning through.
    std::optional<std::string> optOut;
    bool printed;
  };
  // The opt-out value is trimmed and compared without regard to case, so " Yes " and "ON" silence
  // the warning. "2" and the empty string do not count as consent. Either flag is enough by
  // itself.
  const std::vector<Case> cases = {
      {"plain", false, false, std::nullopt, true}, {"json", true, false, std::nullopt, false},
      {"quiet", false, true, std::nullopt, false}, {"opt_out_yes", false, false, " Yes ", false},
      {"opt_out_on", false, false, "ON", false},   {"opt_out_two_is_not", false, false, "2", true},
      {"opt_out_empty", false, false, "", true},
  };
  for (const Case& c : cases) {
    testsupport::EnvGuard env(testsupport::EnvGuard::Vars{{"VELK_NO_DEPRECATION", c.optOut}});
    cli::globalFlags flags;
    flags.json = c.json;
    flags.quiet = c.quiet;
    std::ostringstream out;
    // The flags reach the function inside the context and not as arguments. The braces in the
    // message are filled with the last argument, giving 'velk capture'.
    cli::emitDeprecationWarning(cli::contextWithGlobalFlags(base::Context::Background(), flags),
                                &out, base::Environment::System(),
                                "[velk] 'velk {}' is deprecated\n", "capture");
    EXPECT_EQ(out.str(), c.printed ? "[velk] 'velk capture' is deprecated\n" : "") << c.name;
  }
}

}  // namespace
}  // namespace velk::app
