/*
 * Starts real processes and checks what a caller sees of them: output, exit status, error text,
 * descriptors, signal state and parentage. The fixture supplies a fresh directory for scripts and
 * marker files, and a builder for options that run a shell script. Tests that need only output and
 * status go through RunCapture, while those that must look at a live child use Spawn and then read
 * /proc, so they rely on Linux. In those tests the order is fixed: the child is held alive by a
 * stop or a long sleep, its state is copied into locals, it is killed, and only then are the
 * copies compared.
 */
#include "base/proc.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/environment.hpp"
#include "base/fs.hpp"
#include "support/support.hpp"

namespace velk::base {
namespace {

class Proc : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }

  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // An ASSERT in a helper returns from the helper alone, so after a failed write the calling test
  // is marked failed but still carries on.
  void writeScript(const std::string& p, mode_t mode) {
    ASSERT_FALSE(WriteFileAtomic(p, "#!/bin/sh\nexit 0\n", mode));
  }
  // The path picks the program to execute, while the first argv entry is just the name the shell
  // sees as its own. The script is a single argument, so it needs no further quoting.
  static SpawnOptions sh(std::string script, std::vector<SecretString> env = {}) {
    SpawnOptions o;
    o.path = "/bin/sh";
    o.argv = {"sh", "-c", std::move(script)};
    o.env = std::move(env);
    return o;
  }

  testsupport::TempDir tmp_{"velk-proc"};
  std::string dir_;
};

