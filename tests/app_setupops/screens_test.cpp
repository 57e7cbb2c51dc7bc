// The setup wizard's screens: stages, the agent menu and its answers, the review and its
// question, the password prompt (visible on pipes, hidden on a terminal) and the summary view.
#include "app/setupops/screens.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>
#include <streambuf>
#include <thread>

#include "app/cli/output.hpp"
#include "app/secretops/prompt.hpp"
#include "app/ttyutil/ttyutil.hpp"
#include "base/environment.hpp"
#include "base/text.hpp"
#include "support/support.hpp"

namespace velk::app::setupops {
namespace {

using agentconfig::setupSupportedAgents;
using testsupport::EnvGuard;

// Runs the wizard's screen functions on in-memory streams and compares what they print as exact
// text, so a changed space or word fails a test. Prompts are built with newSetupPrompter over
// scripted input, and the tests check the answer, the printed label and, where it matters, the
// input left unread. Terminal behaviour is reached either by replacing the prompter's descriptor
// and echo hook with fakes or by opening a real pseudo-terminal. Where paths are shortened, the
// output stream is first bound to an environment with a fixed home directory. The screen functions
// return an error that tests true on failure, so ASSERT_FALSE around a call means it succeeded.
constexpr char kBoundary[] = "--------------------------------------------------------\n";

// Builds a spec whose path callback ignores its argument and returns a copy of the given path, so
// expected screens do not depend on the real machine. An empty path gives an agent with no config
// line in the menu.
setupAgentSpec agent(std::string id, std::string label, std::string path) {
  return setupAgentSpec{std::move(id), std::move(label), "json",
                        [path](std::string_view) { return path; }};
}

// Output into a string stream is never a terminal: no colour, ASCII glyphs.
TEST(SetupStage, IntroIsPlainWithBulletsNumbersAndSeparation) {
  std::ostringstream out;
  ASSERT_FALSE(setupWriteIntro(out));
  EXPECT_EQ(out.str(),
            std::string(kBoundary) +
                "== VELK setup ==\n"
                "  - VELK setup will:\n"
                "  1. choose where local encrypted VELK data lives on this machine\n"
                "  2. set defaults for automatically protecting repos on first use\n"
                "  3. optionally configure coding agents, add vault secrets, and connect one app\n"
                "  4. verify the local broker path and surface a first proof command when a bound "
                "secret is available\n"
                "\n"
                "  - Press Enter to accept the default shown in brackets.\n"
                "\n");
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
}

TEST(SetupStage, EmptyStageAndSelectedAgents) {
  std::ostringstream empty;
  // A stage without lines still prints its boundary, its title and the closing blank line.
  ASSERT_FALSE(setupWriteStage(empty, "Done", {}));
  EXPECT_EQ(empty.str(), std::string(kBoundary) + "== Done ==\n\n");

  std::ostringstream none;
  // With no agents the whole stage is left out, boundary included, unlike the empty stage above.
  ASSERT_FALSE(setupWriteSelectedAgents(none, {}));
  EXPECT_EQ(none.str(), "");

  // Paths are shown as they stand, without home shortening.
  base::Environment home = base::Environment::System();
  // The home is set to the parent of both paths below, so shortening would be possible and its
  // absence in the output means something.
  home.processes.UserHomeDir = [] { return base::Result<std::string>("/home/u"); };
  std::ostringstream out;
  const ttyutil::BindEnvironment bound(out, home);
  ASSERT_FALSE(
      setupWriteSelectedAgents(out, {agent("codex-cli", "Codex CLI", "/home/u/.codex/config.toml"),
                                     agent("cursor", "Cursor", "/home/u/.cursor/mcp.json")}));
  EXPECT_EQ(out.str(), std::string(kBoundary) +
                           "== Agent targets ==\n"
                           "  - Selected agent config targets:\n"
                           "  - Codex CLI -> /home/u/.codex/config.toml\n"
                           "  - Cursor -> /home/u/.cursor/mcp.json\n"
                           "\n");
}

TEST(SetupAgentMenu, NumberedRowsWithDetectedMarksAndShortenedPaths) {
  base::Environment home = base::Environment::System();
  home.processes.UserHomeDir = [] { return base::Result<std::string>("/home/u"); };
  std::ostringstream out;
  const ttyutil::BindEnvironment bound(out, home);
  // A path under the home directory is shortened and one outside it stays whole. The detected id
  // "unknown" matches no agent and is ignored without an error.
  ASSERT_FALSE(setupWriteAgentMenu(
      out,
      {agent("codex-cli", "Codex CLI", "/home/u/.codex/config.toml"),
       agent("cursor", "Cursor", "/etc/cursor/mcp.json"), agent("manual", "Manual agent", "")},
      {"cursor", "unknown"}));
  EXPECT_EQ(out.str(), std::string(kBoundary) +
                           "== Agent setup ==\n"
                           "  - Pick which coding agents VELK should configure for MCP.\n"
                           "  - Enter numbers like 1 or 1,3. Enter 0 to skip agent setup for now.\n"
                           "  - Existing config files are backed up before mutation.\n"
                           "\n"
                           "  1. Codex CLI\n"
                           "   config: ~/.codex/config.toml\n"
                           "  2. Cursor [detected]\n"
                           "   config: /etc/cursor/mcp.json\n"
                           "  3. Manual agent\n"
                           "\n");
}

TEST(SetupAgentMenu, DefaultAnswer) {
  // Uses the real agent list, so the numbers expected below depend on its order: codex-cli is 1
  // and pi is 4. Reordering the list changes these answers.
  const auto agents = setupSupportedAgents(base::Environment::System());
  struct Case {
    std::vector<std::string> ids;
    std::string want;
  };
  // The answer follows the order of the given ids, not the menu's. Ids match by exact case, so
  // "Cursor" finds nothing, and when nothing is found the answer is "0", the skip choice. Repeats
  // are kept here as "4,4"; the answer parser is what removes duplicates.
  const std::vector<Case> cases = {
      {{}, "0"},
      {{"pi", "codex-cli"}, "4,1"},
      {{"nope", "Cursor"}, "0"},
      {{"pi", "nope", "pi"}, "4,4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(setupDefaultAgentSelection(agents, c.ids), c.want) << base::Join(c.ids, ",");
  }
}

TEST(SetupAgentMenu, ParsesAnswers) {
  const auto agents = setupSupportedAgents(base::Environment::System());
  // Fixes the upper bound the rows rely on: 8 is the last valid number and 9 the first one
  // refused.
  ASSERT_EQ(agents.size(), 8u);
  struct Case {
    std::string answer;
    std::vector<std::string> want;
    std::string err;  // the quoted piece of the error, when it fails
  };
  // Numbers and ids can be mixed and name the same agents, so "1,1,codex-cli" collapses to one
  // entry, and empty pieces between commas are skipped. The skip words and 0 count only as the
  // whole answer; inside a list, as in "1,0" or "2, skip", they are errors. Skip words ignore case
  // but ids do not. Numbers may have a plus sign or leading zeros, and one too large for an
  // integer is refused with its text intact.
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"0", {}, ""},
      {"  SKIP \t", {}, ""},
      {"None", {}, ""},
      {"1,1,codex-cli", {"codex-cli"}, ""},
      {"1, 3", {"codex-cli", "cursor"}, ""},
      {"pi,,2 ,", {"pi", "claude-code"}, ""},
      {" 8 ", {"openclaw"}, ""},
      {"Cursor", {}, "\"Cursor\""},
      {"9", {}, "\"9\""},
      {"1,0", {}, "\"0\""},
      {"2, skip", {}, "\"skip\""},
      {"none,1", {}, "\"none\""},
      {"+1,02", {"codex-cli", "claude-code"}, ""},
      {"-1", {}, "\"-1\""},
      {"1,-", {}, "\"-\""},
      {"99999999999999999999", {}, "\"99999999999999999999\""},
  };
  for (const Case& c : cases) {
    auto got = parseSetupAgentMenuSelection(agents, c.answer);
    // An empty error piece marks a row that must parse. In the other rows the message has to name
    // just the offending piece, not the whole answer.
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.answer << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.answer;
    } else {
      ASSERT_FALSE(got.has_value()) << c.answer;
      EXPECT_EQ(got.error().message(), "unsupported setup agent selection " + c.err);
    }
  }
}

