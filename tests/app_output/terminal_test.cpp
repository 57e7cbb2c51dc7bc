// Badge tones, the interactive-writer test, the terminal facts of ttyutil and its hidden line.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// One line typed at a real pseudo-terminal while `EchoOff` holds it, read with
// `ReadHiddenLine`; `setUp` may change the terminal's settings first (its keys).
struct HiddenRead {
  std::optional<ttyutil::HiddenLine> line;
  std::string screen;  // what the terminal showed meanwhile
  termios during{};    // the terminal's settings while the line was read
  bool restored = false;  // the settings before came back afterwards
};

HiddenRead readHiddenAtTerminal(const std::string& typed,
                                const std::function<void(termios&)>& setUp = {}) {
  HiddenRead r;
  Pty pty;
  EXPECT_TRUE(pty.ok());
  if (!pty.ok()) return r;
  termios before{};
  ::tcgetattr(pty.secondary, &before);
  if (setUp) {
    setUp(before);
    ::tcsetattr(pty.secondary, TCSANOW, &before);
  }
  auto restore = ttyutil::EchoOff(pty.secondary);
  EXPECT_TRUE(restore.has_value());
  if (!restore) return r;
  ::tcgetattr(pty.secondary, &r.during);
  // A typist of its own: more than the terminal buffers is typed only as it is read.
  std::thread typist([&] {
    size_t done = 0;
    while (done < typed.size()) {
      ssize_t n = ::write(pty.primary, typed.data() + done, typed.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  });
  ttyutil::FdIStream in(pty.secondary);
  auto line = ttyutil::ReadHiddenLine(in, pty.secondary);
  (*restore)();  // back in line mode, which takes (and drops) whatever is still typed
  typist.join();
  EXPECT_TRUE(line.has_value()) << line.error().message();
  if (line) r.line = std::move(*line);
  termios after{};
  ::tcgetattr(pty.secondary, &after);
  r.restored = after.c_lflag == before.c_lflag && after.c_iflag == before.c_iflag &&
               std::equal(std::begin(after.c_cc), std::end(after.c_cc), std::begin(before.c_cc));
  r.screen = pty.drain();
  return r;
}

// A line longer than the terminal's line mode keeps (4095 bytes) arrives whole, nothing of it
// on the screen, and the terminal is put back as it was.
TEST(HiddenLine, ALongLineArrivesWhole) {
  for (size_t size : {size_t{4095}, size_t{4096}, size_t{5000}, size_t{10000}}) {
    std::string value;
    for (size_t i = 0; value.size() < size; ++i) value += std::to_string(i) + ",";
    value.resize(size);
    HiddenRead r = readHiddenAtTerminal(value + "\n");
    ASSERT_TRUE(r.line.has_value());
    EXPECT_EQ(r.line->text.size(), size);
    EXPECT_TRUE(r.line->text.view() == value) << size;
    EXPECT_FALSE(r.line->ended);
    EXPECT_EQ(r.screen, "");
    EXPECT_TRUE(r.restored);
    // Out of line mode, echo off, the signal keys still on, Enter arriving as a line feed.
    EXPECT_EQ(r.during.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_NE(r.during.c_lflag & ISIG, 0u);
    EXPECT_NE(r.during.c_iflag & ICRNL, 0u);
    EXPECT_EQ(r.during.c_cc[VMIN], 1);
    EXPECT_EQ(r.during.c_cc[VTIME], 0);
  }
}

// The editing the terminal's line mode did, with the terminal's own keys.
TEST(HiddenLine, TheLineIsEditedAsTheTerminalWould) {
  const std::string longValue(5000, 'v');
  auto eraseIsHash = [](termios& t) { t.c_cc[VERASE] = '#'; };
  auto noEnterMapping = [](termios& t) {
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    t.c_iflag |= IGNCR;
  };
  struct Case {
    std::string name;
    std::string typed;
    std::string text;
    bool ended = false;
    std::function<void(termios&)> setUp = {};
  };
  const std::vector<Case> cases = {
      {"enter_is_cr", "  blanks kept  \r", "  blanks kept  "},
      {"cr_ends_even_when_the_terminal_ignored_it", "typed\r", "typed", false, noEnterMapping},
      {"del_erases", "abx\x7f" "c\n", "abc"},
      {"ctrl_h_erases", "abx\bc\n", "abc"},
      {"the_terminals_erase_key", "abx#c\n", "abc", false, eraseIsHash},
      {"a_whole_utf8_character", "h\xc3\xa9\xe2\x82\xac\x7f\x7f" "e\n", "he"},
      {"erase_on_an_empty_line", "\x7f\x7fok\n", "ok"},
      {"kill_clears", "wrong value\x15right\n", "right"},
      {"word_erase", "keep this\x17that\n", "keep that"},
      {"word_erase_stops_at_punctuation", "user:pass-word!!\x17\x17x\n", "user:x"},
      {"literal_next", "a\x16\x7f\x16\x15z\n", "a\x7f\x15z"},
      {"end_of_file_key_on_an_empty_line", "\x04", "", true},
      {"end_of_file_key_after_an_erased_line", "ab\x15\x04", "", true},
      {"end_of_file_key_hands_text_over", "kept\x04\x7f\x15more\n", "keptmore"},
      {"second_end_of_file_key_ends", "part\x04\x04", "part", true},
      {"long_line_edited", longValue + "zz\x7f\n", longValue + "z"},
  };
  for (const Case& c : cases) {
    HiddenRead r = readHiddenAtTerminal(c.typed, c.setUp);
    ASSERT_TRUE(r.line.has_value()) << c.name;
    EXPECT_TRUE(r.line->text.view() == c.text) << c.name << ": " << r.line->text.str();
    EXPECT_EQ(r.line->ended, c.ended) << c.name;
    EXPECT_EQ(r.screen, "") << c.name;
    EXPECT_TRUE(r.restored) << c.name;
  }
}

// A stream that is no terminal is read as it comes, a line at a time, and what follows the
// line stays for the next read.
// Stopped at the prompt (Ctrl-Z), the shell puts its own settings back, echo on; once continued
// the rest of the value is hidden again. Afterwards the terminal is as it was before the prompt.
TEST(HiddenLine, EchoGoesOffAgainAfterAStop) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.secondary, &before), 0);
  auto restore = ttyutil::EchoOff(pty.secondary);
  ASSERT_TRUE(restore.has_value());
  ASSERT_EQ(::tcsetattr(pty.secondary, TCSANOW, &before), 0);  // as the shell leaves it
  ASSERT_EQ(::kill(::getpid(), SIGCONT), 0);                      // as `fg` continues it
  termios now{};
  ASSERT_EQ(::tcgetattr(pty.secondary, &now), 0);
  EXPECT_EQ(now.c_lflag & (ECHO | ICANON), 0u);
  (*restore)();
  ASSERT_EQ(::tcgetattr(pty.secondary, &now), 0);
  EXPECT_EQ(now.c_lflag, before.c_lflag);
  // A continue after the prompt leaves the terminal alone.
  ASSERT_EQ(::kill(::getpid(), SIGCONT), 0);
  ASSERT_EQ(::tcgetattr(pty.secondary, &now), 0);
  EXPECT_EQ(now.c_lflag, before.c_lflag);
}

