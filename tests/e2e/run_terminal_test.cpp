// `velk run` at a terminal: the child's terminal does what the user's terminal would do without
// velk (echo, line editing, signal keys, hidden input, end of input, window size), interrupts
// reach the child's handlers, the child cannot write to velk's terminal unredacted, the user's
// terminal settings come back however velk ends, and delivered files do not outlive velk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "e2e_support.hpp"
#include "pty_support.hpp"

namespace velk {
namespace run_terminal_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::kPatience;
using testing::slurp;

constexpr char kValue[] = "e2e-tty-s3cr3t-value-0815";
constexpr char kPassword[] = "an e2e master password";

// Occurrences of `needle` in `text`.
size_t count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Processes of the group `pgid` that are alive (zombies waiting for a reaper do not count).
int liveInGroup(int pgid) {
  int live = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string stat = slurp(e.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') ++live;
  }
  return live;
}

bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cflag == b.c_cflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc);
}

// Whether the process `pid` runs `program` and sleeps (waits, as a rule for input).
bool sleepsIn(pid_t pid, std::string_view program) {
  const std::string proc = "/proc/" + std::to_string(pid);
  if (base::TrimSpace(slurp(proc + "/comm")) != program) return false;
  const std::string stat = slurp(proc + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && stat.substr(close + 2, 1) == "S";
}

// Waits (with the tests' patience) until `done` holds.
bool waitUntil(const std::function<bool()>& done) { return eventually(done); }

// velk on a terminal of the test's own (its controlling terminal, in a session of its own):
// standard error always on it, standard input and output on it or elsewhere.
class Session {
 public:
  struct Options {
    bool stdoutOnTerminal = true;
    int stdinFd = -2;  // -2: the terminal; otherwise this descriptor (-1: /dev/null)
    unsigned short rows = 30, cols = 120;
  };

  Session(const std::string& program, const std::vector<std::string>& argv,
          const std::vector<std::string>& env, const fs::path& dir, const Options& o) {
    winsize ws{};
    ws.ws_row = o.rows;
    ws.ws_col = o.cols;
    int replica = -1;
    EXPECT_EQ(::openpty(&primary_, &replica, nullptr, nullptr, &ws), 0);
    ::fcntl(primary_, F_SETFD, FD_CLOEXEC);
    ::fcntl(replica, F_SETFD, FD_CLOEXEC);
    EXPECT_EQ(::tcgetattr(primary_, &before_), 0);
    int outPipe[2];
    EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
    base::SpawnOptions opts;
    opts.path = program;
    opts.argv = argv;
    opts.env = env;
    opts.dir = dir.string();
    opts.stdinFd = o.stdinFd == -2 ? replica : o.stdinFd;
    opts.stdoutFd = o.stdoutOnTerminal ? replica : outPipe[1];
    opts.stderrFd = replica;
    opts.newSession = true;
    opts.ctty = 2;
    auto pid = base::Spawn(opts);
    ::close(replica);
    ::close(outPipe[1]);
    outFd_ = outPipe[0];
    EXPECT_TRUE(pid) << pid.error().message();
    if (pid) pid_ = *pid;
  }
  ~Session() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(primary_);
    ::close(outFd_);
  }

  pid_t pid() const { return pid_; }
  int primary() const { return primary_; }
  const termios& before() const { return before_; }

  // Waits until the screen shows `marker` (after what earlier waits saw).
  bool WaitFor(std::string_view marker, std::chrono::seconds limit = kPatience) {
    const bool seen =
        testing::readUntil(primary_, screen, from_, marker, testing::TerminalClock::now() + limit);
    if (seen) from_ = screen.find(marker, from_) + marker.size();
    return seen;
  }
  // Waits until velk's standard output, when it is not the terminal, shows `marker`.
  bool WaitForOutput(std::string_view marker) {
    return testing::readUntil(outFd_, out, 0, marker, testing::TerminalClock::now() + kPatience);
  }
  void Type(std::string_view keys) {
    EXPECT_EQ(::write(primary_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Reads the screen and the output pipe to their ends and gives velk's exit status (128 + the
  // signal when one ended it), or -1 when it did not end in time (then it is killed).
  int Finish(std::chrono::seconds limit = kPatience) {
    const auto deadline = testing::TerminalClock::now() + limit;
    // The terminal stays open on this side: the screen is read until velk's status is in.
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(pid_, &status, WNOHANG)) == 0 && testing::msUntil(deadline) > 0) {
      testing::readUntil(primary_, screen, screen.size(), "\x01never",
                         testing::TerminalClock::now() + 20ms);
    }
    testing::readUntil(outFd_, out, out.size(), {}, testing::TerminalClock::now() + 2s);
    testing::readUntil(primary_, screen, screen.size(), "\x01never",
                       testing::TerminalClock::now() + 50ms);
    if (reaped != pid_) {
      ADD_FAILURE() << "velk did not end in time; killed. Screen: " << screen;
      return -1;
    }
    reaped_ = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
  }
  termios Now() const {
    termios t{};
    ::tcgetattr(primary_, &t);
    return t;
  }
  // Closes the terminal, as closing its window does.
  void HangUp() {
    ::close(primary_);
    primary_ = -1;
  }

  std::string screen, out;

 private:
  int primary_ = -1, outFd_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  size_t from_ = 0;
  termios before_{};
};

// A project holding the stored secret API_KEY, exposed to it.
class RunTerminalE2E : public testing::ProjectSandbox {
 protected:
  RunTerminalE2E() : ProjectSandbox(kPassword) {}

  void SetUp() override {
    ProjectSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto add = velk({"secret", "add", "API_KEY", "--from-stdin", "--expose=always"}, kValue);
    ASSERT_EQ(add.status, 0) << add.err;
    // The first brokered command binds the project and starts the daemon; the runs below then
    // print nothing but the child's own output.
    auto warm = velk({"run", "--grant-project", "session", "--", "true"});
    ASSERT_EQ(warm.status, 0) << warm.err;
  }

  std::unique_ptr<Session> Start(const std::vector<std::string>& child, Session::Options o = {},
                                 std::vector<std::string> flags = {}) {
    std::vector<std::string> argv = {"velk",  "run",        "--project-root",  ".",
                                     "--env", "K=@API_KEY", "--grant-project", "session"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back("--");
    argv.insert(argv.end(), child.begin(), child.end());
    return std::make_unique<Session>(program_, argv, envList(), project_, o);
  }

  std::vector<std::string> RunDirs() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "velk-home" / "runtime" / "inject", ec)) {
      out.push_back(e.path().string());
    }
    return out;
  }

  // Waits until `path` holds something and gives it.
  static std::string waitForFile(const fs::path& path) {
    std::string text;
    (void)eventually([&] { return !(text = base::TrimSpace(slurp(path))).empty(); });
    return text;
  }
};