class SetupReview : public ::testing::Test {
 protected:
  SetupReview() {
    // A fixed home makes "/home/u/.velk" print as "~/.velk" on any machine.
    home_.processes.UserHomeDir = [] { return base::Result<std::string>("/home/u"); };
  }
  base::Environment home_ = base::Environment::System();
};

TEST_F(SetupReview, FullPlan) {
  setupConfirmationPlan plan;
  plan.Home = "/home/u/.velk";
  plan.ProjectRoot = "/work/repo";
  plan.Agents = {agent("codex-cli", "Codex CLI", "/home/u/.codex/config.toml")};
  plan.AutoProtectRepos = true;
  plan.ImportPath = "/work/repo/.env";
  plan.BindImports = true;
  plan.InstallHooks = true;
  plan.ExistingAgentConfig = true;
  std::ostringstream out;
  const ttyutil::BindEnvironment bound(out, home_);
  ASSERT_FALSE(setupWriteConfirmation(out, plan));
  // The telemetry row is printed even when the switch is off, while the convenience unlock row is
  // missing because the plan leaves it false. Paths outside the home, such as /work/repo, stay
  // whole. The backup notice comes from ExistingAgentConfig, not from the agent list.
  EXPECT_EQ(out.str(), std::string(kBoundary) +
                           "== Review before apply ==\n"
                           "  Local VELK data           ~/.velk\n"
                           "  Automatic repo adoption   enabled when available\n"
                           "  Telemetry                 disabled\n"
                           "  Protect this repo now     /work/repo\n"
                           "  Install repo guardrails   yes\n"
                           "  Import during setup       /work/repo/.env\n"
                           "  Bind imported secrets     yes\n"
                           "  - Existing agent config files will be updated with backups.\n"
                           "\n"
                           "Agent config targets\n"
                           "  - Codex CLI           ~/.codex/config.toml\n"
                           "\n");
}