// The survivor keeps the place of its last occurrence, not its first: A=1, B=2, A=3 gives B=2,
// A=3. The search for the equals sign skips the first character, so "=X=1" has the key "=X" and
// does not clash with "X=3". Entries without a key are not compared with each other, hence both
// JUNK entries stay.
TEST(Env, DedupEnvLastOccurrenceWins) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V in, want;
  } cases[] = {
      {"empty", {}, {}},
      {"no duplicates", {"A=1", "B=2"}, {"A=1", "B=2"}},
      {"last wins", {"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
      {"empty value counts", {"A=1", "A="}, {"A="}},
      {"case matters", {"a=1", "A=2"}, {"a=1", "A=2"}},
      {"no equals kept", {"JUNK", "A=1", "JUNK"}, {"JUNK", "A=1", "JUNK"}},
      {"empty and NUL dropped", {"", std::string("B=x\0y", 5), "C=1"}, {"C=1"}},
      {"leading equals in key", {"=X=1", "=X=2", "X=3"}, {"=X=2", "X=3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(DedupEnv(c.in), c.want) << c.name;
}

TEST(Env, GetenvAndEnviron) {
  ::setenv("VELK_PROC_TEST", "", 1);
  // A variable set to nothing and one that is not set must stay distinguishable, which is why the
  // result is an optional and not a plain string.
  EXPECT_EQ(Environment::System().processes.Getenv("VELK_PROC_TEST"),
            std::optional<std::string>(""));
  EXPECT_EQ(Environment::System().processes.Getenv("VELK_PROC_TEST_UNSET"), std::nullopt);
  auto env = Environ();
  EXPECT_NE(std::find(env.begin(), env.end(), "VELK_PROC_TEST="), env.end());
  ::unsetenv("VELK_PROC_TEST");
}

TEST_F(Proc, LookPathSkipsEmptyAndRelativeEntries) {
  ASSERT_FALSE(MkdirAll(path("bin")));
  ASSERT_FALSE(MkdirAll(path("repo")));
  // With repo as the working directory, an empty or "." entry in PATH would find this file first.
  // The first case therefore succeeds only if both entries are passed over and bin is reached.
  writeScript(path("repo/git"), 0755);  // planted in the working directory
  writeScript(path("bin/git"), 0755);
  // Without any execute bit the file is refused even to root. A PATH search reports it as not
  // found, while naming it by path reports permission denied.
  writeScript(path("bin/plain"), 0644);
  // The working directory belongs to the whole process, so it is remembered here and put back at
  // the end for the tests that follow.
  std::string old = std::filesystem::current_path();
  ASSERT_EQ(::chdir(path("repo").c_str()), 0);

  // A name containing a slash bypasses PATH and comes back unchanged: "./git" resolves against
  // repo although PATH holds only bin. Its errors also name the precise cause instead of the
  // general "not found in $PATH".
  struct Case {
    std::string pathEnv, name, want, err;
  } cases[] = {
      {".::" + path("bin"), "git", path("bin/git"), ""},
      {"::.:repo", "git", "", R"(exec: "git": executable file not found in $PATH)"},
      {"", "git", "", R"(exec: "git": executable file not found in $PATH)"},
      {path("bin"), "plain", "", R"(exec: "plain": executable file not found in $PATH)"},
      {path("bin"), "./git", "./git", ""},
      {path("bin"), "./nope", "", R"(exec: "./nope": stat ./nope: no such file or directory)"},
      {path("bin"), "../bin/plain", "", R"(exec: "../bin/plain": permission denied)"},
      {path("bin"), "../bin", "", R"(exec: "../bin": is a directory)"},
  };
  testsupport::EnvGuard env;
  for (const auto& c : cases) {
    env.Set("PATH", c.pathEnv);
    auto got = LookPath(c.name);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.name << " in " << c.pathEnv;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  env.Set("PATH", ".");
  // Callers may test for the error's identity, so that is checked apart from its text.
  EXPECT_TRUE(Is(LookPath("git").error(), ErrNotFound));
  ASSERT_EQ(::chdir(old.c_str()), 0);
}

TEST_F(Proc, RunCaptureSeesExactlyTheGivenEnvironment) {
  SpawnOptions o;
  // The env program is run directly because a shell may add variables of its own. Given no
  // arguments it prints what it received, in order, so the output also shows that the duplicate A
  // was removed before the start.
  o.path = *LookPath("env");
  o.env = {"A=1", "B=2", "A=3"};
  auto r = RunCapture(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "B=2\nA=3\n");
  EXPECT_EQ(r->err, "");
  EXPECT_TRUE(r->status.Success());
}

TEST_F(Proc, RunCaptureFeedsStdinAndSeparatesStreams) {
  std::string big(3 << 20, 'x');  // more than every pipe buffer, both ways at once
  // Input and output must be pumped together: writing all 3 MiB first would block once cat's
  // output pipe filled up, with both sides waiting forever. cat also ends only at end of input, so
  // the write end has to be closed after the last byte. Exit code 4 is reported in the status and
  // does not make the call fail.
  auto r = RunCapture(Context::Background(), sh("cat; echo done >&2; exit 4"), big);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out.size(), big.size());
  EXPECT_EQ(r->out, big);
  EXPECT_EQ(r->err, "done\n");
  EXPECT_EQ(r->status.String(), "exit status 4");

  // A child that never reads its input must not break the caller (no SIGPIPE death).
  auto quit = RunCapture(Context::Background(), sh("exec 0<&-; echo bye"), big);
  // Input that could not be delivered is not an error: the call still succeeds and returns what
  // the child printed.
  ASSERT_TRUE(quit) << quit.error().message();
  EXPECT_EQ(quit->out, "bye\n");
}

TEST_F(Proc, ExitStatusTexts) {
  struct Case {
    const char* script;
    const char* want;
  } cases[] = {
      {"exit 0", "exit status 0"},
      {"exit 3", "exit status 3"},
      {"kill -TERM $$", "signal: terminated"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -INT $$", "signal: interrupt"},
  };
  for (const auto& c : cases) {
    auto r = RunCapture(Context::Background(), sh(c.script));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status.String(), c.want) << c.script;
  }
  // Filled in by hand, since whether a real child dumps core depends on the host's limits. Signal
  // 40 has no name in the text, so its number is shown.
  ExitStatus odd;
  odd.signaled = true;
  odd.signal = 40;
  EXPECT_EQ(odd.String(), "signal: signal 40");
  odd.signal = SIGABRT;
  odd.coreDumped = true;
  EXPECT_EQ(odd.String(), "signal: aborted (core dumped)");
}

TEST_F(Proc, SpawnReportsStartFailures) {
  writeScript(path("noexec"), 0644);
  SpawnOptions o = sh("exit 0");
  o.dir = path("missing");
  // The shell itself is fine here, so only the directory change can fail. The failure comes back
  // from Spawn as an error naming that step, not as an exit status to be collected later.
  auto r = Spawn(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "chdir " + path("missing") + ": no such file or directory");
  EXPECT_TRUE(Is(r.error(), ErrNotExist));

  o = SpawnOptions{};
  o.path = path("noexec");
  r = Spawn(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fork/exec " + path("noexec") + ": permission denied");

  o.path = path("none");
  EXPECT_EQ(Spawn(o).error().message(),
            "fork/exec " + path("none") + ": no such file or directory");

  // The explicit length 3 keeps the NUL in the string; a plain literal would end at "A=". Spawn
  // refuses such an entry, whereas DedupEnv by itself drops it silently.
  o = sh("exit 0", {std::string("A=\0", 3)});
  EXPECT_EQ(Spawn(o).error().message(), "exec: environment variable contains NUL");
}

// The parent of `pid` (field 4 of /proc/<pid>/stat), or -1 once it cannot be read.
pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself contain blanks or ")", so fields are
  // counted from the last one. In "12 (a) b) S 7" the rest is " S 7", giving state S and parent 7.
  // A vanished process yields an empty text and so -1.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  pid_t ppid = -1;
  fields >> state >> ppid;
  return ppid;
}

// Children of this process that ended and wait to be reaped.
std::vector<pid_t> unreapedChildren() {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Skips entries such as "self", which are not pids and would make stoi throw.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    std::ifstream in("/proc/" + name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    // The state letter sits two places after the parenthesis, behind one blank. A process that
    // ended between listing and reading leaves nothing to parse and is passed over.
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    if (stat[close + 2] == 'Z' && parentOf(pid) == ::getpid()) out.push_back(pid);
  }
  return out;
}

// A detached child runs as the pid given back, in its own session, and is no child of this
// process; the intermediate that started it is reaped.
TEST_F(Proc, DetachedChildIsNoChildOfItsStarter) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // exec keeps the pid, so the number printed by the shell is also that of the sleep being
  // examined.
  SpawnOptions o = sh("echo $$; exec sleep 60");
  o.stdoutFd = p[1];
  o.newSession = true;
  o.detached = true;
  auto pid = Spawn(o);
  ::close(p[1]);
  ASSERT_TRUE(pid) << pid.error().message();
  // Reading stops at the newline because the sleep still holds the write end as its stdout, and
  // waiting for end of file would take a minute. Once the line arrives, the program is known to be
  // running.
  std::string line;
  char c = 0;
  while (::read(p[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(p[0]);
  const pid_t parent = parentOf(*pid);
  const pid_t session = ::getsid(*pid);
  // errno is cleared before the call and saved straight after it, because the /proc scan that
  // follows may overwrite it.
  errno = 0;
  const pid_t waited = ::waitpid(*pid, nullptr, WNOHANG);
  const int waitErr = errno;
  const std::vector<pid_t> unreaped = unreapedChildren();
  ::kill(*pid, SIGKILL);

  EXPECT_EQ(line, std::to_string(*pid));
  // A value above zero shows that the child was still there to be read, so the next check cannot
  // pass merely on the -1 of a failed lookup.
  EXPECT_GT(parent, 0);
  EXPECT_NE(parent, ::getpid());
  EXPECT_EQ(session, *pid);
  EXPECT_EQ(waited, -1);
  EXPECT_EQ(waitErr, ECHILD);
  EXPECT_EQ(unreaped, std::vector<pid_t>{});
}

// Start failures of a detached child read as those of any child, and leave nothing to reap.
TEST_F(Proc, DetachedStartFailuresReadAsWithoutIt) {
  writeScript(path("noexec"), 0644);
  SpawnOptions missingDir = sh("exit 0");
  missingDir.dir = path("missing");
  SpawnOptions noexec;
  noexec.path = path("noexec");
  SpawnOptions none;
  none.path = path("none");
  const struct {
    const char* name;
    SpawnOptions opts;
    std::string want;
  } cases[] = {
      {"missing dir", missingDir, "chdir " + path("missing") + ": no such file or directory"},
      {"not executable", noexec, "fork/exec " + path("noexec") + ": permission denied"},
      {"no program", none, "fork/exec " + path("none") + ": no such file or directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SpawnOptions o = tc.opts;
    o.newSession = true;
    o.detached = true;
    auto r = Spawn(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.want);
    EXPECT_EQ(unreapedChildren(), std::vector<pid_t>{});
  }
  // A detached child loses its immediate parent as part of being started, so a signal tied to the
  // parent's death cannot be combined with it. The script would otherwise run, leaving the
  // combination as the sole reason to fail.
  SpawnOptions o = sh("exit 0");
  o.detached = true;
  o.parentDeathSignal = SIGKILL;
  EXPECT_FALSE(Spawn(o));
}

TEST_F(Proc, SpawnHonoursDirectoryAndDescriptorMapping) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  SpawnOptions o = sh("pwd; echo via5 >&5");
  o.dir = dir_;
  // Each pair is the child's number, then the parent's descriptor. The pipe was opened
  // close-on-exec, so the child's copy at 5 must have that flag off to survive into the shell.
  o.extraFds = {{5, p[1]}};
  auto r = RunCapture(Context::Background(), o);
  ::close(p[1]);
  ASSERT_TRUE(r) << r.error().message();
  // The temporary directory may lie behind a symlink while the shell prints the resolved path.
  EXPECT_EQ(r->out, *EvalSymlinks(dir_) + "\n");
  char buf[16] = {};
  ASSERT_EQ(::read(p[0], buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf), "via5\n");
  ::close(p[0]);
}

// The child stops itself; while it is stopped we read its descriptors and signal state.
TEST_F(Proc, ChildGetsOnlyListedDescriptorsAndCleanSignalState) {
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 0);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  struct sigaction ign {
  }, oldPipe{};
  ign.sa_handler = SIG_IGN;
  // An ignored signal and a blocked mask both survive exec, unlike handlers, so the child would
  // inherit these two settings unless Spawn resets them.
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &oldPipe), 0);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask), 0);

  SpawnOptions o = sh("kill -STOP $$");
  o.extraFds = {{7, p[1]}};
  o.newProcessGroup = true;
  auto pid = Spawn(o);

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::close(leaked);
  ::close(p[0]);
  ::close(p[1]);
  // Checked only after signal state and descriptors are restored, so a failed start does not leave
  // them altered for later tests.
  ASSERT_TRUE(pid) << pid.error().message();

  int status = 0;
  // WUNTRACED makes the wait return on a stop; without it the call would hang, since the stopped
  // child never exits by itself.
  ASSERT_EQ(::waitpid(*pid, &status, WUNTRACED), *pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  std::set<std::string> fds;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(*pid) + "/fd")) {
    fds.insert(e.path().filename().string());
  }
  std::ifstream statusFile("/proc/" + std::to_string(*pid) + "/status");
  std::string line, sigBlk, sigIgn;
  while (std::getline(statusFile, line)) {
    if (line.rfind("SigBlk:", 0) == 0) sigBlk = line.substr(7);
    if (line.rfind("SigIgn:", 0) == 0) sigIgn = line.substr(7);
  }
  pid_t pgid = ::getpgid(*pid);
  ::kill(*pid, SIGKILL);
  auto st = Wait(*pid);

  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "7"}));
  EXPECT_EQ(std::stoull(sigBlk, nullptr, 16), 0u);
  // Signal n is bit n-1 of the hexadecimal mask, so SIGPIPE, 13, is 0x1000. Other bits are left
  // out because only this signal was set to ignored here.
  EXPECT_EQ(std::stoull(sigIgn, nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(pgid, *pid);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->String(), "signal: killed");
}

