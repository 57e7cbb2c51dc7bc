/*
 * Checks how command output is laid out and when it may carry colour and Unicode. Styling depends
 * on the writer, so some tests write to a real pseudo-terminal, read the bytes back and compare
 * the escape codes, while others use a string stream to get the plain layout. An environment guard
 * fixes the variables first, then an environment object is bound to the stream, and only then is
 * the stream asked or written to. The last tests cover the wizard's stage lines and the shortening
 * of paths under the home directory.
 */
#include "app/cli/output.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <iostream>
#include <sstream>

#include "app/cli/global_flags.hpp"
#include "app/ttyutil/ttyutil.hpp"
#include "base/environment.hpp"
#include "pty.hpp"
#include "support/support.hpp"

namespace velk::app {
namespace {

using testing::Pty;
using testsupport::EnvGuard;

// The environment that allows colour and Unicode on a terminal, with overrides.
std::map<std::string, std::optional<std::string>> terminalEnv(
    std::map<std::string, std::optional<std::string>> overrides = {}) {
  // Each variable that influences the choice is listed, with no value where it should be unset, so
  // the settings of the machine running the tests cannot change a result.
  std::map<std::string, std::optional<std::string>> env = {
      {"NO_COLOR", std::nullopt}, {"TERM", "xterm-256color"}, {"LC_ALL", std::nullopt},
      {"LC_CTYPE", std::nullopt}, {"LANG", "en_US.UTF-8"},
  };
  // Overrides replace the defaults, including by no value: {"LANG", nullopt} removes the UTF-8
  // locale that was set above.
  for (auto& [k, v] : overrides) env[k] = v;
  return env;
}

// --- colour and glyph choice on a real pseudo-terminal ---

struct TerminalCase {
  std::string name;
  // Only the differences from terminalEnv(); an empty map means the full default terminal.
  std::map<std::string, std::optional<std::string>> env;
  // When false, the same output goes through a pipe.
  bool onTerminal;
  bool colour;
  bool unicode;
};
// ctest lists a case by its name, not by a dump of its bytes.
void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.name; }

// Carries no state of its own; it ties the parameter type to the suite name used by TEST_P.
class TerminalChoice : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalChoice, LeadAndBulletFollowTheEnvironmentAndTheWriter) {
  const TerminalCase& c = GetParam();
  Pty pty;
  ASSERT_TRUE(pty.ok());
  // Must come before the environment is built and the stream is queried, and it stays in force
  // until the test ends.
  EnvGuard env(terminalEnv(c.env));

  std::string written;
  const base::Environment machine = base::Environment::System();
  if (c.onTerminal) {
    ttyutil::FdOStream term(pty.secondary);
    // Declared after the stream, so it is destroyed first and never outlives the writer it refers
    // to.
    const ttyutil::BindEnvironment bound(term, machine);
    EXPECT_EQ(cli::setupWriterSupportsColor(term), c.colour);
    EXPECT_EQ(cli::setupWriterSupportsUnicode(term), c.unicode);
    ASSERT_FALSE(cli::cliWriteStage(term, "Session opened", "Opened a new daemon-backed session."));
    term << cli::cliBullet(term, "API_KEY", {"kv"}) << "\n";
    // Flush before draining, or bytes still held by the stream could be missing from the
    // comparison.
    term.flush();
    written = pty.drain();
  } else {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
      // The inner block ends the life of the stream and its binding before the descriptor under
      // them is closed.
      ttyutil::FdOStream piped(fds[1]);
      const ttyutil::BindEnvironment bound(piped, machine);
      EXPECT_FALSE(cli::setupWriterSupportsColor(piped));
      ASSERT_FALSE(cli::cliWriteStage(piped, "Session opened", "Opened a new daemon-backed session."));
      piped << cli::cliBullet(piped, "API_KEY", {"kv"}) << "\n";
      piped.flush();
    }
    // The read loop ends only at end of file, which a pipe reports once no write end is open.
    // Without this close the test would hang. Writing everything before reading works because the
    // few lines fit into the pipe's buffer.
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) written.append(buf, static_cast<size_t>(n));
    close(fds[0]);
  }

  // Colour and glyphs are chosen independently, so the expected text is put together from both
  // switches. A terminal with the C locale, for example, gets a coloured "[ok]" in place of the
  // check mark.
  const std::string header =
      c.colour ? "\x1b[1;36m== Session opened ==\x1b[0m\n" : "== Session opened ==\n";
  const std::string mark = c.unicode ? "✓" : "[ok]";
  const std::string lead = (c.colour ? "\x1b[1;32m" + mark + "\x1b[0m" : mark) +
                           " Opened a new daemon-backed session.\n";
  const std::string bulletGlyph = c.unicode ? "•" : "-";
  const std::string bullet =
      c.colour ? "  \x1b[1;36m" + bulletGlyph + "\x1b[0m \x1b[1mAPI_KEY\x1b[0m  kv\n"
               : "  " + bulletGlyph + " API_KEY  kv\n";
  // The extra newline is the blank line that closes a stage before the bullet follows.
  EXPECT_EQ(written, header + lead + "\n" + bullet);
}