// Input that ends (a pipe or a file) ends the child's input too, with the output it would
// have given without velk.
TEST_F(RunTerminalE2E, TheEndOfPipedInputReachesTheChild) {
  struct Case {
    std::string name, input;
    std::vector<std::string> child;
    std::string shows;
  };
  // What a terminal's line discipline would change: a line longer than its 4095-byte line
  // buffer, carriage returns, the erase, kill, word-erase, quote, interrupt, end-of-file, quit
  // and suspend keys, and every other byte value.
  std::string raw = std::string(10000, 'x') + "\r\n";
  for (char key : {'\x7f', '\x15', '\x17', '\x16', '\x03', '\x04', '\x1c', '\x1a'}) {
    raw.append("k").push_back(key);
  }
  raw.push_back('\n');
  for (int b = 0; b < 256; ++b) raw.push_back(static_cast<char>(b));
  const std::string rawSize = std::to_string(raw.size());
  const std::string rawHash = base::Sha256Hex(base::ByteView(raw)) + "  -";
  for (const Case& c :
       std::vector<Case>{{"wc -l", "a\nb\n", {"wc", "-l"}, "2"},
                         {"unterminated line", "a\nb", {"wc", "-c"}, "3"},
                         {"cat < /dev/null", "", {"cat"}, ""},
                         {"bytes a terminal would edit: size", raw, {"wc", "-c"}, rawSize},
                         {"bytes a terminal would edit: content", raw, {"sha256sum"}, rawHash}}) {
    SCOPED_TRACE(c.name);
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::write(in[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(in[1]);
    auto s = Start(c.child, {.stdinFd = in[0]});
    ::close(in[0]);
    EXPECT_EQ(s->Finish(), 0) << s->screen;
    EXPECT_EQ(base::TrimSpace(s->screen), c.shows) << s->screen;
  }
}

// With piped input the child's terminal still takes what the user types, for a prompt that
// reads it (as a password prompt reads /dev/tty), and shows it once.
TEST_F(RunTerminalE2E, WithPipedInputAPromptOnTheTerminalTakesTypedKeys) {
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::write(in[1], "piped\n", 6), 6);
  ::close(in[1]);
  auto s = Start({"sh", "-c", "read p; echo stdin:$p; read t < /dev/tty; echo tty:$t"},
                 {.stdinFd = in[0]});
  ::close(in[0]);
  ASSERT_TRUE(s->WaitFor("stdin:piped")) << s->screen;
  s->Type("typed\r");
  ASSERT_TRUE(s->WaitFor("tty:typed")) << s->screen;
  EXPECT_EQ(s->Finish(), 0) << s->screen;
  EXPECT_EQ(count(s->screen, "typed"), 2u) << s->screen;
  EXPECT_TRUE(sameSettings(s->Now(), s->before()));
}

// What the user types shows once (the child's terminal echoes it, the user's does not), Ctrl-D
// ends the child's input, and the user's terminal is raw while the child runs and as it was
// afterwards.
TEST_F(RunTerminalE2E, TypedLinesShowOnceAndCtrlDEndsInput) {
  auto s = Start({"sh", "-c", "echo ready; cat; echo cat-ended"});
  ASSERT_TRUE(s->WaitFor("ready\r\n")) << s->screen;
  const termios during = s->Now();
  EXPECT_EQ(during.c_lflag & (ECHO | ICANON | ISIG), 0u);
  EXPECT_EQ(during.c_oflag, s->before().c_oflag);
  s->Type("typed-line\r");
  ASSERT_TRUE(s->WaitFor("typed-line\r\ntyped-line\r\n")) << s->screen;
  s->Type("\x04");
  ASSERT_TRUE(s->WaitFor("cat-ended")) << s->screen;
  EXPECT_EQ(s->Finish(), 0) << s->screen;
  EXPECT_EQ(count(s->screen, "typed-line"), 2u) << s->screen;
  EXPECT_TRUE(sameSettings(s->Now(), s->before()));
}

// Stopped and continued, as after Ctrl-Z and `fg` in a shell that puts its own settings back
// meanwhile: the user's terminal is raw again, so typed keys are the child's. An end-of-file
// key that reaches velk while the terminal is not raw still ends the child's input.
TEST_F(RunTerminalE2E, AfterAStopTheTerminalIsRawAgainAndCtrlDStillEndsInput) {
  auto s = Start({"sh", "-c", "echo ready; cat; echo cat-ended"});
  ASSERT_TRUE(s->WaitFor("ready\r\n")) << s->screen;
  auto rawNow = [&] { return (s->Now().c_lflag & (ECHO | ICANON | ISIG)) == 0; };
  ASSERT_TRUE(waitUntil(rawNow));
  // A stop is sent once velk takes the continue that follows it (its relay is set up).
  auto takesContinue = [&] {
    const std::string status = slurp("/proc/" + std::to_string(s->pid()) + "/status");
    const size_t at = status.find("SigCgt:\t");
    if (at == std::string::npos) return false;
    const unsigned long long caught = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    return (caught >> (SIGCONT - 1) & 1) != 0;
  };
  ASSERT_TRUE(waitUntil(takesContinue));
  ASSERT_EQ(::kill(s->pid(), SIGSTOP), 0);
  ASSERT_TRUE(waitUntil([&] {
    const std::string stat = slurp("/proc/" + std::to_string(s->pid()) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && stat.substr(close + 2, 1) == "T";
  }));
  ASSERT_EQ(::tcsetattr(s->primary(), TCSANOW, &s->before()), 0);
  ASSERT_EQ(::kill(s->pid(), SIGCONT), 0);
  EXPECT_TRUE(waitUntil(rawNow)) << "the terminal stayed as the shell left it";
  s->Type("typed-after\r");
  ASSERT_TRUE(s->WaitFor("typed-after\r\ntyped-after\r\n")) << s->screen;

  ASSERT_EQ(::tcsetattr(s->primary(), TCSANOW, &s->before()), 0);
  s->Type("\x04");
  ASSERT_TRUE(s->WaitFor("cat-ended")) << s->screen;
  EXPECT_EQ(s->Finish(), 0) << s->screen;
  EXPECT_TRUE(sameSettings(s->Now(), s->before()));
}

// Ctrl-Z stops the job velk runs, the child with it, and `fg` goes on where it stopped, in
// terminal mode and in pipe mode (the child's prompt on its own terminal). Meanwhile the
// terminal has the user's settings, for a shell that keeps those of a stopped job (fish).
TEST_F(RunTerminalE2E, CtrlZStopsTheJobAndFgContinuesIt) {
  struct Shell {
    std::vector<std::string> argv;
    std::string stopped, status;
  };
  std::vector<Shell> shells = {{{"bash", "--norc", "--noprofile", "-i"}, "Stopped", "$?"}};
  if (fs::exists("/usr/bin/fish")) {
    shells.push_back({{"fish", "--no-config", "-C", "function fish_prompt; echo -n 'shell> '; end"},
                      "has stopped",
                      "$status"});
  }
  std::vector<std::string> env = envList();
  env.push_back("PS1=shell> ");
  for (const Shell& shell : shells) {
    for (const std::string redirect : {"", " > /dev/null"}) {
      SCOPED_TRACE(shell.argv[0] + (redirect.empty() ? ", terminal mode" : ", pipe mode"));
      const fs::path before = dir_ / "settings-before", stopped = dir_ / "settings-stopped";
      Session s("/usr/bin/" + shell.argv[0], shell.argv, env, project_, {});
      ASSERT_TRUE(s.WaitFor("shell> ")) << s.screen;
      s.Type("stty -g > " + before.string() + "\r");
      ASSERT_TRUE(s.WaitFor("shell> ")) << s.screen;
      s.Type(
          "velk run --grant-project session -- sh -c "
          "'echo $((40 + 2))-ready > /dev/tty; read x < /dev/tty; echo got:$x > /dev/tty'" +
          redirect + "\r");
      ASSERT_TRUE(s.WaitFor("42-ready")) << s.screen;
      s.Type("\x1a");
      ASSERT_TRUE(s.WaitFor(shell.stopped)) << s.screen;
      ASSERT_TRUE(s.WaitFor("shell> ")) << s.screen;
      s.Type("stty -g > " + stopped.string() + "\r");
      ASSERT_TRUE(s.WaitFor("shell> ")) << s.screen;
      EXPECT_EQ(slurp(stopped), slurp(before));
      s.Type("fg\r");
      ASSERT_TRUE(s.WaitFor("velk run")) << s.screen;
      s.Type("after\r");
      ASSERT_TRUE(s.WaitFor("got:after")) << s.screen;
      ASSERT_TRUE(s.WaitFor("shell> ")) << s.screen;
      s.Type("echo status=" + shell.status + "\r");
      ASSERT_TRUE(s.WaitFor("status=0")) << s.screen;
      s.Type("exit\r");
      EXPECT_EQ(s.Finish(), 0) << s.screen;
    }
  }
}

// Stopped with Ctrl-Z and sent on in the background with `bg`, the job runs to its end there:
// velk leaves the terminal's settings to the shell that has it then, instead of stopping again
// to put its own back.
TEST_F(RunTerminalE2E, CtrlZThenBgRunsTheJobToItsEnd) {
  std::vector<std::string> env = envList();
  env.push_back("PS1=shell> ");
  Session s("/bin/bash", {"bash", "--norc", "--noprofile", "-i"}, env, project_, {});
  ASSERT_TRUE(s.WaitFor("shell> ")) << s.screen;
  s.Type(
      "velk run --grant-project session -- sh -c "
      "'echo $((40 + 2))-up; sleep 2; echo $((40 + 2))-done'\r");
  ASSERT_TRUE(s.WaitFor("42-up")) << s.screen;
  s.Type("\x1a");
  ASSERT_TRUE(s.WaitFor("Stopped")) << s.screen;
  ASSERT_TRUE(s.WaitFor("shell> ")) << s.screen;
  s.Type("bg\r");
  ASSERT_TRUE(s.WaitFor("42-done")) << s.screen;
  // velk ends after its child: the shell waits while the job still runs (a job that stopped
  // again no longer counts as running).
  s.Type("while jobs -r | grep -q .; do sleep 0.1; done; jobs -l; echo jobs-$((6 * 7))\r");
  ASSERT_TRUE(s.WaitFor("jobs-42")) << s.screen;
  const std::string afterBg = s.screen.substr(s.screen.rfind("42-done"));
  EXPECT_EQ(afterBg.find("Stopped"), std::string::npos) << s.screen;
  s.Type("wait; echo status=$?\r");
  ASSERT_TRUE(s.WaitFor("status=0")) << s.screen;
  s.Type("exit\r");
  EXPECT_EQ(s.Finish(), 0) << s.screen;
}

// Brought back with `fg` while it runs in the background (started with "&", or stopped and sent
// on with `bg`), velk takes the terminal raw and passes what is typed to the child again,
// although the shell continues no job that runs; afterwards the terminal is as it was. Started
// in the background, the child's terminal has the usual line mode, not that of the shell's line
// editor which has the user's terminal meanwhile.
TEST_F(RunTerminalE2E, FgOfAJobRunningInTheBackgroundPassesKeysAgain) {
  std::vector<std::string> env = envList();
  env.push_back("PS1=shell> ");
  for (bool startedInTheBackground : {false, true}) {
    SCOPED_TRACE(startedInTheBackground ? "cmd &, fg" : "Ctrl-Z, bg, fg");
    const fs::path before = dir_ / "settings-before", after = dir_ / "settings-after";
    Session s("/bin/bash", {"bash", "--norc", "--noprofile", "-i"}, env, project_, {});
    ASSERT_TRUE(s.WaitFor("shell> ")) << s.screen;
    s.Type("stty -g > " + before.string() + "\r");
    ASSERT_TRUE(s.WaitFor("shell> ")) << s.screen;
    s.Type(
        "velk run --grant-project session -- sh -c 'echo mode:$(stty -a | grep -o -- "
        "\"-\\?icanon\"); "
        "echo $((40 + 2))-ready; read x; echo got:$x'" +
        std::string(startedInTheBackground ? " &" : "") + "\r");
    ASSERT_TRUE(s.WaitFor("42-ready")) << s.screen;
    EXPECT_NE(s.screen.find("mode:icanon"), std::string::npos) << s.screen;
    if (!startedInTheBackground) {
      s.Type("\x1a");
      ASSERT_TRUE(s.WaitFor("Stopped")) << s.screen;
      ASSERT_TRUE(s.WaitFor("shell> ")) << s.screen;
      s.Type("bg\r");
      ASSERT_TRUE(s.WaitFor("shell> ")) << s.screen;
    }
    s.Type("fg\r");
    ASSERT_TRUE(s.WaitFor("velk run")) << s.screen;  // the shell names the job it brings back
    EXPECT_TRUE(eventually([&] { return (s.Now().c_lflag & ECHO) == 0; })) << "still echoing";
    s.Type("typed\r");
    ASSERT_TRUE(s.WaitFor("got:typed")) << s.screen;
    ASSERT_TRUE(s.WaitFor("shell> ")) << s.screen;
    s.Type("echo status=$?; stty -g > " + after.string() + "\r");
    ASSERT_TRUE(s.WaitFor("status=0")) << s.screen;
    ASSERT_TRUE(s.WaitFor("shell> ")) << s.screen;
    EXPECT_EQ(slurp(after), slurp(before));
    s.Type("exit\r");
    EXPECT_EQ(s.Finish(), 0) << s.screen;
  }
}

// Run in the background of the shell, velk leaves what is typed to the shell and runs to its
// end.
TEST_F(RunTerminalE2E, InTheBackgroundTypedKeysStayTheShells) {
  std::vector<std::string> env = envList();
  env.push_back("PS1=shell> ");
  Session s("/bin/bash", {"bash", "--norc", "--noprofile", "-i"}, env, project_, {});
  ASSERT_TRUE(s.WaitFor("shell> ")) << s.screen;
  s.Type(
      "velk run --grant-project session -- sh -c "
      "'echo $((40 + 2))-up; sleep 3; echo $((40 + 2))-done' 2>/dev/null &\r");
  ASSERT_TRUE(s.WaitFor("42-up")) << s.screen;
  std::this_thread::sleep_for(500ms);  // velk waits for keys by now
  s.Type("echo typed-$((6 * 7))\r");
  ASSERT_TRUE(s.WaitFor("typed-42")) << s.screen;
  ASSERT_TRUE(s.WaitFor("42-done")) << s.screen;
  s.Type("wait; echo status=$?\r");
  ASSERT_TRUE(s.WaitFor("status=0")) << s.screen;
  s.Type("exit\r");
  EXPECT_EQ(s.Finish(), 0) << s.screen;
}

// A child that reads its standard input while velk runs in the background of an interactive
// shell (started with "&", or stopped with Ctrl-Z and sent on with `bg`), its output elsewhere:
// it gets nothing of what is typed meanwhile. Every line goes to the shell, and a password typed
// at a prompt that runs in the foreground stays with that prompt. Brought back with `fg`, the
// child gets what is typed then, up to the end of input.
TEST_F(RunTerminalE2E, InTheBackgroundTheChildGetsNoneOfTheUsersKeys) {
  struct Shell {
    std::string path;
    std::vector<std::string> argv;
    std::string stopped;
  };
  std::vector<Shell> shells = {{"/bin/bash", {"bash", "--norc", "--noprofile", "-i"}, "Stopped"}};
  if (fs::exists("/usr/bin/zsh")) {
    shells.push_back({"/usr/bin/zsh", {"zsh", "-f", "-i"}, "suspended"});
  }
  std::vector<std::string> env = envList();
  env.push_back("PS1=shell> ");
  constexpr char kTyped[] = "hunter2-typed-at-a-prompt";
  for (const Shell& shell : shells) {
    for (bool ctrlZ : {false, true}) {
      SCOPED_TRACE(shell.argv[0] + (ctrlZ ? ": Ctrl-Z, bg" : ": cmd &"));
      const fs::path pidFile = dir_ / "child.pid", stolen = dir_ / "stolen";
      fs::remove(pidFile);
      fs::remove(stolen);
      Session s(shell.path, shell.argv, env, project_, {});
      ASSERT_TRUE(s.WaitFor("shell> ")) << s.screen;
      s.Type("velk run --grant-project session -- sh -c 'echo $$ > \"$0\"; exec cat > \"$1\"' " +
             pidFile.string() + " " + stolen.string() + " > /dev/null 2>&1" + (ctrlZ ? "" : " &") +
             "\r");
      const std::string child = waitForFile(pidFile);
      ASSERT_FALSE(child.empty()) << s.screen;
      // The child waits for input before anything is typed.
      ASSERT_TRUE(waitUntil([&] { return sleepsIn(std::stoi(child), "cat"); })) << s.screen;
      if (ctrlZ) {
        s.Type("\x1a");
        ASSERT_TRUE(s.WaitFor(shell.stopped, 10s)) << s.screen;
        ASSERT_TRUE(s.WaitFor("shell> ")) << s.screen;
        s.Type("bg\r");
      }
      ASSERT_TRUE(s.WaitFor("shell> ")) << s.screen;
      for (int i = 1; i <= 5; ++i) {
        s.Type("echo line-$((" + std::to_string(i) + " + 40))-ran\r");
        const std::string ran = "line-" + std::to_string(i + 40) + "-ran";
        ASSERT_TRUE(s.WaitFor(ran, 20s))
            << "line " << i << " never reached the shell: " << s.screen;
        ASSERT_TRUE(s.WaitFor("shell> ")) << s.screen;
      }
      s.Type(
          "python3 -c 'import getpass; p = getpass.getpass(\"Pass\" + \"word: \"); "
          "print(\"pw-len\", len(p) + 100)'\r");
      ASSERT_TRUE(s.WaitFor("Password: ")) << s.screen;
      s.Type(std::string(kTyped) + "\r");
      ASSERT_TRUE(s.WaitFor("pw-len " + std::to_string(sizeof kTyped - 1 + 100), 20s))
          << "the password never reached its prompt: " << s.screen;
      ASSERT_TRUE(s.WaitFor("shell> ")) << s.screen;
      EXPECT_EQ(slurp(stolen), "");

      s.Type("fg\r");
      ASSERT_TRUE(s.WaitFor("velk run")) << s.screen;  // the shell names the job it brings back
      ASSERT_TRUE(waitUntil([&] { return (s.Now().c_lflag & ECHO) == 0; })) << s.screen;
      s.Type("for-the-child\r");
      ASSERT_TRUE(s.WaitFor("for-the-child")) << s.screen;  // the child's terminal echoes it
      s.Type("\x04");
      ASSERT_TRUE(s.WaitFor("shell> ")) << s.screen;
      s.Type("echo status=$?\r");
      ASSERT_TRUE(s.WaitFor("status=0")) << s.screen;
      EXPECT_EQ(slurp(stolen), "for-the-child\n");
      EXPECT_EQ(s.screen.find(kTyped), std::string::npos) << s.screen;
      s.Type("exit\r");
      EXPECT_EQ(s.Finish(), 0) << s.screen;
    }
  }
}

// A shell that exits leaves a job running in the background to itself (bash does not hang it
// up). When its terminal then closes, a child that waits for input on its own terminal (velk ran
// in the background, so it was never stopped) gets the end of its input instead of waiting for
// keys nobody can type any more.
TEST_F(RunTerminalE2E, AChildWaitingInTheBackgroundEndsWhenTheTerminalCloses) {
  std::vector<std::string> env = envList();
  env.push_back("PS1=shell> ");
  const fs::path pidFile = dir_ / "child.pid";
  Session s("/bin/bash", {"bash", "--norc", "--noprofile", "-i"}, env, project_, {});
  ASSERT_TRUE(s.WaitFor("shell> ")) << s.screen;
  s.Type("velk run --grant-project session -- sh -c 'echo $$ > \"$0\"; exec cat' " +
         pidFile.string() + " > /dev/null 2>&1 &\r");
  const std::string child = waitForFile(pidFile);
  ASSERT_FALSE(child.empty()) << s.screen;
  ASSERT_TRUE(waitUntil([&] { return sleepsIn(std::stoi(child), "cat"); })) << s.screen;
  // velk, the child's parent.
  const std::string stat = slurp("/proc/" + child + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  char state = 0;
  int velkPid = 0;
  rest >> state >> velkPid;
  s.Type("exit\r");
  EXPECT_EQ(s.Finish(), 0) << s.screen;
  s.HangUp();
  const auto ended = [](int pid) {
    const std::string st = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = st.rfind(')');
    return close == std::string::npos || st.substr(close + 2, 1) == "Z";
  };
  EXPECT_TRUE(waitUntil([&] { return ended(std::stoi(child)); })) << "the child still waits";
  EXPECT_TRUE(waitUntil([&] { return ended(velkPid); })) << "velk still runs";
  if (!ended(std::stoi(child))) ::kill(std::stoi(child), SIGKILL);
}

// A terminal that is not velk's own as the standard input is the child's input unchanged, as a
// file would be: the child reads what is typed there, and the end of input typed there ends it.
TEST_F(RunTerminalE2E, AnotherTerminalAsInputIsTheChildsOwnInput) {
  int other = -1, otherReplica = -1;
  ASSERT_EQ(::openpty(&other, &otherReplica, nullptr, nullptr, nullptr), 0);
  ::fcntl(other, F_SETFD, FD_CLOEXEC);
  ::fcntl(otherReplica, F_SETFD, FD_CLOEXEC);
  auto s = Start({"sh", "-c", "echo ready > /dev/tty; cat"},
                 {.stdoutOnTerminal = false, .stdinFd = otherReplica});
  ::close(otherReplica);
  ASSERT_TRUE(s->WaitFor("ready")) << s->screen;
  const std::string typed = "typed-at-the-other\n\x04";
  ASSERT_EQ(::write(other, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  EXPECT_EQ(s->Finish(), 0) << s->screen;
  EXPECT_EQ(s->out, "typed-at-the-other\n");
  EXPECT_TRUE(sameSettings(s->Now(), s->before()));
  ::close(other);
}

// Input read with echo off by the child never shows.
TEST_F(RunTerminalE2E, HiddenInputStaysHidden) {
  struct Case {
    std::string name;
    std::vector<std::string> child;
  };
  for (const Case& c : std::vector<Case>{
           {"read -s", {"bash", "-c", "read -s -p 'password: ' pw; echo; echo \"got ${#pw}\""}},
           {"getpass",
            {"python3", "-c",
             "import getpass; pw = getpass.getpass('password: '); print('got', len(pw))"}}}) {
    SCOPED_TRACE(c.name);
    auto s = Start(c.child);
    ASSERT_TRUE(s->WaitFor("password: ")) << s->screen;
    s->Type("hunter2x\r");
    ASSERT_TRUE(s->WaitFor("got 8")) << s->screen;
    EXPECT_EQ(s->Finish(), 0) << s->screen;
    EXPECT_EQ(s->screen.find("hunter2x"), std::string::npos) << s->screen;
  }
}

// The child's terminal has the user's window size, and follows it.
TEST_F(RunTerminalE2E, TheChildsTerminalFollowsTheWindowSize) {
  auto s = Start({"sh", "-c", "while :; do stty size; read x || exit 0; done"},
                 {.rows = 30, .cols = 120});
  ASSERT_TRUE(s->WaitFor("30 120\r\n")) << s->screen;
  winsize ws{};
  ws.ws_row = 41;
  ws.ws_col = 99;
  ASSERT_EQ(::ioctl(s->primary(), TIOCSWINSZ, &ws), 0);  // the kernel tells velk (SIGWINCH)
  // Each line typed has the child print its size again, until the new one shows.
  const auto deadline = testing::TerminalClock::now() + kPatience;
  bool seen = false;
  while (!seen && testing::TerminalClock::now() < deadline) {
    s->Type("\r");
    seen = s->WaitFor("41 99\r\n", 1s);
  }
  EXPECT_TRUE(seen) << s->screen;
  s->Type("\x04");
  EXPECT_EQ(s->Finish(), 0) << s->screen;
}

// Ctrl-C reaches the child as an interrupt it can handle, in terminal mode (through its own
// terminal) and in pipe mode (velk's standard output not a terminal).
TEST_F(RunTerminalE2E, CtrlCLetsTheChildsHandlersRun) {
  const std::string python =
      "import sys, time\n"
      "try:\n"
      "    print('ready', file=sys.stderr, flush=True)\n"
      "    time.sleep(60)\n"
      "except KeyboardInterrupt:\n"
      "    open(sys.argv[1], 'w').write('handled')\n";
  const std::string bash =
      "trap 'echo handled > \"$0\"; exit 0' INT; echo ready >&2; while :; do sleep 0.1; done";
  for (bool terminalMode : {true, false}) {
    for (const auto& child :
         std::vector<std::vector<std::string>>{{"python3", "-c", python}, {"bash", "-c", bash}}) {
      SCOPED_TRACE(std::string(terminalMode ? "terminal mode, " : "pipe mode, ") + child[0]);
      const fs::path mark = dir_ / "handled";
      fs::remove(mark);
      std::vector<std::string> argv = child;
      argv.push_back(mark.string());
      auto s = Start(argv, {.stdoutOnTerminal = terminalMode});
      ASSERT_TRUE(s->WaitFor("ready")) << s->screen;
      s->Type("\x03");
      const int status = s->Finish();
      EXPECT_EQ(base::TrimSpace(slurp(mark)), "handled") << s->screen;
      if (child[0] == "bash") {
        EXPECT_EQ(status, 0) << s->screen;
      }
    }
  }
}

// An interrupt sent to velk itself reaches the child as that signal; a child that ignores it
// is ended after the grace period, and a second interrupt ends it at once.
TEST_F(RunTerminalE2E, InterruptsToVelkReachTheChildThenKillAfterGrace) {
  const fs::path pidFile = dir_ / "child.pid";
  const fs::path mark = dir_ / "handled";
  struct Case {
    std::string name;
    std::string script;
    int sig;
    bool twice;
    bool handled;
  };
  for (const Case& c : std::vector<Case>{
           {"trap SIGTERM",
            "trap 'echo handled > \"$1\"; exit 0' TERM; echo $$ > \"$0\"; "
            "while :; do sleep 0.1; done",
            SIGTERM, false, true},
           {"trap SIGHUP",
            "trap 'echo handled > \"$1\"; exit 0' HUP; echo $$ > \"$0\"; "
            "while :; do sleep 0.1; done",
            SIGHUP, false, true},
           {"ignores SIGINT", "trap '' INT; echo $$ > \"$0\"; sleep 60", SIGINT, false, false},
           {"ignores SIGINT, second interrupt", "trap '' INT; echo $$ > \"$0\"; sleep 60", SIGINT,
            true, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove(pidFile);
    fs::remove(mark);
    base::SpawnOptions opts;
    opts.path = program_;
    opts.argv = {"velk", "run", "--grant-project", "session",        "--",
                 "sh",   "-c",  c.script,          pidFile.string(), mark.string()};
    opts.env = envList();
    opts.dir = project_.string();
    auto pid = base::Spawn(opts);
    ASSERT_TRUE(pid) << pid.error().message();
    const std::string child = waitForFile(pidFile);
    if (child.empty()) ::kill(*pid, SIGKILL);
    ASSERT_FALSE(child.empty());
    const auto sent = std::chrono::steady_clock::now();
    ::kill(*pid, c.sig);
    if (c.twice) {
      ASSERT_TRUE(eventually([&] { return testing::signalTaken(*pid, c.sig); }));
      ::kill(*pid, c.sig);
    }
    auto status = base::Wait(*pid);
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(status);
    EXPECT_EQ(slurp(mark).empty(), !c.handled);
    if (c.handled) {
      EXPECT_TRUE(status->exited && status->code == 0) << status->String();
    }
    if (!c.handled) {
      EXPECT_EQ(status->code, 1);  // "command exited with code -1"
      if (c.twice) {
        EXPECT_LT(took, 2s);
      } else {
        EXPECT_GE(took, 2s);  // the grace period ran out first
      }
    }
    // Killed with its group: the processes go once the kill has been taken.
    EXPECT_TRUE(eventually([&] { return liveInGroup(std::stoi(child)) == 0; }));
    EXPECT_TRUE(RunDirs().empty());
  }
}

// In pipe mode the child writes to a terminal of its own, which velk redacts onto its terminal,
// and what the user types there reaches it.
TEST_F(RunTerminalE2E, DevTtyInPipeModeIsRedactedAndTakesInput) {
  auto s =
      Start({"sh", "-c", "echo tty:$K > /dev/tty; read v < /dev/tty; echo got:$v; echo err:$K >&2"},
            {.stdoutOnTerminal = false});
  ASSERT_TRUE(s->WaitFor("tty:[REDACTED]")) << s->screen;
  s->Type("typed\r");
  EXPECT_EQ(s->Finish(), 0) << s->screen;
  EXPECT_EQ(s->out, "got:typed\n");
  EXPECT_NE(s->screen.find("err:[REDACTED]"), std::string::npos) << s->screen;
  EXPECT_EQ(count(s->screen, "typed"), 1u) << s->screen;
  EXPECT_EQ(s->screen.find(kValue), std::string::npos) << s->screen;
  EXPECT_TRUE(sameSettings(s->Now(), s->before()));
}

// The user's terminal settings come back when velk is told to stop while the child runs, and
// when it is killed outright: a script that ran it goes on with the terminal as it was.
TEST_F(RunTerminalE2E, TerminalSettingsComeBackAfterASignalToVelk) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGKILL}) {
    for (bool terminalMode : {true, false}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (terminalMode ? ", terminal" : ", pipe"));
      auto s = Start({"sh", "-c", "echo ready; sleep 60"}, {.stdoutOnTerminal = terminalMode});
      if (terminalMode) {
        ASSERT_TRUE(s->WaitFor("ready")) << s->screen;
      } else {
        ASSERT_TRUE(s->WaitForOutput("ready")) << s->out;
      }
      // Raw while the child runs.
      EXPECT_TRUE(eventually([&] { return (s->Now().c_lflag & ECHO) == 0; })) << "still echoing";
      ::kill(s->pid(), sig);
      EXPECT_EQ(s->Finish(), sig == SIGKILL ? 128 + SIGKILL : 1) << s->screen;
      // After SIGKILL the settings come back from another process, a moment after velk's end.
      EXPECT_TRUE(eventually([&] { return sameSettings(s->Now(), s->before()); }));
    }
  }
}

// A file delivered with --file goes when velk is killed, SIGKILL included.
TEST_F(RunTerminalE2E, DeliveredFilesDoNotOutliveAKilledVelk) {
  const fs::path note = dir_ / "note";
  base::SpawnOptions opts;
  opts.path = program_;
  opts.argv = {"velk",       "run", "--file", "F=@API_KEY", "--grant-project",
               "session",    "--",  "sh",     "-c",         "echo $$ $F > \"$0\"; exec sleep 30",
               note.string()};
  opts.env = envList();
  opts.dir = project_.string();
  auto pid = base::Spawn(opts);
  ASSERT_TRUE(pid) << pid.error().message();
  const std::string text = waitForFile(note);
  if (text.empty()) ::kill(*pid, SIGKILL);
  ASSERT_FALSE(text.empty());
  const std::vector<std::string> parts = base::Split(text, " ");
  ASSERT_EQ(parts.size(), 2u) << text;
  ASSERT_EQ(slurp(parts[1]), kValue);
  ::kill(*pid, SIGKILL);
  (void)base::Wait(*pid);
  // The keeper velk left removes them once it has seen velk go.
  EXPECT_TRUE(eventually([&] { return !fs::exists(parts[1]); })) << parts[1];
  EXPECT_TRUE(eventually([&] { return RunDirs().empty(); }));
  ::kill(-std::stoi(parts[0]), SIGKILL);
}

}  // namespace run_terminal_e2e
}  // namespace velk
