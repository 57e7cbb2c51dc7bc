// Badge tones, the interactive-writer test and the terminal facts of ttyutil.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>

#include <iostream>
#include <optional>
#include <sstream>

#include "app/cli/terminal_helpers.hpp"
#include "app/ttyutil/ttyutil.hpp"
#include "app/ui/render.hpp"
#include "base/environment.hpp"
#include "base/text.hpp"
#include "pty.hpp"
#include "support/real_machine.hpp"
#include "support/support.hpp"

namespace velk::app {
namespace {

using testsupport::RealMachine;

using testing::Pty;
using testsupport::EnvGuard;

TEST(Colorize, TonesFollowInteractiveDisableAndNoColorOnly) {
  ui::ColorOptions on;
  on.Interactive = true;
  ui::ColorOptions disabled = on;
  disabled.Disable = true;
  ui::ColorOptions notInteractive;
  ui::ColorOptions noColorEnv = on;
  noColorEnv.NoColorEnv = true;

  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    ui::ColorOptions opts;
    std::string tone;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"deny_red", {}, on, "deny", "\x1b[31m[expired]\x1b[0m"},
      {"ok_green", {}, on, "ok", "\x1b[32m[expired]\x1b[0m"},
      {"warn_yellow", {}, on, "warn", "\x1b[33m[expired]\x1b[0m"},
      {"dumb_terminal_keeps_tones", {{"TERM", "dumb"}}, on, "deny", "\x1b[31m[expired]\x1b[0m"},
      {"global_no_color", {}, disabled, "deny", "[expired]"},
      {"no_color_env", {{"NO_COLOR", "yes"}}, noColorEnv, "deny", "[expired]"},
      {"not_interactive", {}, notInteractive, "deny", "[expired]"},
      {"unknown_tone", {}, on, "info", "[expired]"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::optional<std::string>> env = {{"NO_COLOR", std::nullopt},
                                                             {"TERM", "xterm"}};
    for (const auto& [k, v] : c.env) env[k] = v;
    EnvGuard scoped(env);
    EXPECT_EQ(ui::Colorize("[expired]", c.tone, c.opts), c.want) << c.name;
  }
}

// NO_COLOR counts when set and not empty in the environment bound to the writer.
TEST(Colorize, NoColorIsTheWritersEnvironments) {
  std::optional<std::string> noColor = "1";
  base::Environment env = base::Environment::System();
  env.processes.Getenv = [&noColor](std::string_view name) -> std::optional<std::string> {
    return name == "NO_COLOR" ? noColor : std::nullopt;
  };
  std::ostringstream out;
  EXPECT_FALSE(ui::NoColorRequested(out)) << "no environment bound";
  const ttyutil::BindEnvironment bound(out, env);
  EXPECT_TRUE(ui::NoColorRequested(out));
  noColor = "";
  EXPECT_FALSE(ui::NoColorRequested(out));
  noColor = std::nullopt;
  EXPECT_FALSE(ui::NoColorRequested(out));
}

TEST(TerminalFacts, WritersAndInputs) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  ttyutil::FdOStream term(pty.secondary);
  std::ostringstream buffer;
  std::ostream wrapper(term.rdbuf());  // wraps the terminal but is not the file itself

  // A terminal is known through the environment bound to the writer; without one it is none.
  EXPECT_FALSE(ui::IsInteractiveWriter(term));
  const base::Environment machine = base::Environment::System();
  const ttyutil::BindEnvironment termBound(term, machine);
  const ttyutil::BindEnvironment wrapperBound(wrapper, machine);
  EXPECT_TRUE(ui::IsInteractiveWriter(term));
  EXPECT_FALSE(ui::IsInteractiveWriter(buffer));
  EXPECT_FALSE(ui::IsInteractiveWriter(wrapper));
  EXPECT_EQ(ttyutil::WriterFile(std::cout), std::optional<int>(1));
  EXPECT_EQ(ttyutil::WriterFile(std::cerr), std::optional<int>(2));
  EXPECT_EQ(ttyutil::WriterFile(buffer), std::nullopt);

  ttyutil::FdIStream termIn(pty.secondary);
  std::istringstream text("x");
  EXPECT_EQ(ttyutil::StdinFile(std::cin), std::optional<int>(0));
  EXPECT_EQ(ttyutil::StdinFile(termIn), std::optional<int>(pty.secondary));
  EXPECT_EQ(ttyutil::StdinFile(text), std::nullopt);
}

TEST(TerminalFacts, DescriptorStreamsDeliverEverything) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string big(10000, 'x');
  {
    ttyutil::FdOStream out(fds[1]);
    out << "a" << big;
    out.put('\n');
  }  // written out when the stream goes away, without an explicit flush
  close(fds[1]);
  ttyutil::FdIStream in(fds[0]);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line, "a" + big);
  EXPECT_FALSE(std::getline(in, line));
  close(fds[0]);
}