// The locale variables are asked in the order LC_ALL, LC_CTYPE, LANG: LC_ALL=C wins over a UTF-8
// LANG, and a UTF-8 LC_ALL wins over LANG=C. Such a locale takes away only the glyphs. A non-empty
// NO_COLOR, or TERM=dumb in either case, takes away the colour and the glyphs together.
INSTANTIATE_TEST_SUITE_P(
    Output, TerminalChoice,
    ::testing::Values(
        TerminalCase{"utf8_terminal", {}, true, true, true},
        TerminalCase{"no_color", {{"NO_COLOR", "1"}}, true, false, false},
        TerminalCase{"empty_no_color_counts_as_unset", {{"NO_COLOR", ""}}, true, true, true},
        TerminalCase{"term_dumb", {{"TERM", "dumb"}}, true, false, false},
        TerminalCase{"term_dumb_upper", {{"TERM", "DUMB"}}, true, false, false},
        TerminalCase{"term_dumb_mixed", {{"TERM", "Dumb"}}, true, false, false},
        TerminalCase{"c_locale", {{"LANG", "C"}}, true, true, false},
        TerminalCase{"no_locale", {{"LANG", std::nullopt}}, true, true, false},
        TerminalCase{"lc_all_decides_first", {{"LC_ALL", "C"}}, true, true, false},
        TerminalCase{"lc_ctype_before_lang", {{"LC_CTYPE", "POSIX"}}, true, true, false},
        TerminalCase{
            "lc_all_utf8_wins", {{"LC_ALL", "de_DE.utf8"}, {"LANG", "C"}}, true, true, true},
        TerminalCase{"lowercase_utf8", {{"LANG", "en_US.utf8"}}, true, true, true},
        TerminalCase{"pipe", {}, false, false, false}),
    [](const auto& info) { return info.param.name; });

TEST(OutputTerminal, StandardOutputIsTestedThroughItsDescriptor) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  EnvGuard env(terminalEnv());
  // Nothing the test program has buffered for its own output may reach the terminal through
  // the child's copy of the buffer.
  std::cout.flush();
  std::fflush(stdout);
  // The test needs a std::cout whose descriptor 1 is a terminal. Doing this in a child process
  // leaves the standard output of the test runner untouched.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(pty.secondary, 1);
    const base::Environment machine = base::Environment::System();
    const ttyutil::BindEnvironment bound(std::cout, machine);
    std::cout << cli::setupSummaryLead(std::cout, "done") << "\n";
    // The lead is chosen for clog, but cout prints it. The plain "[ok]" shows that the choice
    // follows the writer that is passed in, not the stream where the text ends up.
    std::cout << cli::setupSummaryLead(std::clog, "wrapped") << "\n";
    // Needed because _exit does not flush: without it the lines still in the buffer would be lost.
    std::cout.flush();
    // Leaves without running destructors or exit handlers, so the child does not go on with the
    // test program or report results of its own.
    _exit(0);
  }
  int status = 0;
  // Waiting first means that the child has written everything before the terminal is drained.
  waitpid(pid, &status, 0);
  EXPECT_EQ(pty.drain(), "\x1b[1;32m✓\x1b[0m done\n[ok] wrapped\n");
}