TEST_F(SetupReview, OptionalRowsFollowThePlan) {
  setupConfirmationPlan plan;
  plan.Home = "/srv/velk";
  plan.ConvenienceUnlock = true;
  plan.Telemetry = true;
  // A path of blanks counts as no import. The row then reads "skip for now", and the row about
  // binding imported secrets disappears although BindImports is set.
  plan.ImportPath = "   ";
  plan.BindImports = true;
  plan.InstallHooks = true;  // no repository to protect now: nothing is installed, nothing shown
  std::ostringstream out;
  const ttyutil::BindEnvironment bound(out, home_);
  ASSERT_FALSE(setupWriteConfirmation(out, plan));
  EXPECT_EQ(out.str(), std::string(kBoundary) +
                           "== Review before apply ==\n"
                           "  Local VELK data           /srv/velk\n"
                           "  Automatic repo adoption   disabled\n"
                           "  Convenience unlock        enabled when available\n"
                           "  Telemetry                 enabled when available\n"
                           "  Import during setup       skip for now\n"
                           "\n");
}

TEST_F(SetupReview, ConfirmationAnswers) {
  struct Case {
    std::string input;
    bool cancelled;
  };
  // Enter alone and the end of input both accept, as the capital Y in the question promises. Case
  // and outer blanks are ignored, so " NO " cancels. The "maybe" row shows that an unknown word
  // does not cancel. In the rows starting with "false" and "0" the second line also says no, so
  // they must cancel whichever line settles it.
  const std::vector<Case> cases = {
      {"\n", false},    {"", false},   {"maybe\ny\n", false}, {"yes\n", false},
      {" NO \n", true}, {"n\n", true}, {"false\nn\n", true},  {"0\nno\n", true},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    const ttyutil::BindEnvironment bound(out, home_);
    cli::setupPrompter p = cli::newSetupPrompter(&in, &out, home_);
    // Only the first member of the plan is given, and the others keep their defaults. The question
    // is under test here, not the review rows.
    base::Error err = setupConfirmPlan(p, setupConfirmationPlan{"/srv/velk"});
    if (c.cancelled) {
      // Declining comes back as an error, so a caller that stops on errors also stops on a "no".
      EXPECT_EQ(err.message(), "setup cancelled before making changes") << c.input;
    } else {
      EXPECT_FALSE(err) << c.input << ": " << err.message();
    }
    EXPECT_TRUE(base::HasPrefix(out.str(), kBoundary));
    // The line break after the question has to be written by the prompt itself, since nothing
    // echoes the typed Enter into a string stream. It is expected after end of input too.
    EXPECT_TRUE(base::HasSuffix(out.str(), "\nApply these changes now [Y/n]: \n")) << out.str();
  }
}

