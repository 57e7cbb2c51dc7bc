#include "runner/runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "redactor/redactor.hpp"
#include "runner/streams.hpp"
#include "runner/terminal.hpp"
#include "support/support.hpp"

namespace velk::runner {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class StringWriter final : public redactor::Writer {
 public:
  base::Error Write(std::string_view p) override {
    text.append(p);
    if (onWrite) onWrite(text);
    return {};
  }
  std::string text;
  std::function<void(const std::string&)> onWrite;
};

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velk-runner-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    home_ = root_ + "/home";
    ASSERT_FALSE(base::MkdirAll(home_, 0700));
    steps_.Warn = [this](const base::Error& err) { warnings_.push_back(err.message()); };
    steps_.PipeCloseWait = 300ms;
  }

  void TearDown() override { fs::remove_all(root_); }

  std::string injectDir() const { return home_ + "/runtime/inject"; }

  std::vector<std::string> runDirs() const {
    std::vector<std::string> out;
    if (!fs::exists(injectDir())) return out;
    for (const auto& e : fs::directory_iterator(injectDir())) {
      if (base::HasPrefix(e.path().filename().string(), "run-")) out.push_back(e.path());
    }
    return out;
  }

  static Input Shell(std::string script) {
    Input in;
    in.Command = {"sh", "-c", std::move(script)};
    return in;
  }

  // Runs under the fixture's home with the fixture's environment and clean-up steps.
  std::pair<Result, base::Error> Execute(const base::Context& ctx, Input in) const {
    paths::Paths p;
    p.HomeDir = home_;
    p.RuntimeDir = home_ + "/runtime";
    in.Paths = p;
    return Runner(env_, steps_).Execute(ctx, in);
  }

  std::string root_, home_;
  std::vector<std::string> warnings_;
  RunSteps steps_ = RunSteps::System();
  base::Environment env_ = base::Environment::System();
};