TEST(TerminalFacts, OnlyATerminalCounts) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  int regular = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  const base::Environment machine = base::Environment::System();

  EXPECT_TRUE(ttyutil::IsCharDevice(pty.secondary, machine));
  EXPECT_FALSE(ttyutil::IsCharDevice(devNull, machine));  // a character device, but no terminal
  EXPECT_FALSE(ttyutil::IsCharDevice(fds[0], machine));
  EXPECT_FALSE(ttyutil::IsCharDevice(regular, machine));
  EXPECT_FALSE(ttyutil::IsCharDevice(std::nullopt, machine));
  EXPECT_FALSE(ttyutil::IsCharDevice(-1, machine));
  close(fds[0]);
  close(fds[1]);
  close(devNull);
  close(regular);
}

TEST(TerminalFacts, EchoIsSwitchedWithStty) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  auto echoOn = [&] {
    struct termios t {};
    tcgetattr(pty.secondary, &t);
    return (t.c_lflag & ECHO) != 0;
  };
  const base::Environment machine = base::Environment::System();
  ASSERT_FALSE(ttyutil::SetTTYEcho(pty.secondary, false, machine));
  EXPECT_FALSE(echoOn());
  ASSERT_FALSE(ttyutil::SetTTYEcho(pty.secondary, true, machine));
  EXPECT_TRUE(echoOn());

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  base::Error notTerminal = ttyutil::SetTTYEcho(fds[0], false, machine);
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(notTerminal);
  EXPECT_EQ(notTerminal.message(), "exit status 1");
}

TEST(TerminalFacts, EchoReportsAMissingProgram) {
  base::Environment env = base::Environment::System();
  std::vector<std::string> looked;
  env.processes.LookPath = [&](std::string_view name) {
    looked.push_back(std::string(name));
    return RealMachine().processes.LookPath(std::string(name) + "-not-installed");
  };
  base::Error err = ttyutil::SetTTYEcho(0, false, env);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrNotFound));
  EXPECT_EQ(looked, std::vector<std::string>{"stty"});

  // The switch reaches the program found as its one argument.
  testsupport::TempDir bin("velk-stty");
  const std::string script = bin.file("stty");
  const std::string got = bin.file("args");
  testsupport::WriteAll(script, "#!/bin/sh\necho \"$@\" > '" + got + "'\n");
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  env.processes.LookPath = [&](std::string_view) { return base::Result<std::string>(script); };
  EXPECT_FALSE(ttyutil::SetTTYEcho(0, false, env));
  EXPECT_EQ(testsupport::ReadAll(got), "-echo\n");
}

TEST(TerminalWidth, ColumnsMustBeAPositiveInteger) {
  const std::vector<std::pair<std::optional<std::string>, int>> cases = {
      {"120", 120}, {"+80", 80}, {"0", 0},   {"-5", 0},         {"80x", 0},
      {"", 0},      {" 80", 0},  {"1e3", 0}, {std::nullopt, 0}, {"99999999999", 0},
  };
  for (const auto& [value, want] : cases) {
    EnvGuard env(testsupport::EnvGuard::Vars{{"COLUMNS", value}});
    EXPECT_EQ(cli::defaultTerminalColumns(base::Environment::System()), want)
        << value.value_or("(unset)");
  }
}

// The home directory comes from the environment handed in, not from the process's variables.
base::Environment withHome(base::Result<std::string> home) {
  base::Environment env = base::Environment::System();
  env.processes.UserHomeDir = [home] { return home; };
  return env;
}

TEST(ExpandUserPath, HomeForms) {
  const base::Environment env = withHome(std::string("/home/ann"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"~", "/home/ann"},
      {"~/", "/home/ann"},
      {"~/a/../b", "/home/ann/b"},
      {"~//x/", "/home/ann/x"},
      {"./~", "./~"},
      {"/abs/~", "/abs/~"},
      {"rel/path", "rel/path"},
  };
  for (const auto& [in, want] : cases) {
    auto got = cli::expandUserPath(in, env);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  auto other = cli::expandUserPath("~bob/x", env);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "~user expansion not supported (got \"~bob/x\"); use an absolute path or $HOME "
            "instead");
}

TEST(ExpandUserPath, MissingHome) {
  const base::Environment env = withHome(base::Fail(base::Error::New("$HOME is not defined")));
  auto got = cli::expandUserPath("~/x", env);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::HasPrefix(got.error().message(),
                              "expandUserPath: could not determine home directory: "))
      << got.error().message();
  auto plain = cli::expandUserPath("/x", env);
  ASSERT_TRUE(plain);
}

}  // namespace
}  // namespace velk::app