// A keeper hears of the child before its program runs, and of a start that failed at exec;
// the child keeps no copy of the keeper's socket.
TEST_F(Proc, ChildAnnouncesItselfToAKeeperBeforeItsProgramRuns) {
  int sv[2];
  // A sequenced-packet socket keeps message boundaries, so each receive yields one whole record.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  const auto records = [&] {
    std::vector<std::int32_t> out;
    std::int32_t r = 0;
    // Takes whatever is queued without blocking; the empty queue returns -1 and ends the loop.
    while (::recv(sv[1], &r, sizeof r, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof r)) {
      out.push_back(r);
    }
    return out;
  };

  SpawnOptions o = sh("kill -STOP $$");
  o.newProcessGroup = true;
  o.announceFd = sv[0];
  auto pid = Spawn(o);
  ASSERT_TRUE(pid) << pid.error().message();
  // Read without any waiting: the record must already be queued when Spawn returns.
  EXPECT_EQ(records(), std::vector<std::int32_t>{*pid});
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, WUNTRACED), *pid);
  std::set<std::string> fds;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(*pid) + "/fd")) {
    fds.insert(e.path().filename().string());
  }
  ::kill(*pid, SIGKILL);
  (void)Wait(*pid);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));

  writeScript(path("noexec"), 0644);
  o = SpawnOptions{};
  o.path = path("noexec");
  o.announceFd = sv[0];
  ASSERT_FALSE(Spawn(o));
  const std::vector<std::int32_t> failed = records();
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_GT(failed[0], 0);
  // A failed exec is announced as the pid followed by its negative, such as 1234 then -1234, which
  // lets the keeper take back the first record.
  EXPECT_EQ(failed[1], -failed[0]);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST_F(Proc, RunCaptureKillsTheChildOnCancelAndDeadline) {
  auto pidOf = [&](const std::string& file) { return std::stoi(*ReadFile(file)); };

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The shell creates the file empty before echo fills it, so existence alone is not enough and
  // the loop also waits for content.
  std::jthread canceller([&] {
    // Cancel once the child has written its pid, i.e. is surely running.
    while (!Exists(path("pid1")) || ReadFile(path("pid1"))->empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  // exec makes the recorded pid that of the sleep itself, so killing it leaves no grandchild
  // holding the output pipes open.
  auto r = RunCapture(ctx, sh("echo $$ > " + path("pid1") + "; exec sleep 600"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  errno = 0;
  // Signal 0 only probes. A killed but unreaped child would still be found, so ESRCH proves that
  // RunCapture also waited for it.
  EXPECT_EQ(::kill(pidOf(path("pid1")), 0), -1);  // killed and reaped
  EXPECT_EQ(errno, ESRCH);

  auto [tctx, tcancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  r = RunCapture(tctx, sh("exec sleep 600"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  tcancel();

  // A context that is already over starts nothing.
  r = RunCapture(ctx, sh("touch " + path("ran")));
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_FALSE(Exists(path("ran")));
}

}  // namespace
}  // namespace velk::base