std::set<std::string> SplitNul(const std::string& s) {
  std::set<std::string> out;
  for (size_t i = 0; i < s.size();) {
    size_t j = s.find('\0', i);
    if (j == std::string::npos) j = s.size();
    out.insert(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

TEST_F(RunnerTest, EmptyCommandFailsBeforeAnythingIsCreated) {
  auto [res, err] = Execute(base::Background(), Input{});
  EXPECT_EQ(err.message(), "command is required");
  EXPECT_FALSE(fs::exists(home_ + "/runtime"));
}

// Without randomness there is no run directory name nobody could guess: the run stops before
// the command starts.
TEST_F(RunnerTest, FailingRandomSourceStopsTheRunBeforeTheCommand) {
  env_.random.Fill = [](std::span<std::uint8_t>) { return base::Error::New("entropy gone"); };
  const std::string marker = root_ + "/ran";
  auto [res, err] = Execute(base::Background(), Shell("touch '" + marker + "'"));
  EXPECT_EQ(err.message(), "run dir suffix: entropy gone");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(runDirs().empty());
}

TEST_F(RunnerTest, ChildSeesExactlyTheIntendedEnvironment) {
  const std::vector<std::string> parent = {
      "A=1",
      "DUP=first",
      "VELK_MASTER_PASSWORD=pw",
      "VELK_NEW_MASTER_PASSWORD=pw2",
      "VELK_BACKUP_PASSPHRASE=pp",
      "VELK_BACKUP_SIGNING_KEY_B64=k64",
      "VELK_BACKUP_SIGNING_KEY_HEX=khex",
      "VELK_SESSION_TOKEN=tok",
      "VELK_HOME=/keep",
      "DUP=second",
      "SHADOWED=parent",
  };
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> parentEnv;
    std::map<std::string, base::SecretString> env;
    std::set<std::string> want;  // without the CERT file variable
  };
  const std::vector<Case> cases = {
      {"parent minus withheld, values override",
       parent,
       {{"TOKEN", "abc"}, {"SHADOWED", "value"}},
       {"A=1", "DUP=second", "VELK_HOME=/keep", "SHADOWED=value", "TOKEN=abc"}},
      {"a withheld name is delivered when authorized",
       parent,
       {{"VELK_MASTER_PASSWORD", "granted"}},
       {"A=1", "DUP=second", "VELK_HOME=/keep", "SHADOWED=parent", "VELK_MASTER_PASSWORD=granted"}},
      {"empty parent gives only the values", std::vector<std::string>{}, {{"X", "y"}}, {"X=y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Input in;
    in.Command = {"env", "-0"};
    in.ParentEnv = c.parentEnv;
    in.Env = c.env;
    in.Files = {{"CERT", "pem"}, {"SHADOWED", "file wins over env"}};
    auto [res, err] = Execute(base::Background(), in);
    ASSERT_FALSE(err) << err.message();
    std::set<std::string> got = SplitNul(res.Stdout);
    std::set<std::string> rest;
    std::string cert, shadowed;
    for (const std::string& kv : got) {
      if (base::HasPrefix(kv, "CERT=")) {
        cert = kv.substr(5);
      } else if (base::HasPrefix(kv, "SHADOWED=" + home_)) {
        shadowed = kv.substr(9);
      } else {
        rest.insert(kv);
      }
    }
    std::set<std::string> want = c.want;
    std::erase_if(want, [](const std::string& kv) { return base::HasPrefix(kv, "SHADOWED="); });
    EXPECT_EQ(rest, want);
    EXPECT_TRUE(base::HasPrefix(cert, injectDir() + "/run-")) << cert;
    EXPECT_TRUE(base::HasPrefix(shadowed, injectDir() + "/run-")) << shadowed;
  }
}

TEST_F(RunnerTest, InheritedEnvironmentDropsTheBrokersSecrets) {
  env_.processes.Environ = [real = env_.processes.Environ] {
    std::vector<std::string> vars = real();
    vars.insert(vars.end(), {"VELK_MASTER_PASSWORD=pw", "VELK_BACKUP_PASSPHRASE=pp",
                             "VELK_RUNNER_TEST_KEEP=yes"});
    return vars;
  };
  Input in;
  in.Command = {"env", "-0"};
  auto [res, err] = Execute(base::Background(), in);
  ASSERT_FALSE(err) << err.message();
  std::set<std::string> got = SplitNul(res.Stdout);
  EXPECT_TRUE(got.count("VELK_RUNNER_TEST_KEEP=yes"));
  for (const std::string& kv : got) {
    EXPECT_FALSE(base::HasPrefix(kv, "VELK_MASTER_PASSWORD=")) << kv;
    EXPECT_FALSE(base::HasPrefix(kv, "VELK_BACKUP_PASSPHRASE=")) << kv;
  }
  EXPECT_EQ(WithoutWithheld({"VELK_SESSION_TOKEN=t", "NOEQUALS", "B=2"}),
            (std::vector<std::string>{"NOEQUALS", "B=2"}));
  const std::vector<std::string> inherited = InheritedEnv(env_);
  EXPECT_NE(std::find(inherited.begin(), inherited.end(), "VELK_RUNNER_TEST_KEEP=yes"),
            inherited.end());
  EXPECT_EQ(std::find(inherited.begin(), inherited.end(), "VELK_MASTER_PASSWORD=pw"),
            inherited.end());
}

TEST_F(RunnerTest, FileDeliveryIsPrivateAndGoneAfterwards) {
  Input in = Shell(R"(echo "$CERT"; stat -c %a "$CERT"; cat "$CERT")");
  in.Files = {{"CERT", "abc"}};
  auto [res, err] = Execute(base::Background(), in);
  ASSERT_FALSE(err) << err.message();
  std::vector<std::string> lines = base::Split(res.Stdout, "\n");
  ASSERT_GE(lines.size(), 3u);
  const std::string path = lines[0];
  EXPECT_EQ(base::Dir(base::Dir(path)), injectDir());
  EXPECT_TRUE(base::HasPrefix(base::Base(base::Dir(path)), "run-"));
  EXPECT_EQ(base::Base(base::Dir(path)).size(), 4u + 16u);
  EXPECT_TRUE(base::HasPrefix(base::Base(path), "velk-"));
  EXPECT_EQ(base::Base(path).find("CERT"), std::string::npos);
  EXPECT_EQ(lines[1], "600");
  EXPECT_EQ(lines[2], "abc");
  EXPECT_FALSE(base::Exists(path));
  EXPECT_TRUE(runDirs().empty());
  auto injectInfo = base::Stat(injectDir());
  ASSERT_TRUE(injectInfo);
  EXPECT_EQ(injectInfo->mode, 0700u);
}

TEST_F(RunnerTest, RunWithoutFilesHoldsALockedRunDirectory) {
  // flock(1) fails to take the lock that the run holds.
  Input in = Shell("cd " + injectDir() +
                   "/run-* && stat -c %a . && ls -A && flock -n .active true || echo locked");
  auto [res, err] = Execute(base::Background(), in);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Stdout, "700\n.active\nlocked\n");
  EXPECT_TRUE(runDirs().empty());
}

TEST_F(RunnerTest, ExitStatusAndSignals) {
  struct Case {
    std::string script;
    int code;
  };
  for (const Case& c : std::vector<Case>{{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", -1}}) {
    SCOPED_TRACE(c.script);
    auto [res, err] = Execute(base::Background(), Shell(c.script));
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(res.ExitCode, c.code);
  }
}

TEST_F(RunnerTest, CapturesOrWritesEachStream) {
  StringWriter out;
  Input in = Shell("echo to-out; echo to-err >&2");
  in.Stdout = &out;
  auto [res, err] = Execute(base::Background(), in);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.text, "to-out\n");
  EXPECT_EQ(res.Stdout, "");
  EXPECT_EQ(res.Stderr, "to-err\n");
}

TEST_F(RunnerTest, StandardInputComesFromTheGivenDescriptor) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(::write(p[1], "hello\n", 6), 6);
  ::close(p[1]);
  Input in;
  in.Command = {"cat"};
  in.Stdin = p[0];
  auto [res, err] = Execute(base::Background(), in);
  ::close(p[0]);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Stdout, "hello\n");

  // Without one the child reads nothing.
  in.Stdin = -1;
  auto [res2, err2] = Execute(base::Background(), in);
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(res2.Stdout, "");
}

// Through pipes, with no terminal of its own asked for, the child never reads the controlling
// terminal of the run: it runs in a session of its own, where no job control would stop it from
// reading there in the background, so it gets no input instead. Another terminal is its input
// unchanged.
TEST_F(RunnerTest, TheControllingTerminalIsNoChildsInputThroughPipes) {
  int primary = -1, controlling = -1, otherPrimary = -1, other = -1;
  ASSERT_EQ(::openpty(&primary, &controlling, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(::openpty(&otherPrimary, &other, nullptr, nullptr, nullptr), 0);
  base::UniqueFd closeAll[] = {base::UniqueFd(primary), base::UniqueFd(controlling),
                               base::UniqueFd(otherPrimary), base::UniqueFd(other)};
  struct Case {
    std::string name;
    int stdinFd;
    std::string shows;
  };
  for (const Case& c : std::vector<Case>{{"the controlling terminal", controlling, "none"},
                                         {"another terminal", other, "terminal"}}) {
    SCOPED_TRACE(c.name);
    const std::string report = root_ + "/report";
    fs::remove(report);
    // The run happens in a process whose controlling terminal is `controlling`.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setsid() < 0 || ::ioctl(controlling, TIOCSCTTY, 0) != 0) ::_exit(90);
      Input in = Shell("if [ -t 0 ]; then echo terminal; else echo none; fi > \"$0\"");
      in.Command.push_back(report);
      in.Stdin = c.stdinFd;
      auto [res, err] = Execute(base::Background(), in);
      ::_exit(err || res.ExitCode != 0 ? 91 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(base::TrimSpace(testsupport::ReadAll(report)), c.shows);
  }
}

TEST_F(RunnerTest, ChildGetsOnlyTheStandardDescriptorsAndDefaultSignals) {
  int stray = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(stray, 3);
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  auto [res, err] = Execute(base::Background(), Shell("ls /proc/$$/fd"));
  Input grep;
  grep.Command = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  auto [res2, err2] = Execute(base::Background(), grep);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(stray);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Stdout, "0\n1\n2\n");
  ASSERT_FALSE(err2) << err2.message();
  std::vector<std::string> lines = base::Split(res2.Stdout, "\n");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000");
  ASSERT_TRUE(base::HasPrefix(lines[1], "SigIgn:\t"));
  const unsigned long long ignored = std::stoull(lines[1].substr(8), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);
}

TEST_F(RunnerTest, WorkingDirectoryAndRelativeProgram) {
  const std::string project = root_ + "/project";
  ASSERT_FALSE(base::MkdirAll(project + "/bin", 0700));
  ASSERT_FALSE(base::WriteFileInPlace(project + "/bin/tool", "#!/bin/sh\npwd\n", 0700));
  Input in;
  in.ProjectRoot = project;
  in.Command = {"./bin/tool"};
  auto [res, err] = Execute(base::Background(), in);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Stdout, project + "\n");

  in.Command = {"no-such-program-velk-test"};
  auto [res2, err2] = Execute(base::Background(), in);
  EXPECT_EQ(err2.message(),
            "exec: \"no-such-program-velk-test\": executable file not found in $PATH");
  EXPECT_TRUE(runDirs().empty());
}

TEST_F(RunnerTest, ZeroByteInAValueFailsTheStart) {
  Input in = Shell("true");
  in.Env = {{"BAD", std::string("a\0b", 3)}};
  auto [res, err] = Execute(base::Background(), in);
  EXPECT_EQ(err.message(), "exec: environment variable contains NUL");
  EXPECT_TRUE(runDirs().empty());
}

// Waits until process `pid` has exited (a zombie, or gone); false when it still runs after two
// minutes, a bound that only a process that does not end reaches, however busy the machine.
bool waitForExit(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 2min;
  for (;;) {
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat || stat->find(") Z") != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(5000);
  }
}

TEST_F(RunnerTest, CancellationKillsTheChildAndRemovesItsFiles) {
  for (bool group : {false, true}) {
    SCOPED_TRACE(group);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    StringWriter out;
    out.onWrite = [&](const std::string& text) {
      if (text.find("ready\n") != std::string::npos) cancel();
    };
    // In a group the background sleeper dies with its parent; alone, only the child does.
    Input in = Shell(group ? R"(echo "$CERT"; sleep 60 & echo $! > sleeper; echo ready; wait)"
                           : R"(echo "$CERT"; echo ready; exec sleep 60)");
    in.ProjectRoot = root_ + "/project";
    ASSERT_FALSE(base::MkdirAll(in.ProjectRoot, 0700));
    in.Files = {{"CERT", "secret"}};
    in.Stdout = &out;
    in.ProcessGroup = group;
    auto [res, err] = Execute(ctx, in);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(res.ExitCode, -1);
    const std::string path = base::Split(out.text, "\n")[0];
    EXPECT_TRUE(base::HasPrefix(path, injectDir()));
    EXPECT_FALSE(base::Exists(path));
    EXPECT_TRUE(runDirs().empty());
    if (group) {
      auto pid = base::ReadFile(root_ + "/project/sleeper");
      ASSERT_TRUE(pid);
      const pid_t sleeper = std::stoi(std::string(base::TrimSpace(*pid)));
      // Reaped by init or a zombie at most: it no longer runs.
      EXPECT_TRUE(waitForExit(sleeper));
    }
  }
}

TEST_F(RunnerTest, AlreadyCancelledContextStartsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto [res, err] = Execute(ctx, Shell("echo hi"));
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_EQ(res.Stdout, "");
  EXPECT_TRUE(runDirs().empty());
}

TEST_F(RunnerTest, GrandchildHoldingTheOutputDoesNotHangTheRun) {
  struct Case {
    std::string name;
    bool tty, group;
    std::string exit;
    int code;
    bool wantErr;
  };
  const std::vector<Case> cases = {
      {"pipes", false, false, "exit 0", 0, true},
      {"pipes, failing child", false, false, "exit 3", 3, false},
      {"pipes in a group", false, true, "exit 0", 0, true},
      {"terminal", true, false, "exit 0", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Input in = Shell("sleep 60 & echo $! > " + root_ + "/holder; echo started; " + c.exit);
    in.TTY = c.tty;
    in.ProcessGroup = c.group;
    in.Files = {{"F", "x"}};
    auto [res, err] = Execute(base::Background(), in);
    EXPECT_EQ(static_cast<bool>(err), c.wantErr) << err.message();
    if (c.wantErr) {
      EXPECT_EQ(err.message(), "command exited but its output streams stayed open for 300ms");
    } else {
      EXPECT_EQ(res.ExitCode, c.code);
      EXPECT_NE(res.Stdout.find("started"), std::string::npos);
    }
    EXPECT_TRUE(runDirs().empty());
    if (auto pid = base::ReadFile(root_ + "/holder")) {
      ::kill(std::stoi(std::string(base::TrimSpace(*pid))), SIGKILL);
    }
  }
}

// Asked to, the run waits for what the child left holding its output for as long as that holds
// it, copying its output meanwhile; an interrupt or the end of the context still ends the wait.
TEST_F(RunnerTest, HolderOfTheOutputIsWaitedForWhenAsked) {
  enum class Then { release, interrupt, interruptTwice, cancel };
  struct Case {
    std::string name;
    bool group;
    std::string exit;
    Then then;
    int sig;
    int code;
    bool late;  // the holder's output after the child's end arrives
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"holder ends", true, "exit 0", Then::release, 0, 0, true, ""},
      {"holder ends, failing child", true, "exit 3", Then::release, 0, 3, true, ""},
      {"holder ends, no group", false, "exit 0", Then::release, 0, 0, true, ""},
      {"interrupt", true, "exit 0", Then::interrupt, SIGTERM, 0, false, ""},
      // The holder ignores SIGINT (a background job of sh): the second interrupt kills it.
      {"second interrupt", true, "exit 0", Then::interruptTwice, SIGINT, 0, false, ""},
      {"cancelled", true, "exit 0", Then::cancel, 0, 0, false, ""},
      // Nothing can reach the holder: the wait ends as a bounded one does.
      {"interrupt, no group", false, "exit 0", Then::interrupt, SIGTERM, 0, false,
       "command exited but its output streams stayed open for 300ms"},
  };
  const std::string fifo = root_ + "/go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string holderPid = root_ + "/holder";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(holderPid);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    Interrupter interrupts(cancel);
    StringWriter out;
    // The child ends once the holder runs.
    Input in = Shell("sh -c 'echo $$ > " + holderPid + "; read x < " + fifo +
                     "; echo late-$x' & until [ -s " + holderPid +
                     " ]; do sleep 0.01; done; echo started; " + c.exit);
    in.ProcessGroup = c.group;
    in.WaitForOutputToClose = true;
    in.Interrupts = &interrupts;
    in.Stdout = &out;
    in.Files = {{"F", "x"}};
    std::atomic<pid_t> child{0};
    in.Started = [&](int pid) { child = pid; };
    // Kept open until the run is over: "go" waits in the FIFO for a holder that opens it late
    // (bytes in a FIFO nobody reads are dropped with its last writer).
    base::UniqueFd release;
    std::atomic<bool> over{false};
    std::thread act([&] {
      while (child == 0 && !over) ::usleep(1000);
      if (child == 0 || !waitForExit(child)) return;
      switch (c.then) {
        case Then::release: {
          // Well past the bounded wait.
          std::this_thread::sleep_for(2 * steps_.PipeCloseWait);
          base::UniqueFd w(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
          if (w.valid() && ::write(w.get(), "go\n", 3) == 3) release = std::move(w);
          break;
        }
        case Then::interruptTwice:
          interrupts.Interrupt(c.sig);
          [[fallthrough]];
        case Then::interrupt:
          interrupts.Interrupt(c.sig);
          break;
        case Then::cancel:
          cancel();
          break;
      }
    });
    auto [res, err] = Execute(ctx, in);
    over = true;
    act.join();
    release.reset();
    const pid_t holder = std::stoi(std::string(base::TrimSpace(
        base::ReadFile(holderPid).value_or("0"))));
    ASSERT_GT(holder, 0);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(res.ExitCode, c.code);
      EXPECT_NE(out.text.find("started\n"), std::string::npos) << out.text;
      EXPECT_EQ(out.text.find("late-go\n") != std::string::npos, c.late) << out.text;
      // Ended by the wait's end or by its own: it no longer runs.
      EXPECT_TRUE(waitForExit(holder));
    } else {
      EXPECT_EQ(err.message(), c.wantErr);
    }
    EXPECT_TRUE(runDirs().empty());
    ::kill(holder, SIGKILL);
  }
}

// A destination slower than the wait for the streams: the child has long exited and closed its
// output when the copying ends, and every byte still arrives.
TEST_F(RunnerTest, SlowDestinationGetsTheWholeOutput) {
  const std::vector<redactor::Secret> secrets = {{"API_KEY", "sk-never-printed-0123", true}};
  for (bool tty : {false, true}) {
    for (bool redacting : {false, true}) {
      SCOPED_TRACE(std::string(tty ? "terminal" : "pipes") + (redacting ? ", redacting" : ""));
      StringWriter out;
      bool first = true;
      out.onWrite = [&](const std::string&) {
        if (std::exchange(first, false)) std::this_thread::sleep_for(2 * steps_.PipeCloseWait);
      };
      redactor::StreamingWriter redactingWriter(out, secrets,
                                                redactor::StreamingWriter::Mode::plain);
      Input in = Shell("i=0; while [ $i -lt 300 ]; do i=$((i+1)); echo line$i; done");
      in.TTY = tty;
      in.Stdout = redacting ? static_cast<redactor::Writer*>(&redactingWriter) : &out;
      auto [res, err] = Execute(base::Background(), in);
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(res.ExitCode, 0);
      if (redacting) {
        ASSERT_FALSE(redactingWriter.Flush());
      }
      std::string want;
      for (int i = 1; i <= 300; ++i) want += "line" + std::to_string(i) + "\n";
      EXPECT_EQ(out.text, want);
    }
  }
}

// Output many times the copier's ring, with values at every offset around the ends of the
// pieces it reads and of the parts it writes, comes out redacted exactly as the whole text at
// once, in writes no larger than a part.
TEST_F(RunnerTest, RedactedCopyEqualsOneShotRedaction) {
  const std::string value = "sk-runner-copy-secret-0123456789";
  const std::vector<redactor::Secret> secrets = {{"API_KEY", value, true}};
  std::string text;
  for (size_t piece = 1; text.size() < 24 * detail::kWriteSize; ++piece) {
    const size_t end = piece * detail::kWriteSize;
    const size_t at = end - (piece % (value.size() + 3));
    text.append(at - text.size(), static_cast<char>('a' + piece % 26));
    text += (piece % 3 == 0) ? "\x1b[31m" + value.substr(0, 5) + "\x1b[0m" + value.substr(5) : value;
  }
  const std::string file = root_ + "/output.txt";
  ASSERT_FALSE(base::WriteFileAtomic(file, text));

  for (auto mode : {redactor::StreamingWriter::Mode::plain,
                    redactor::StreamingWriter::Mode::ansiAware}) {
    SCOPED_TRACE(mode == redactor::StreamingWriter::Mode::plain ? "plain" : "ansi-aware");
    StringWriter out;
    size_t largest = 0;
    out.onWrite = [&, last = size_t{0}](const std::string& all) mutable {
      largest = std::max(largest, all.size() - last);
      last = all.size();
    };
    redactor::StreamingWriter redacting(out, secrets, mode);
    Input in;
    in.Command = {"cat", file};
    in.Stdout = &redacting;
    auto [res, err] = Execute(base::Background(), in);
    ASSERT_FALSE(err) << err.message();
    ASSERT_FALSE(redacting.Flush());
    std::string want;
    {
      StringWriter whole;
      redactor::StreamingWriter once(whole, secrets, mode);
      ASSERT_FALSE(once.Write(text));
      ASSERT_FALSE(once.Flush());
      want = whole.text;
    }
    EXPECT_EQ(out.text.find(value), std::string::npos);
    EXPECT_TRUE(out.text == want) << "output differs from the redaction of the whole text";
    // The redacting writer takes whole pieces; its output is written in parts.
    EXPECT_LE(largest, detail::kWriteSize);
  }
}

// The destination's error ends the copy of its stream and is the run's error when the child
// succeeds, whether the destination is the writer itself or lies behind a redacting writer
// (whose writes reach it from another thread).
TEST_F(RunnerTest, WriterErrorIsReportedWhenTheChildSucceeds) {
  std::atomic<int> calls{0};
  redactor::FuncWriter failing([&](std::string_view) {
    ++calls;
    return base::Error::New("disk full");
  });
  const std::vector<redactor::Secret> secrets = {{"API_KEY", "sk-never-printed-0123", true}};
  for (bool redacting : {false, true}) {
    for (auto [script, code, msg] : std::vector<std::tuple<std::string, int, std::string>>{
             {"seq 1 100000; exit 0", 0, "disk full"},
             {"seq 1 100000; exit 4", 4, ""},
             {"echo one line; exit 4", 4, ""}}) {
      SCOPED_TRACE(script + (redacting ? " (redacting)" : ""));
      redactor::StreamingWriter redactingWriter(failing, secrets,
                                                redactor::StreamingWriter::Mode::ansiAware);
      Input in = Shell(script);
      in.Stdout = redacting ? static_cast<redactor::Writer*>(&redactingWriter) : &failing;
      calls = 0;
      auto [res, err] = Execute(base::Background(), in);
      EXPECT_EQ(err.message(), msg);
      EXPECT_EQ(res.ExitCode, code);
      // Nothing more is written after the failure.
      EXPECT_EQ(calls.load(), 1);
      // The redacting writer writes to its own destination again, and reports the failure
      // when flushed, even with nothing held back.
      if (redacting) {
        EXPECT_EQ(redactingWriter.Flush().message(), "disk full");
      }
    }
  }
}

// A writer with nothing to redact in front of a descriptor, as a run without values has: it
// lets the copier move bytes to the descriptor itself and counts the writes it gets.
class PassThroughWriter final : public redactor::Writer {
 public:
  explicit PassThroughWriter(int fd) : fd_(fd) {}
  base::Error Write(std::string_view p) override {
    ++writes;
    if (int e = base::WriteAll(fd_, p)) return base::SyscallError("write", e);
    return {};
  }
  int PassThroughFd() const override { return fd_; }
  std::atomic<int> writes{0};

 private:
  int fd_;
};

// Bytes of every value, newlines among them, in an order that shows any piece lost, repeated
// or moved.
std::string NumberedBytes(size_t size) {
  std::string text;
  uint64_t x = 88172645463325252ull;
  while (text.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    text.push_back(static_cast<char>(x));
  }
  return text;
}

// Output with nothing to redact goes from the child's pipe to the destination inside the kernel
// where the destination takes that, and through the writer where it does not; either way the
// destination gets exactly the child's bytes, also when it takes them a little at a time.
TEST_F(RunnerTest, PassThroughCopyDeliversTheBytesToEveryKindOfDestination) {
  const std::string text = NumberedBytes(3 * detail::kPipeReadSize + 12345);
  const std::string file = root_ + "/input.bin";
  ASSERT_FALSE(base::WriteFileAtomic(file, text));
  const std::string outPath = root_ + "/output.bin";
  // What reached the destination, and whether the writer was asked to write.
  struct Got {
    std::string bytes;
    int writes = 0;
  };
  // Runs `cat file` with standard output on `fd` and standard error on /dev/null, both
  // through pass-through writers; `drain` reads the other side of `fd` meanwhile.
  auto run = [&](int fd, const std::function<std::string()>& drain) {
    base::UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    PassThroughWriter out(fd), err(devNull.get());
    Input in;
    in.Command = {"cat", file};
    in.Stdout = &out;
    in.Stderr = &err;
    std::string drained;
    std::thread reader;
    if (drain) reader = std::thread([&] { drained = drain(); });
    auto [res, runErr] = Execute(base::Background(), in);
    EXPECT_FALSE(runErr) << runErr.message();
    EXPECT_EQ(res.ExitCode, 0);
    // The reader has everything once the run is over; it writes `drained` until it returns.
    if (reader.joinable()) reader.join();
    return Got{std::move(drained), out.writes.load()};
  };
  auto readFile = [&] {
    auto got = base::ReadFile(outPath);
    EXPECT_TRUE(got.has_value());
    return got ? *got : std::string();
  };

  for (int flags : {O_TRUNC, O_APPEND}) {
    SCOPED_TRACE(flags == O_TRUNC ? "file" : "file opened for appending");
    base::UniqueFd fd(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::ftruncate(fd.get(), 0), 0);
    Got got = run(fd.get(), nullptr);
    EXPECT_TRUE(readFile() == text) << "the file differs from the child's output";
    // Appending is refused by the kernel's move: the writer writes instead.
    if (flags == O_TRUNC) {
      EXPECT_EQ(got.writes, 0);
    } else {
      EXPECT_GT(got.writes, 0);
    }
  }
  {
    SCOPED_TRACE("/dev/null");
    base::UniqueFd fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    Got got = run(fd.get(), nullptr);
    EXPECT_EQ(got.writes, 0);
  }
  {
    SCOPED_TRACE("pipe read slowly, a few bytes at a time");
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    base::UniqueFd readEnd(p[0]), writeEnd(p[1]);
    Got got = run(writeEnd.get(), [&] {
      std::string all;
      char buf[3000];
      for (ssize_t n; (n = ::read(readEnd.get(), buf, all.size() % 7 == 0 ? 1 : sizeof buf)) > 0;) {
        all.append(buf, static_cast<size_t>(n));
        if (all.size() >= text.size()) break;
      }
      return all;
    });
    EXPECT_TRUE(got.bytes == text) << "the pipe's reader got " << got.bytes.size() << " bytes";
    EXPECT_EQ(got.writes, 0);
  }
  {
    SCOPED_TRACE("terminal");
    int primary = -1, secondary = -1;
    ASSERT_EQ(::openpty(&primary, &secondary, nullptr, nullptr, nullptr), 0);
    base::UniqueFd primaryFd(primary), secondaryFd(secondary);
    struct termios raw {};
    ASSERT_EQ(::tcgetattr(secondary, &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(secondary, TCSANOW, &raw), 0);
    Got got = run(secondary, [&] {
      std::string all;
      char buf[4096];
      while (all.size() < text.size()) {
        const ssize_t n = ::read(primary, buf, sizeof buf);
        if (n <= 0) break;
        all.append(buf, static_cast<size_t>(n));
      }
      return all;
    });
    EXPECT_TRUE(got.bytes == text) << "the terminal got " << got.bytes.size() << " bytes";
  }
}

// A destination that stops taking bytes closes the child's output, as a closed pipe would
// without velk: the child ends early (here by SIGPIPE) instead of being read to its end, with
// or without the move inside the kernel.
TEST_F(RunnerTest, ACopyWhoseReaderGoesAwayClosesTheChildsOutput) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  base::UniqueFd readEnd(p[0]), writeEnd(p[1]);
  base::UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  PassThroughWriter out(writeEnd.get()), err(devNull.get());
  // The reader takes a little and goes.
  std::thread reader([&] {
    char buf[100];
    (void)!::read(readEnd.get(), buf, sizeof buf);
    readEnd.reset();
  });
  // 64 MiB, far more than the pipes hold: read to its end, it would end with status 0.
  Input in = Shell("exec head -c 67108864 /dev/zero");
  in.Stdout = &out;
  in.Stderr = &err;
  auto [res, runErr] = Execute(base::Background(), in);
  reader.join();
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_FALSE(runErr) << runErr.message();
  EXPECT_EQ(res.ExitCode, -1);
  EXPECT_GT(out.writes.load(), 0);
}

// Asked to, the runner gives the child the descriptor of a writer that passes every byte
// through unchanged (nothing to redact), so that the child writes there itself; a writer that
// redacts, one without a descriptor and a terminal keep their pipes.
TEST_F(RunnerTest, DirectOutputHandsTheChildTheDestinationItself) {
  const std::string outPath = root_ + "/out.txt";
  int primary = -1, secondary = -1;
  ASSERT_EQ(::openpty(&primary, &secondary, nullptr, nullptr, nullptr), 0);
  base::UniqueFd primaryFd(primary), secondaryFd(secondary);
  struct termios raw {};
  ASSERT_EQ(::tcgetattr(secondary, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(secondary, TCSANOW, &raw), 0);
  const std::vector<redactor::Secret> secrets = {{"API_KEY", "sk-direct-output-0123", true}};
  enum class To { file, readOnlyFile, redactingFile, emptyRedactingFile, writer, terminal };
  struct Case {
    std::string name;
    To to;
    bool direct;
    std::string want;  // what reached the destination: what the child's standard output was
  };
  const std::vector<Case> cases = {
      {"file", To::file, true, "direct\n"},
      {"file, not asked", To::file, false, "pipe\n"},
      // The writer's writes fail there, as without the switch; the child still runs.
      {"file open for reading only", To::readOnlyFile, true, ""},
      {"redacting writer before a file", To::redactingFile, true, "pipe\n"},
      {"nothing to redact before a file", To::emptyRedactingFile, true, "direct\n"},
      {"writer without a descriptor", To::writer, true, "pipe\n"},
      {"terminal", To::terminal, true, "pipe\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::UniqueFd file(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
    base::UniqueFd readOnly(::open(outPath.c_str(), O_RDONLY | O_CLOEXEC));
    PassThroughWriter toFile(c.to == To::readOnlyFile ? readOnly.get() : file.get()),
        toTerminal(secondary);
    StringWriter captured, errors;
    redactor::StreamingWriter redacting(toFile, secrets,
                                        redactor::StreamingWriter::Mode::ansiAware);
    redactor::StreamingWriter empty(toFile, {}, redactor::StreamingWriter::Mode::ansiAware);
    redactor::Writer* out = &toTerminal;
    switch (c.to) {
      case To::file:
      case To::readOnlyFile:
        out = &toFile;
        break;
      case To::redactingFile:
        out = &redacting;
        break;
      case To::emptyRedactingFile:
        out = &empty;
        break;
      case To::writer:
        out = &captured;
        break;
      case To::terminal:
        break;
    }
    Input in = Shell(
        "if [ -p /dev/stdout ]; then echo pipe; else echo direct; fi; echo to-err >&2; exit 3");
    in.Stdout = out;
    in.Stderr = &errors;
    in.DirectOutput = c.direct;
    auto [res, err] = Execute(base::Background(), in);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res.ExitCode, 3);
    EXPECT_EQ(errors.text, "to-err\n");
    if (c.to == To::redactingFile) {
      ASSERT_FALSE(redacting.Flush());
    }
    std::string got;
    if (c.to == To::writer) {
      got = captured.text;
    } else if (c.to == To::terminal) {
      pollfd pfd{primary, POLLIN, 0};
      ASSERT_EQ(::poll(&pfd, 1, 120000), 1);
      char buf[256];
      const ssize_t n = ::read(primary, buf, sizeof buf);
      ASSERT_GT(n, 0);
      got.assign(buf, static_cast<size_t>(n));
    } else {
      got = base::ReadFile(outPath).value_or("");
    }
    EXPECT_EQ(got, c.want);
    // A destination the child writes to itself is never written by the writer.
    EXPECT_EQ(toFile.writes.load() == 0,
              c.want == "direct\n" || c.to == To::writer || c.to == To::terminal);
  }
}

// What the child leaves running with a destination it writes to itself is not waited for, even
// when the run waits for what holds its output: the run ends with the child, and what the
// holder writes later still reaches the destination.
TEST_F(RunnerTest, HolderOfADirectOutputIsNotWaitedFor) {
  const std::string outPath = root_ + "/out.txt";
  base::UniqueFd file(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  base::UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  PassThroughWriter out(file.get()), errors(devNull.get());
  const std::string fifo = root_ + "/go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Input in = Shell("(read x < " + fifo + "; echo late-$x) & echo started");
  in.Stdout = &out;
  in.Stderr = &errors;
  in.DirectOutput = true;
  in.WaitForOutputToClose = true;
  in.ProcessGroup = true;
  // The writing end stays open until the holder has answered: bytes written into a FIFO that
  // nobody has opened for reading yet are dropped with its last writer, and a holder that opens
  // it late would then wait for ever.
  base::UniqueFd release;
  const auto releaseHolder = [&] {
    base::UniqueFd w(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    if (!w.valid() || ::write(w.get(), "go\n", 3) != 3) return false;
    release = std::move(w);
    return true;
  };
  // A run that waits for the holder would not end before it is released: after a minute the
  // holder is released and the test fails instead of hanging.
  std::atomic<bool> done{false}, waited{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 12000 && !done; ++i) ::usleep(5000);
    if (!done) waited = releaseHolder();
  });
  auto [res, err] = Execute(base::Background(), in);
  done = true;
  watchdog.join();
  EXPECT_FALSE(waited) << "the run waited for what the child left holding its output";
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(res.ExitCode, 0);
  if (!waited) {
    EXPECT_EQ(base::ReadFile(outPath).value_or(""), "started\n");
    ASSERT_TRUE(releaseHolder());
  }
  // The holder runs on its own time: however busy the machine, it gets minutes to answer.
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 5min;
  while ((got = base::ReadFile(outPath).value_or("")) != "started\nlate-go\n" &&
         std::chrono::steady_clock::now() < deadline) {
    ::usleep(5000);
  }
  EXPECT_EQ(got, "started\nlate-go\n");
}

TEST_F(RunnerTest, TerminalMode) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(::write(p[1], "ping\n", 5), 5);
  // Piped input stays the child's own: a pipe, not the terminal.
  Input in = Shell(
      "test ! -t 0 && test -t 1 && test -t 2 && echo tty-ok; echo err >&2; read x; "
      "echo got-$x; exit 5");
  in.TTY = true;
  in.Stdin = p[0];
  auto [res, err] = Execute(base::Background(), in);
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.ExitCode, 5);
  // Line ends arrive as the child wrote them: the terminal does not turn LF into CR LF.
  EXPECT_NE(res.Stdout.find("tty-ok\n"), std::string::npos) << res.Stdout;
  EXPECT_NE(res.Stdout.find("err\n"), std::string::npos) << res.Stdout;
  EXPECT_NE(res.Stdout.find("got-ping\n"), std::string::npos) << res.Stdout;
  EXPECT_EQ(res.Stdout.find('\r'), std::string::npos) << res.Stdout;
  EXPECT_EQ(res.Stderr, "");
  EXPECT_TRUE(runDirs().empty());
}

TEST_F(RunnerTest, TerminalCancellation) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  StringWriter out;
  out.onWrite = [&](const std::string& text) {
    if (text.find("ready") != std::string::npos) cancel();
  };
  Input in = Shell("echo ready; exec sleep 60");
  in.TTY = true;
  in.Stdout = &out;
  in.Files = {{"F", "x"}};
  auto [res, err] = Execute(ctx, in);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(res.ExitCode, -1);
  EXPECT_TRUE(runDirs().empty());
}