TEST(OutputTerminal, StringStreamsAreNeverStyled) {
  // The variables allow styling here, so the plain results come from the writer alone: a string
  // stream is not a terminal.
  EnvGuard env(terminalEnv());
  std::ostringstream out;
  EXPECT_FALSE(cli::setupWriterSupportsColor(out));
  EXPECT_EQ(cli::cliGlyph(out, "✓", "[ok]"), "[ok]");
  EXPECT_EQ(cli::setupStyle(out, "1", "x"), "x");
}

// The hyphen is optional and case does not matter, and the encoding may stand without a language
// in front. An underscore in its place is not accepted.
TEST(OutputTerminal, LocaleStrings) {
  for (const char* yes : {"en_US.UTF-8", "C.utf8", "de_DE.Utf-8", "UTF8"}) {
    EXPECT_TRUE(cli::localeStringIsUTF8(yes)) << yes;
  }
  for (const char* no : {"", "C", "POSIX", "en_US.ISO-8859-1", "UTF_8"}) {
    EXPECT_FALSE(cli::localeStringIsUTF8(no)) << no;
  }
}

// --- colour tables (on a terminal so the codes show) ---

TEST(OutputWords, OutcomeAndValueColours) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  EnvGuard env(terminalEnv());
  ttyutil::FdOStream term(pty.secondary);
  const base::Environment machine = base::Environment::System();
  const ttyutil::BindEnvironment bound(term, machine);
  struct Case {
    std::string word;
    std::string outcome;  // code of cliOutcome, "" = plain
    std::string value;    // code of setupSummaryValue
  };
  // The two functions agree on some words and differ on others: "deleted" and "skipped" are
  // coloured as outcomes but stay plain as values. Paths that begin with ~ or / are cyan in both.
  // Matching ignores surrounding blanks and case, so "  Created" counts as created. A word in
  // neither table is printed without codes.
  const std::vector<Case> cases = {
      {"created", "1;32", "1;32"},
      {"  Created", "1;32", "1;32"},
      {"deleted", "1;32", ""},
      {"disconnected", "1;32", ""},
      {"existing", "1;36", "1;36"},
      {"UNCHANGED", "1;36", "1;36"},
      {"skipped", "1;33", ""},
      {"already_exposed", "1;33", ""},
      {"yes", "1;32", "1;32"},
      {"enabled when available", "1;32", "1;32"},
      {"no", "1;33", "1;33"},
      {"skip for now", "1;33", "1;33"},
      {"~/src/app", "36", "36"},
      {" /tmp/x", "36", "36"},
      {"kv", "", ""},
      {"pass", "", ""},
  };
  for (const Case& c : cases) {
    // Wraps the word exactly as it was given. The blanks of "  Created" must survive inside the
    // colour codes, since trimming is for the match only.
    auto styled = [&](const std::string& code) {
      return code.empty() ? c.word : "\x1b[" + code + "m" + c.word + "\x1b[0m";
    };
    EXPECT_EQ(cli::cliOutcome(term, c.word), styled(c.outcome)) << c.word;
    EXPECT_EQ(cli::setupSummaryValue(term, c.word), styled(c.value)) << c.word;
  }
  EXPECT_EQ(cli::cliMuted(term, "(x)"), "\x1b[2m(x)\x1b[0m");
  EXPECT_EQ(cli::setupSummaryStepLine(term, 3, "go"), "  \x1b[1;36m3.\x1b[0m go");
}

// --- layouts on a writer without colour ---

TEST(OutputLayout, StageWithLeadQuietAndBlankLead) {
  std::ostringstream full, quiet, blank;
  ASSERT_FALSE(cli::cliWriteStage(full, "Session opened", "Opened a new daemon-backed session."));
  EXPECT_EQ(full.str(), "== Session opened ==\n[ok] Opened a new daemon-backed session.\n\n");
  ui::ColorOptions opts;
  // Quiet removes the heading and the lead but keeps the closing newline, so the block that
  // follows is still set apart.
  opts.Quiet = true;
  ASSERT_FALSE(cli::cliWriteStageOpts(quiet, "T", "lead", opts));
  EXPECT_EQ(quiet.str(), "\n");
  // A lead of blanks alone is left out, and the heading remains.
  ASSERT_FALSE(cli::cliWriteStage(blank, "T", "  \t"));
  EXPECT_EQ(blank.str(), "== T ==\n\n");
}