TEST_F(SetupReview, ConfirmationStopsWhenTheScreenFails) {
  std::istringstream in("y\n");
  std::ostringstream out;
  const ttyutil::BindEnvironment bound(out, home_);
  // The stream is broken before the call, so the review fails at its first write. The error must
  // come back before the question, or a user could approve changes that were never shown.
  out.setstate(std::ios::badbit);  // the review screen cannot be written
  cli::setupPrompter p = cli::newSetupPrompter(&in, &out, home_);
  EXPECT_EQ(setupConfirmPlan(p, {}).message(), "write: short write");
  EXPECT_EQ(out.str(), "");
  std::string unread;
  std::getline(in, unread);
  EXPECT_EQ(unread, "y") << "no question was asked";
}

// A stream whose buffer fails on read, as a broken terminal would.
class failingReadBuf : public std::streambuf {
 protected:
  // The read functions of std::istream catch an exception thrown by their buffer and set badbit,
  // so callers see a failed stream instead of an exception. That differs from the end of input,
  // which sets eofbit.
  int_type underflow() override { throw std::ios_base::failure("EIO"); }
};

struct echoFake {
  int offCalls = 0;
  int restoreCalls = 0;
  // Holds what had been printed when echo was switched off. The starting text differs from an
  // empty string, so a hook that never ran cannot pass for one that ran before any output.
  std::string outAtEchoOff = "<never>";
};

class PasswordPrompt : public ::testing::Test {
 protected:
  // Every test fails if a program such as the terminal program is ever looked up to be started.
  PasswordPrompt() {
    env_.processes.LookPath = [](std::string_view name) -> base::Result<std::string> {
      // ADD_FAILURE records the failure and carries on. FAIL would not compile here, because it
      // returns from a void function and this lambda must return a result.
      ADD_FAILURE() << "looked up " << name;
      return base::Fail(base::NewError("no programs here"));
    };
  }
  base::Environment env_ = base::Environment::System();
};

TEST_F(PasswordPrompt, VisibleWhenInputIsNotATerminal) {
  struct Case {
    std::string input;
    std::string text;
    bool eof;
  };
  // Outer blanks and the carriage return go, while the space inside the password stays. An empty
  // line and the end of input both give empty text, and only the eof flag tells them apart. A last
  // line without a newline is still an answer, so eof stays false for it.
  const std::vector<Case> cases = {
      {"  s3cret pass \r\nnext\n", "s3cret pass", false},
      {"\n", "", false},
      {"tail-without-newline", "tail-without-newline", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    cli::setupPrompter p = cli::newSetupPrompter(&in, &out, env_);
    // A string stream has no file descriptor, and without one the prompt takes the visible path.
    ASSERT_FALSE(p.file.has_value());
    auto got = promptPasswordAttempt(p, "VELK master password");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->text, c.text);
    EXPECT_EQ(got->eof, c.eof);
    EXPECT_EQ(out.str(), "VELK master password (input is visible): \n");
  }
}

TEST_F(PasswordPrompt, HiddenOnATerminalWithEchoOffAroundTheRead) {
  echoFake fake;
  std::istringstream in(" hunter2 \nrest\n");
  std::ostringstream out;
  cli::setupPrompter p = cli::newSetupPrompter(&in, &out, env_);
  // An arbitrary number, not an open descriptor. It works because the terminal check and the echo
  // hook below are both replaced, so no real terminal call is made on it.
  p.file = 7;
  env_.processes.IsTerminal = [](int fd) { return fd == 7; };
  // The hook switches echo off and hands back the function that undoes it. The prompt has to call
  // that function once after reading, which the two counters check.
  p.echoOff = [&](int fd) -> base::Result<std::function<void()>> {
    EXPECT_EQ(fd, 7);
    ++fake.offCalls;
    fake.outAtEchoOff = out.str();
    return std::function<void()>([&] { ++fake.restoreCalls; });
  };

  auto got = promptPasswordAttempt(p, "VELK master password");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->text, "hunter2");
  EXPECT_FALSE(got->eof);
  EXPECT_EQ(fake.outAtEchoOff, "");  // echo is off before the label shows
  EXPECT_EQ(fake.offCalls, 1);
  EXPECT_EQ(fake.restoreCalls, 1);
  // The label without the visible note, and the line break the hidden Enter did not echo.
  EXPECT_EQ(out.str(), "VELK master password: \n");
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(rest, "rest");  // only one line was taken
}