TEST_F(RunnerTest, InjectionDirectoryMustStayOutsideTheProject) {
  for (const std::string& project : {root_, std::string("/")}) {
    SCOPED_TRACE(project);
    Input in = Shell("true");
    in.ProjectRoot = project;
    in.Files = {{"F", "x"}};
    auto [res, err] = Execute(base::Background(), in);
    EXPECT_EQ(err.message(), "safe injection dir must stay outside the project root");
    EXPECT_TRUE(runDirs().empty());
    in.Files.clear();
    auto [res2, err2] = Execute(base::Background(), in);
    EXPECT_FALSE(err2) << err2.message();
  }
}

TEST_F(RunnerTest, SymlinkOnTheWayToTheInjectionDirectoryIsRefused) {
  for (std::string which : {"runtime/inject", "runtime", ""}) {
    SCOPED_TRACE(which);
    fs::remove_all(root_);
    ASSERT_FALSE(base::MkdirAll(root_ + "/elsewhere", 0700));
    ASSERT_FALSE(base::MkdirAll(home_ + "/runtime", 0700));
    const std::string link = which.empty() ? home_ : home_ + "/" + which;
    fs::remove_all(link);
    fs::create_directory_symlink(root_ + "/elsewhere", link);
    auto [res, err] = Execute(base::Background(), Shell("true"));
    EXPECT_EQ(err.message(), "refusing symlinked injection dir " + link);
  }
}