TEST(OutputLayout, KeyValueBlockAlignsKeptRowsByBytes) {
  std::ostringstream out;
  // The longest key sets the column: "Output path" has 11 bytes, so "Entries" with 7 gets 4 of
  // padding plus the 2 blanks of the gap. The row with a blank value is dropped.
  ASSERT_FALSE(cli::cliWriteKeyValues(
      out, "Details", {{"Output path", "/tmp/out"}, {"Entries", "3"}, {"Warning", "  "}}));
  EXPECT_EQ(out.str(), "Details\n  Output path  /tmp/out\n  Entries      3\n\n");

  std::ostringstream empty;
  // When no row is left the title is not written either, so callers need not check for an empty
  // list first.
  ASSERT_FALSE(cli::cliWriteKeyValues(empty, "Details", {{"A", ""}, {"B", " "}}));
  EXPECT_EQ(empty.str(), "");

  std::ostringstream plain;
  // A key longer than the width is not cut and still gets the gap of two blanks.
  EXPECT_EQ(cli::setupSummaryKeyValueAligned(plain, "a-very-long-key", "v", 3), "  a-very-long-key  v");
  // Padding counts bytes: "é" is two bytes, so the key lines up one column short.
  EXPECT_EQ(cli::setupSummaryKeyValueAligned(plain, "é", "v", 3), "  é   v");
}

TEST(OutputLayout, SimpleActionHonoursTheGlobalQuietSwitch) {
  cli::globalFlags flags;
  flags.quiet = true;
  std::ostringstream out;
  // The quiet switch arrives through the context. It silences the stage but not the details, so
  // the output starts with the newline that closes the stage.
  ASSERT_FALSE(cli::renderSimpleAction(cli::contextWithGlobalFlags(base::Context::Background(), flags), out,
                                  "Vault locked", "Revoked.", {{"Vault state", "locked"}}));
  EXPECT_EQ(out.str(), "\nDetails\n  Vault state  locked\n\n");
}

TEST(OutputLayout, BulletDropsBlankExtras) {
  std::ostringstream out;
  EXPECT_EQ(cli::cliBullet(out, "name", {}), "  - name");
  // Blank extras leave no double gap behind, and the blank inside "b c" is kept.
  EXPECT_EQ(cli::cliBullet(out, "name", {" ", "a", "", "b c"}), "  - name  a  b c");
}

TEST(OutputLayout, Plural) {
  EXPECT_EQ(cli::cliPlural(1, "secret", "secrets"), "secret");
  EXPECT_EQ(cli::cliPlural(0, "secret", "secrets"), "secrets");
  // Only exactly 1 takes the singular; zero and negative numbers take the plural.
  EXPECT_EQ(cli::cliPlural(-1, "secret", "secrets"), "secrets");
  EXPECT_EQ(cli::cliPlural(2, "secret", "secrets"), "secrets");
  EXPECT_EQ(cli::setupYesNo(true), "yes");
  EXPECT_EQ(cli::setupYesNo(false), "no");
}

// Both writers must report a failed stream to the caller instead of ending as if the block had
// been printed.
TEST(OutputLayout, WriteErrorsStopTheBlock) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  EXPECT_TRUE(cli::cliWriteKeyValues(out, "Details", {{"A", "1"}}));
  EXPECT_TRUE(cli::cliWriteStage(out, "T", "lead"));
}

// --- stage lines of the wizard ---