TEST_F(PasswordPrompt, RefusesToReadWhenEchoCannotBeTurnedOff) {
  std::istringstream in("typed\n");
  std::ostringstream out;
  cli::setupPrompter p = cli::newSetupPrompter(&in, &out, env_);
  p.file = 7;
  env_.processes.IsTerminal = [](int) { return true; };
  // When the hook fails there is no restore function to call. The prompt must give up here instead
  // of falling back to a visible read, since the user would expect the typing to be hidden.
  p.echoOff = [](int) -> base::Result<std::function<void()>> {
    return base::Fail(base::NewError("tcgetattr: inappropriate ioctl for device"));
  };
  auto got = promptPasswordAttempt(p, "VELK master password");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::HasPrefix(got.error().message(), "cannot disable terminal echo"))
      << got.error().message();
  EXPECT_EQ(out.str(), "");  // neither a hidden nor a visible prompt
  std::string left;
  std::getline(in, left);
  EXPECT_EQ(left, "typed");  // nothing was read
}

TEST_F(PasswordPrompt, RestoresTheTerminalWhenTheReadFails) {
  echoFake fake;
  failingReadBuf buf;
  std::istream in(&buf);
  std::ostringstream out;
  cli::setupPrompter p = cli::newSetupPrompter(&in, &out, env_);
  p.file = 7;
  env_.processes.IsTerminal = [](int) { return true; };
  p.echoOff = [&](int) -> base::Result<std::function<void()>> {
    ++fake.offCalls;
    return std::function<void()>([&] { ++fake.restoreCalls; });
  };
  auto got = promptPasswordAttempt(p, "VELK master password");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "read: input error");
  // The failed read must not skip the restore, or the user's shell would be left without echo.
  EXPECT_EQ(fake.restoreCalls, 1);
  // The closing line break is printed on the failure path too, so the error message starts on its
  // own line.
  EXPECT_EQ(out.str(), "VELK master password: \n");
}