void SetAge(const std::string& path, std::chrono::seconds age) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST_F(RunnerTest, StaleRunsAreCleanedUp) {
  const std::string dir = injectDir();
  ASSERT_FALSE(base::MkdirAll(dir, 0700));
  for (const char* name : {"run-old", "run-recent", "run-locked", "other-old"}) {
    ASSERT_FALSE(base::MkdirAll(dir + "/" + name, 0700));
    ASSERT_FALSE(base::WriteFileInPlace(dir + "/" + name + "/velk-x", "secret", 0600));
  }
  ASSERT_FALSE(base::WriteFileInPlace(dir + "/velk-stray", "secret", 0600));
  ASSERT_FALSE(base::WriteFileInPlace(dir + "/notes", "keep", 0600));
  int lockFd = ::open((dir + "/run-locked/.active").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lockFd, 0);
  ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
  SetAge(dir + "/run-old", 2h);
  SetAge(dir + "/run-locked", 2h);
  SetAge(dir + "/other-old", 2h);
  SetAge(dir + "/run-recent", 30min);

  auto [res, err] = Execute(base::Background(), Shell("true"));
  ::close(lockFd);
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(base::Exists(dir + "/run-old"));
  EXPECT_FALSE(base::Exists(dir + "/velk-stray"));
  EXPECT_TRUE(base::Exists(dir + "/run-recent/velk-x"));
  EXPECT_TRUE(base::Exists(dir + "/run-locked/velk-x"));
  EXPECT_TRUE(base::Exists(dir + "/other-old/velk-x"));
  EXPECT_TRUE(base::Exists(dir + "/notes"));
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(RunnerTest, StaleRunThatCannotBeRemovedIsReportedAndSkipped) {
  const std::string stale = injectDir() + "/run-stuck";
  ASSERT_FALSE(base::MkdirAll(stale, 0700));
  ASSERT_FALSE(base::WriteFileInPlace(stale + "/.active", "", 0600));
  SetAge(stale, 3h);
  steps_.RemoveAll = [&, real = steps_.RemoveAll](const std::string& path) {
    if (path == stale) return base::PathError("unlinkat", path + "/velk-x", EACCES);
    return real(path);
  };
  for (int run = 0; run < 2; ++run) {
    auto [res, err] = Execute(base::Background(), Shell("echo ok"));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res.Stdout, "ok\n");
  }
  ASSERT_EQ(warnings_.size(), 2u);
  EXPECT_EQ(warnings_[0],
            "cleanup stale run dir: unlinkat " + stale + "/velk-x: permission denied");
  EXPECT_TRUE(base::Exists(stale));
}