TEST(OutputStageLines, KindsAndStyles) {
  struct Case {
    std::string line;
    std::string kind;
    std::string styled;  // on a writer without colour
  };
  // The kind decides the prefix. Plain text gets "  - ", numbered steps and dash lines are brought
  // to an indentation of two, and lines already indented by three keep their form. "10." still
  // counts as a step number, while "11. eleven" is taken as text and gets a dash.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"   ", "", ""},
      {"   config: ~/.velk/velk-cli.json", "config", "   config: ~/.velk/velk-cli.json"},
      {"3. bind the project", "numeric", "  3. bind the project"},
      {"  10. last step", "numeric", "  10. last step"},
      {"1.5 GB free", "text", "  1.5 GB free"},
      {"11. eleven", "text", "  - 11. eleven"},
      {"- a dash line", "dash", "  - a dash line"},
      {"   indented detail", "indented", "   indented detail"},
      {"Plain text", "text", "  - Plain text"},
  };
  std::ostringstream out;
  for (const Case& c : cases) {
    EXPECT_EQ(cli::setupStageLineKind(c.line), c.kind) << c.line;
    // The functions return strings; out is passed only so that the style can be chosen for it.
    EXPECT_EQ(cli::setupStageLine(out, c.line), c.styled) << c.line;
  }
}

// A gap is wanted where plain text and numbered steps meet, in either direction. An introduction
// such as "Next steps:" stays joined to its first step, and lines of the same kind stay together.
// A dash line before a step needs no gap either.
TEST(OutputStageLines, Separation) {
  EXPECT_TRUE(cli::setupShouldSeparateStageLines("1. step", "Some text"));
  EXPECT_TRUE(cli::setupShouldSeparateStageLines("Some text", "1. step"));
  EXPECT_FALSE(cli::setupShouldSeparateStageLines("Next steps:", "1. step"));
  EXPECT_FALSE(cli::setupShouldSeparateStageLines("1. step", "2. step"));
  EXPECT_FALSE(cli::setupShouldSeparateStageLines("Some text", "More text"));
  EXPECT_FALSE(cli::setupShouldSeparateStageLines("- dash", "1. step"));
}

TEST(OutputStageLines, NumericPrefix) {
  // The prefix keeps its dot and the rest loses the blank between them, so "10. ten" splits into
  // "10." and "ten". The number has to open the line: "x 1. y" is not found.
  cli::numericPrefix ten = cli::setupSplitNumericPrefix("10. ten");
  EXPECT_TRUE(ten.found);
  EXPECT_EQ(ten.prefix, "10.");
  EXPECT_EQ(ten.rest, "ten");
  EXPECT_FALSE(cli::setupSplitNumericPrefix("1.5 GB").found);
  EXPECT_FALSE(cli::setupSplitNumericPrefix("11. x").found);
  EXPECT_FALSE(cli::setupSplitNumericPrefix("x 1. y").found);
}

TEST(OutputPaths, HomeIsShortened) {
  base::Environment env = base::Environment::System();
  // A fixed home makes the expected paths independent of the account that runs the tests.
  env.processes.UserHomeDir = [] { return base::Result<std::string>("/home/ann"); };
  EXPECT_EQ(cli::setupDisplayPath("/home/ann", env), "~");
  EXPECT_EQ(cli::setupDisplayPath("/home/ann/src", env), "~/src");
  // The home must match as a whole path component; comparing text alone would turn this into "~2".
  EXPECT_EQ(cli::setupDisplayPath("/home/ann2", env), "/home/ann2");
  EXPECT_EQ(cli::setupDisplayPath("", env), "");
  EXPECT_EQ(cli::setupDisplayPath("src/x", env), "src/x");
  // Only the leading home is replaced. The ".." is not resolved, so the result can still point
  // outside the home.
  EXPECT_EQ(cli::setupDisplayPath("/home/ann/../bob", env), "~/../bob");
  // A writer shows the path under the home of the environment bound to it, and as it is without.
  std::ostringstream out;
  EXPECT_EQ(cli::cliDisplayPath(out, "/home/ann/src"), "/home/ann/src");
  {
    const ttyutil::BindEnvironment bound(out, env);
    EXPECT_EQ(cli::cliDisplayPath(out, "/home/ann/src"), "~/src");
  }
  // The binding ended with the block, so the writer shows the full path again.
  EXPECT_EQ(cli::cliDisplayPath(out, "/home/ann/src"), "/home/ann/src");
  env.processes.UserHomeDir = [] {
    return base::Result<std::string>(tl::unexpected(base::Error::New("no home")));
  };
  // When the home cannot be determined the path is returned unchanged, and the error does not
  // reach the caller.
  EXPECT_EQ(cli::setupDisplayPath("/home/ann/src", env), "/home/ann/src");
}

}  // namespace
}  // namespace velk::app