// On a real pseudo-terminal: the password is typed once echo is off, never appears on the
// screen, and echo is back on afterwards.
TEST_F(PasswordPrompt, RealTerminalHidesThePasswordAndPutsEchoBack) {
  int primary = -1, secondary = -1;
  // The prompt reads from the secondary side. The primary side plays both keyboard and screen:
  // bytes written to it arrive as typed input, and whatever the terminal echoes can be read back
  // from it.
  ASSERT_EQ(::openpty(&primary, &secondary, nullptr, nullptr, nullptr), 0);
  ttyutil::FdIStream in(secondary);
  std::ostringstream out;
  cli::setupPrompter p = cli::newSetupPrompter(&in, &out, env_);
  // The descriptor is picked up from the stream itself, so this test needs no fakes for the
  // terminal check or the echo hook.
  ASSERT_EQ(p.file, secondary);

  // The prompt blocks the main thread until a full line arrives, so the typing has to happen on
  // another one.
  std::thread typist([&] {
    // Types only once the prompt has switched echo off (bounded wait on the terminal's state).
    for (int i = 0; i < 120000; ++i) {
      termios now{};
      // Typing before ECHO is cleared would let the terminal echo the password and fail the test
      // for the wrong reason. The loop waits one millisecond per round, so it gives up after
      // roughly two minutes.
      if (::tcgetattr(secondary, &now) == 0 && (now.c_lflag & ECHO) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // This is reached even when the wait ran out, so the blocked read still gets its line and the
    // test can end. The newline matters because a terminal in line mode delivers input only at the
    // end of a line.
    const std::string typed = "pw-on-tty\n";
    EXPECT_EQ(::write(primary, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  });
  auto got = promptPasswordAttempt(p, "Password");
  // Joined before any ASSERT, because an early return would destroy a running std::thread and
  // terminate the whole test program.
  typist.join();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->text, "pw-on-tty");
  termios after{};
  ASSERT_EQ(::tcgetattr(secondary, &after), 0);
  EXPECT_NE(after.c_lflag & ECHO, 0u);

  std::string screen;
  pollfd pfd{primary, POLLIN, 0};
  char buf[256];
  // A zero timeout drains what the terminal has already echoed and stops as soon as nothing is
  // waiting, where a plain read would block. The label is not among these bytes, since it went to
  // the string stream.
  while (::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN)) {
    ssize_t n = ::read(primary, buf, sizeof buf);
    if (n <= 0) break;
    screen.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(screen.find("pw-on-tty"), std::string::npos) << screen;
  ::close(primary);
  ::close(secondary);
}

TEST(SetupConvenienceDetail, KeyringDetailsGetTheLinuxPrefix) {
  const std::string prefix = "OS keyring unavailable (this is not your VELK master password): ";
  struct Case {
    std::string detail;
    std::string want;
  };
  // The prefix is added when the detail mentions a keychain or keyring in any letter case. Other
  // details are only trimmed, and a blank one stays empty, so the prefix never appears with
  // nothing after it.
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n", ""},
      {"  Keychain locked ", prefix + "Keychain locked"},
      {"secret service KEYRING missing", prefix + "secret service KEYRING missing"},
      {"  deadline passed  ", "deadline passed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(setupConvenienceDetailForDisplay(c.detail), c.want) << c.detail;
  }
}

setupSummary fullSummary() {
  // Fills enough fields for every optional section to print. AutoProtectRepos is left alone, so
  // its row shows the default, "disabled".
  setupSummary s;
  s.VelkHome = "/h/.velk";
  s.ConfigPath = "/h/.config/velk/velk-cli.json";
  s.InitState = "created";
  s.ProjectRoot = "/p";
  s.AutoInstallHooks = true;
  s.ConvenienceUnlock = "unavailable";
  s.ConvenienceDetail = "keychain locked";
  s.Telemetry = "disabled";
  // The last value says whether the config file changed. True gives the ok mark and "(updated)",
  // false a plain bullet and "(unchanged)".
  s.Agents = {{"codex-cli", "Codex CLI", "/h/.codex/config.toml", "", true},
              {"cursor", "Cursor", "/h/.cursor/mcp.json", "", false}};
  secretops::MutationView added;
  added.Name = "API_KEY";
  added.Outcome = "created";
  added.Reference = "@api";
  // This entry has no reference, so its row ends after the outcome without empty parentheses.
  secretops::MutationView skipped;
  skipped.Name = "OLD";
  skipped.Outcome = "skipped";
  s.AddedSecrets = {added, skipped};
  setupAppOutcome app;
  app.Name = "deploy";
  app.ProjectRoot = "/p";
  app.LauncherPath = "/h/.velk/bin/deploy";
  app.PathUpdate.Changed = true;
  // The second app has only a name. Its row keeps the padding and prints no launcher, root or PATH
  // note, which is why the expected line ends in blanks.
  s.Apps = {app, setupAppOutcome{"bare"}};
  s.Verification = base::Json::parse(
      R"({"mcp":{"ready":true},"brokered_proof":{"performed":false,"ready":true,"reference":"@api",
          "state":"ready","command":"velk run --project-root '/p' -- true"}})");
  s.NextSteps = {"open a new shell", "run the proof"};
  // The notes are filled in so that the exact comparison would fail if they were ever printed.
  s.Notes = {"notes are not shown"};
  return s;
}

TEST(SetupSummaryView, FullSummaryWithWarnings) {
  std::ostringstream out;
  ASSERT_FALSE(renderSetupSummary(out, fullSummary()));
  // Labels are padded to 24 characters and followed by two spaces. "Automatic repo guardrails" has
  // 25, so its value sits one column further right than the others.
  EXPECT_EQ(out.str(),
            std::string(kBoundary) +
                "== Setup complete with warnings ==\n"
                "\n"
                "[ok] VELK is configured, but convenience unlock is not working.\n"
                "\n"
                "Machine\n"
                "  Local VELK data           /h/.velk\n"
                "  Saved CLI config          /h/.config/velk/velk-cli.json\n"
                "\n"
                "Defaults\n"
                "  Automatic repo adoption   disabled\n"
                "  Automatic repo guardrails  yes\n"
                "  Vault state               created\n"
                "  Convenience unlock        unavailable\n"
                "  Telemetry                 disabled\n"
                "  Convenience detail        OS keyring unavailable (this is not your VELK master "
                "password): keychain locked\n"
                "  Protected repository      /p\n"
                "\n"
                "Configured agents\n"
                "  [ok] Codex CLI           /h/.codex/config.toml  (updated)\n"
                "  - Cursor              /h/.cursor/mcp.json  (unchanged)\n"
                "\n"
                "Added secrets\n"
                "  - API_KEY             created  (@api)\n"
                "  - OLD                 skipped\n"
                "\n"
                "Connected apps\n"
                "  - deploy              /h/.velk/bin/deploy  (/p)  (PATH updated)\n"
                "  - bare              \n"
                "\n"
                "Verification\n"
                "  - MCP tools/list  ready\n"
                "  - Brokered proof  ready  (@api)\n"
                "  Proof command: velk run --project-root '/p' -- true\n"
                "\n"
                "Next steps\n"
                "  1. open a new shell\n"
                "  2. run the proof\n");
}

TEST(SetupSummaryView, MinimalSummaryAndTheWarningTitleOnlyForExactlyUnavailable) {
  // The warning title depends on an exact match, so "Unavailable" with a capital gets the ordinary
  // title. The word itself is printed as given, whatever it is.
  for (const std::string unlock : {"disabled", "Unavailable", "enabled"}) {
    setupSummary s;
    s.VelkHome = "/h";
    s.ConfigPath = "/c";
    s.InitState = "existing";
    s.ConvenienceUnlock = unlock;
    s.Telemetry = "blocked_by_env";
    std::ostringstream out;
    ASSERT_FALSE(renderSetupSummary(out, s));
    // Empty lists and unset fields remove their sections and rows completely: no agents, secrets,
    // apps, verification or next steps, and no detail or protected repository row.
    EXPECT_EQ(out.str(), std::string(kBoundary) +
                             "== Setup complete ==\n"
                             "\n"
                             "[ok] VELK is configured for this machine.\n"
                             "\n"
                             "Machine\n"
                             "  Local VELK data           /h\n"
                             "  Saved CLI config          /c\n"
                             "\n"
                             "Defaults\n"
                             "  Automatic repo adoption   disabled\n"
                             "  Automatic repo guardrails  no\n"
                             "  Vault state               existing\n"
                             "  Convenience unlock        " +
                             unlock +
                             "\n"
                             "  Telemetry                 blocked_by_env\n"
                             "\n")
        << unlock;
  }
}

// The "Verification" section of a summary with only the given map.
std::string verificationSection(const std::string& verification) {
  setupSummary s;
  s.Verification = base::Json::parse(verification);
  std::ostringstream out;
  // EXPECT is used because ASSERT cannot appear in a function that returns a value.
  EXPECT_FALSE(renderSetupSummary(out, s));
  const std::string text = out.str();
  size_t start = text.find("Verification\n");
  // A marker is returned so that a missing section can be told from one that has a heading but no
  // lines.
  if (start == std::string::npos) return "<none>";
  start += std::string("Verification\n").size();
  // The section ends at the next blank line, and the added one keeps the newline of its last line:
  // with start at 100 and the blank line found at 140, 41 characters are taken. If no blank line
  // follows, npos plus one wraps to zero and the unsigned length becomes huge, so substr returns
  // the rest of the text.
  return text.substr(start, text.find("\n\n", start) + 1 - start);
}

TEST(SetupSummaryView, VerificationLines) {
  struct Case {
    std::string name;
    std::string verification;
    std::string want;
  };
  // An explicit state is printed as it stands. Without one, the word is derived: a performed and
  // ready proof is "passed", a reason alone gives "unavailable", and nothing usable gives
  // "skipped". Values of the wrong JSON type count as missing, so the 7 among the commands is
  // skipped and a string in place of the list leaves only the heading. A next_command is shown
  // once the rescue was performed, even if the proof reads "skipped". A proof command needs a
  // reference beside it.
  const std::vector<Case> cases = {
      {"rescue offered",
       R"({"brokered_proof":{"performed":false,"ready":false,"state":"unavailable",
           "rescue":{"available":true,"commands":["velk secret add --bind --project-root '/p'",7,
           "velk import <path> --bind --project-root '/p'"]}}})",
       "  - Brokered proof  unavailable\n"
       "  Inline rescue — add a managed reference using one of:\n"
       "    velk secret add --bind --project-root '/p'\n"
       "    velk import <path> --bind --project-root '/p'\n"},
      {"rescue commands of another kind",
       R"({"brokered_proof":{"state":"unavailable","rescue":{"available":true,"commands":"x"}}})",
       "  - Brokered proof  unavailable\n"
       "  Inline rescue — add a managed reference using one of:\n"},
      {"reason only", R"({"brokered_proof":{"reason":"no bound secret"}})",
       "  - Brokered proof  unavailable  (no bound secret)\n"},
      {"passed", R"({"brokered_proof":{"performed":true,"ready":true,"reference":"@k"}})",
       "  - Brokered proof  passed  (@k)\n"},
      {"nothing known", R"({"brokered_proof":{}})", "  - Brokered proof  skipped\n"},
      {"values of the wrong kind count as unset",
       R"({"mcp":"yes","brokered_proof":{"performed":"true","ready":1,"reason":5,
           "rescue":{"performed":true,"next_command":"velk run x"}}})",
       "  - Brokered proof  skipped\n"
       "  Run the brokered proof: velk run x\n"},
      {"mcp not ready", R"({"mcp":{"ready":"true"}})", "  - MCP tools/list  not-ready\n"},
      {"ready without a reference shows no command",
       R"({"brokered_proof":{"state":"ready","command":"velk run y"}})",
       "  - Brokered proof  ready\n"},
      {"unavailable rescue not offered",
       R"({"brokered_proof":{"state":"unavailable","rescue":{"available":false,"commands":["c"]}}})",
       "  - Brokered proof  unavailable\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verificationSection(c.verification), c.want) << c.name;
  }
  // An empty map prints no section at all, whereas an empty brokered_proof above still gives a
  // "skipped" line.
  EXPECT_EQ(verificationSection("{}"), "<none>");
}