// While stopped at the prompt (Ctrl-Z) the terminal has its settings from before the prompt, so
// that a shell which keeps a stopped job's settings for its later commands keeps those; once
// continued, the input is hidden again.
TEST(HiddenLine, AStoppedPromptLeavesTheTerminalAsItWas) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.secondary, &before), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A group of its own whose parent is in another group of this session: a stop stops it.
    ::setpgid(0, 0);
    auto restore = ttyutil::EchoOff(pty.secondary);
    if (!restore) ::_exit(2);
    ::kill(::getpid(), SIGTSTP);  // as the suspend key sends it
    termios now{};
    const bool hidden = ::tcgetattr(pty.secondary, &now) == 0 && (now.c_lflag & ECHO) == 0;
    (*restore)();
    ::_exit(hidden ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  termios stopped{};
  EXPECT_EQ(::tcgetattr(pty.secondary, &stopped), 0);
  EXPECT_EQ(stopped.c_lflag, before.c_lflag);
  EXPECT_EQ(stopped.c_iflag, before.c_iflag);
  ASSERT_EQ(::kill(child, SIGCONT), 0);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "not hidden again after the continue";
}

// What was typed before a stop goes, as the terminal's line mode drops a line cut by the suspend
// key; what is typed after the continue is the line.
TEST(HiddenLine, WhatWasTypedBeforeAStopGoes) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  auto restore = ttyutil::EchoOff(pty.secondary);
  ASSERT_TRUE(restore.has_value());
  std::optional<ttyutil::HiddenLine> line;
  std::atomic<pid_t> readerThread{0};
  std::thread reader([&] {
    readerThread = ::gettid();
    ttyutil::FdIStream in(pty.secondary);
    auto got = ttyutil::ReadHiddenLine(in, pty.secondary);
    if (got) line = std::move(*got);
  });
  ASSERT_EQ(::write(pty.primary, "before", 6), 6);
  // The first keys are taken once the reader has read them (its thread's count of bytes read;
  // the keys reach the terminal's reading side a little after they were written, so an empty
  // queue alone does not tell), nothing is left to read and it waits in read(2) on the terminal
  // again (system call 0, its descriptor first).
  const std::string waitingToRead = "0 0x" + fmt::format("{:x}", pty.secondary) + " ";
  auto tookTheKeys = [&] {
    if (readerThread.load() == 0) return false;
    const std::string task = "/proc/self/task/" + std::to_string(readerThread.load());
    const std::string io = testsupport::ReadAll(task + "/io");
    const size_t at = io.find("rchar: ");
    if (at == std::string::npos || std::atoll(io.c_str() + at + 7) < 6) return false;
    int unread = 1;
    if (::ioctl(pty.secondary, FIONREAD, &unread) != 0 || unread != 0) return false;
    return testsupport::ReadAll(task + "/syscall").rfind(waitingToRead, 0) == 0;
  };
  bool took = false;
  // Two minutes at most: the reader runs in its own time on a busy machine.
  for (int i = 0; i < 12000 && !(took = tookTheKeys()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(took) << "the reader never took the first keys";
  ASSERT_EQ(::kill(::getpid(), SIGCONT), 0);
  ASSERT_EQ(::write(pty.primary, "after\r", 6), 6);
  reader.join();
  (*restore)();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->text.view(), "after");
}

TEST(HiddenLine, AStreamThatIsNoTerminalIsNotEdited) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string typed = "ab\x7f\x15\r\nnext";
  ASSERT_EQ(::write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ::close(fds[1]);
  ttyutil::FdIStream in(fds[0]);
  auto first = ttyutil::ReadHiddenLine(in, fds[0]);
  auto second = ttyutil::ReadHiddenLine(in, fds[0]);
  ::close(fds[0]);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->text.view() == "ab\x7f\x15\r");
  EXPECT_FALSE(first->ended);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->text.view() == "next");
  EXPECT_TRUE(second->ended);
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