TEST_F(RunnerTest, FailedCleanupIsReportedWithTheCommandsState) {
  steps_.RemoveAll = [](const std::string&) { return base::Error::New("boom"); };
  const std::string tail = ". Inspect the remaining files and command effects before retrying";
  {
    auto [res, err] = Execute(base::Background(), Shell("exit 2"));
    ASSERT_EQ(runDirs().size(), 1u);
    EXPECT_EQ(res.ExitCode, 2);
    EXPECT_EQ(err.message(), "temporary credential cleanup failed at " + runDirs()[0] +
                                 ": boom; command ended with exit code 2" + tail);
    fs::remove_all(runDirs()[0]);
  }
  {
    Input in;
    in.Command = {"no-such-program-velk-test"};
    auto [res, err] = Execute(base::Background(), in);
    ASSERT_EQ(runDirs().size(), 1u);
    EXPECT_EQ(err.message(),
              "exec: \"no-such-program-velk-test\": executable file not found in $PATH\n"
              "temporary credential cleanup failed at " +
                  runDirs()[0] + ": boom; command did not start" + tail);
    EXPECT_TRUE(base::Is(err, base::ErrNotFound));
  }
}


// While velk is stopped the shell holds the terminal, so a resize then is told to the shell
// alone: the child's terminal takes the user's size again when velk is continued.
TEST(TerminalRelayTest, AResizeWhileStoppedReachesTheChildsTerminalOnContinuing) {
  int userPrimary = -1, userTerminal = -1, childPrimary = -1, childSecondary = -1;
  ASSERT_EQ(::openpty(&userPrimary, &userTerminal, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(::openpty(&childPrimary, &childSecondary, nullptr, nullptr, nullptr), 0);
  base::UniqueFd closeAll[] = {base::UniqueFd(userPrimary), base::UniqueFd(userTerminal),
                               base::UniqueFd(childPrimary), base::UniqueFd(childSecondary)};
  auto setSize = [](int fd, unsigned short rows, unsigned short cols) {
    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = cols;
    return ::ioctl(fd, TIOCSWINSZ, &ws) == 0;
  };
  // The relay's thread copies the size in its own time.
  auto childSizeIs = [&](unsigned short rows, unsigned short cols) {
    const auto deadline = std::chrono::steady_clock::now() + 2min;
    for (;;) {
      winsize ws{};
      if (::ioctl(childSecondary, TIOCGWINSZ, &ws) == 0 && ws.ws_row == rows &&
          ws.ws_col == cols) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  ASSERT_TRUE(setSize(userTerminal, 30, 120));
  detail::TerminalRelay relay(-1, childPrimary, userTerminal);
  ASSERT_TRUE(childSizeIs(30, 120));

  // No session has this terminal, so its resize signals nobody, as a resize while stopped.
  ASSERT_TRUE(setSize(userTerminal, 41, 99));
  ASSERT_EQ(::kill(::getpid(), SIGCONT), 0);
  EXPECT_TRUE(childSizeIs(41, 99));
}

}  // namespace
}  // namespace velk::runner

namespace velk::runner {
namespace {

// An interrupt taken while a child is being started (it may already run, not yet attached)
// waits for it and reaches it once attached, in order; should the start fail, it cancels.
TEST(InterrupterTest, AnInterruptWhileAChildStartsReachesTheChild) {
  struct Case {
    const char* name;
    bool started;
    std::vector<int> sent;
    std::vector<int> reached;
    bool cancelled;
  };
  const Case cases[] = {
      {"one interrupt", true, {SIGTERM}, {SIGTERM}, false},
      {"two interrupts", true, {SIGINT, SIGINT}, {SIGINT, SIGINT}, false},
      {"the start fails", false, {SIGHUP}, {}, true},
      {"no interrupt, the start fails", false, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool cancelled = false;
    Interrupter interrupts([&cancelled] { cancelled = true; });
    interrupts.Starting();
    for (int sig : c.sent) interrupts.Interrupt(sig);
    EXPECT_FALSE(cancelled);
    std::vector<int> reached;
    if (c.started) {
      interrupts.Attach([&reached](int sig) { reached.push_back(sig); });
      interrupts.Detach();
    } else {
      interrupts.StartFailed();
    }
    EXPECT_EQ(reached, c.reached);
    EXPECT_EQ(cancelled, c.cancelled);
  }
}

}  // namespace
}  // namespace velk::runner