TEST(SetupSummaryView, EveryScreenStopsAtAFailingWrite) {
  // Each call makes a fresh stream that is already broken. The temporary pointer lives until the
  // end of the full expression, so the stream outlasts the call that writes to it.
  auto broken = [] {
    auto s = std::make_unique<std::ostringstream>();
    s->setstate(std::ios::badbit);
    return s;
  };
  EXPECT_TRUE(renderSetupSummary(*broken(), fullSummary()));
  EXPECT_TRUE(setupWriteIntro(*broken()));
  EXPECT_TRUE(setupWriteConfirmation(*broken(), {}));
  EXPECT_TRUE(
      setupWriteAgentMenu(*broken(), setupSupportedAgents(base::Environment::System()), {}));
}

// Styling follows the writer: escapes only on a terminal that allows colour, glyphs only with a
// UTF-8 locale as well.
TEST(SetupSummaryView, StylingFollowsTheTerminalAndLocale) {
  int primary = -1, secondary = -1;
  ASSERT_EQ(::openpty(&primary, &secondary, nullptr, nullptr, nullptr), 0);
  // A real terminal is needed because colour depends on the stream's descriptor being one. The
  // string stream below is the counterpart that never qualifies.
  ttyutil::FdOStream tty(secondary);
  const base::Environment machine = base::Environment::System();
  const ttyutil::BindEnvironment bound(tty, machine);
  std::ostringstream pipe;
  const setupAgentOutcome changed{"codex-cli", "Codex CLI", "/h/c.toml", "", true};
  struct Case {
    std::string name;
    std::ostream* out;
    EnvGuard::Vars env;
    bool escapes;
    std::string mark;
  };
  // The first two rows differ only in locale: both get escapes, but the check mark needs UTF-8.
  // NO_COLOR and a dumb terminal remove the glyph together with the colour, even under UTF-8. The
  // last row has the same variables as the second, so the plain result there comes from the stream
  // alone.
  const std::vector<Case> cases = {
      {"tty, C locale",
       &tty,
       {{"NO_COLOR", std::nullopt}, {"TERM", "xterm"}, {"LC_ALL", "C"}},
       true,
       "[ok]"},
      {"tty, UTF-8",
       &tty,
       {{"NO_COLOR", std::nullopt}, {"TERM", "xterm"}, {"LC_ALL", "C.UTF-8"}},
       true,
       "✓"},
      {"tty, NO_COLOR",
       &tty,
       {{"NO_COLOR", "1"}, {"TERM", "xterm"}, {"LC_ALL", "C.UTF-8"}},
       false,
       "[ok]"},
      {"tty, dumb",
       &tty,
       {{"NO_COLOR", std::nullopt}, {"TERM", "dumb"}, {"LC_ALL", "C.UTF-8"}},
       false,
       "[ok]"},
      {"string stream",
       &pipe,
       {{"NO_COLOR", std::nullopt}, {"TERM", "xterm"}, {"LC_ALL", "C.UTF-8"}},
       false,
       "[ok]"},
  };
  for (const Case& c : cases) {
    // The variables are set after the stream was bound, once per row, so the styling has to look
    // them up when the line is built and not keep an earlier answer.
    EnvGuard env(c.env);
    // The line is returned as a string and the stream is passed so that its styling can be chosen,
    // so the result can be checked without reading the terminal back.
    const std::string line = setupSummaryAgentLine(*c.out, changed);
    EXPECT_EQ(line.find('\x1b') != std::string::npos, c.escapes) << c.name;
    EXPECT_NE(line.find(c.mark), std::string::npos) << c.name << ": " << line;
  }
  ::close(primary);
  ::close(secondary);
}

}  // namespace
}  // namespace velk::app::setupops
