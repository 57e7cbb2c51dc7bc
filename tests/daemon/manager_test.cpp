// The daemon run in process by its manager: serving, refusing a second start, stopping by its
// lock and pid file, and the ensure that starts one daemon however many ask.
#include "daemonclient/manager.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "base/proc.hpp"
#include "broker/lease_methods.hpp"
#include "broker/lineage.hpp"
#include "broker/rpc_server.hpp"
#include "daemon/daemon_process.hpp"
#include "daemonclient/client.hpp"
#include "daemonclient/daemon_lock.hpp"
#include "daemonclient/status.hpp"
#include "support/session_hooks.hpp"

namespace velk::daemonclient {
namespace {

using namespace std::chrono_literals;
using testsupport::EnvGuard;

// The process's environment with the built velk as the daemon executable (this test program
// cannot serve as one).
base::Environment builtVelk() {
  base::Environment env = base::Environment::System();
  env.processes.Executable = [] { return base::Result<std::string>(VELK_BINARY); };
  return env;
}

// A home in a scratch directory, resolved through VELK_HOME, and a manager over it.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    env_.Set("VELK_HOME", (dir_ / "home").string());
    env_.Set("VELK_SOCKET", std::nullopt);
    env_.Set("VELK_TEST", std::nullopt);
    auto resolved = paths::Resolve(hooks_.env);
    EXPECT_TRUE(resolved);
    paths_ = *resolved;
  }
  void makeRuntimeDir() {
    std::filesystem::create_directories(paths_.RuntimeDir);
    std::filesystem::permissions(paths_.RuntimeDir, std::filesystem::perms::owner_all);
  }
  ~ManagerTest() override { std::filesystem::remove_all(dir_); }

  // Runs the daemon on a thread until the returned cancel is called.
  struct Running {
    std::future<base::Error> result;
    base::CancelFunc cancel;
  };
  Running run(daemon::daemonSides sides = {}) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    Manager m(paths_, hooks_.env);
    auto result = std::async(std::launch::async, [m, ctx = ctx, sides]() mutable {
      return daemon::RunDaemon(m, ctx, sides);
    });
    return Running{std::move(result), cancel};
  }
  // Waits until a verified daemon answers on the socket (two minutes at most: a busy machine
  // may keep it from starting for a while).
  bool waitServing() {
    for (int i = 0; i < 6000; ++i) {
      if (auto client = Client::Dial(base::Background(), paths_.SocketPath)) {
        auto status = CallStatus(**client, base::Background());
        if (status && status->PID == ::getpid()) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
  }
  // A bound unix socket with nothing accepting on it (listening when asked).
  static int bindSocket(const std::string& path, bool listening) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd, 16), 0);
    }
    return fd;
  }

  std::filesystem::path dir_ = testsupport::ScratchDir("vd");
  EnvGuard env_;
  testsupport::SessionHooks hooks_;
  paths::Paths paths_;
};

TEST_F(ManagerTest, ServesThenCleansUpOnCancel) {
  Running d = run();
  ASSERT_TRUE(waitServing());
  EXPECT_EQ(testsupport::ReadAll(paths_.PidFilePath), std::to_string(::getpid()));
  EXPECT_TRUE(S_ISSOCK(modeOf(paths_.SocketPath)));
  EXPECT_EQ(modeOf(paths_.SocketPath) & 0777, 0600u);
  EXPECT_EQ(modeOf(paths_.RuntimeDir) & 0777, 0700u);

  auto client = Client::Dial(base::Background(), paths_.SocketPath);
  ASSERT_TRUE(client);
  auto status = CallStatus(**client, base::Background());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->SocketPath, paths_.SocketPath);
  // No keyring serves the HTTP signing key here: the daemon serves its socket alone.
  EXPECT_EQ(status->Daemon.HTTPError,
            "HMAC secret not provisioned: read HTTP HMAC key: keyring convenience unlock "
            "unavailable");
  EXPECT_FALSE((*client)->Close());

  d.cancel();
  EXPECT_FALSE(d.result.get());
  EXPECT_FALSE(std::filesystem::exists(paths_.SocketPath));
  EXPECT_FALSE(std::filesystem::exists(paths_.PidFilePath));
  EXPECT_TRUE(acquireDaemonLock(paths_.DaemonLockPath));  // released
}

TEST_F(ManagerTest, ServesTheProcessAndLeaseMethods) {
  Running d = run();
  ASSERT_TRUE(waitServing());
  auto client = Client::Dial(base::Background(), paths_.SocketPath);
  ASSERT_TRUE(client);
  Client& c = **client;
  OpenSessionRequest open;
  open.HostLabel = "agent";
  open.ConsumerName = "codex";
  open.TTLSeconds = 600;
  auto session = c.OpenSession(base::Background(), open);
  ASSERT_TRUE(session);

  EXPECT_FALSE(
      daemonclient::CallRegisterProcess(c, base::Background(), session->SessionToken.view(), ::getpid()));
  auto resolved = daemonclient::CallResolveProcess(c, base::Background(), ::getpid());
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->Found);
  EXPECT_EQ(resolved->SessionToken, session->SessionToken);
  EXPECT_EQ(daemonclient::CallRegisterProcess(c, base::Background(), "unknown", ::getpid()).message(),
            "session not found");
  EXPECT_EQ(
      daemonclient::CallResolveProcess(c, base::Background(), 1).error().message(),
      "pid mismatch: socket peer PID=" + std::to_string(::getpid()) + " differs from req.PID=1");

  auto page = daemonclient::CallListLeases(c, base::Background(), {"codex", "", 0, "", 0});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Leases.size(), 1u);
  EXPECT_EQ(page->Leases[0].ID, session->SessionID);
  auto revoked = daemonclient::CallRevokeLease(c, base::Background(), {session->SessionID, {}, "", ""});
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->RevokedCount, 1);
  EXPECT_FALSE(daemonclient::CallResolveProcess(c, base::Background(), ::getpid())->Found);
  EXPECT_EQ(c.call(base::Background(), "VELK.ListApprovals", base::OrderedJson::object())
                .error()
                .message(),
            "approval operations require the trusted local app or HTTP path");
  EXPECT_FALSE(c.Close());
  d.cancel();
  EXPECT_FALSE(d.result.get());
}

TEST_F(ManagerTest, ASecondDaemonLeavesQuietly) {
  Running first = run();
  ASSERT_TRUE(waitServing());
  Manager second(paths_, hooks_.env);
  EXPECT_FALSE(daemon::RunDaemon(second, base::Background()));
  EXPECT_TRUE(waitServing());
  first.cancel();
  EXPECT_FALSE(first.result.get());
}

TEST_F(ManagerTest, StartRefusals) {
  makeRuntimeDir();
  {
    SCOPED_TRACE("a regular file at the socket path");
    testsupport::WriteAll(paths_.SocketPath, "keep me");
    Manager m(paths_, hooks_.env);
    EXPECT_EQ(daemon::RunDaemon(m, base::Background()).message(),
              "refusing to remove non-socket file at " + paths_.SocketPath);
    EXPECT_EQ(testsupport::ReadAll(paths_.SocketPath), "keep me");
    std::filesystem::remove(paths_.SocketPath);
  }
  {
    SCOPED_TRACE("a lock holder that does not listen");
    auto held = acquireDaemonLock(paths_.DaemonLockPath);
    ASSERT_TRUE(held);
    Manager m(paths_, hooks_.env);
    EXPECT_EQ(daemon::RunDaemon(m, base::Background()).message(),
              "another process holds the velk daemon lock at " + paths_.DaemonLockPath +
                  " but nothing is listening on " + paths_.SocketPath);
  }
  {
    SCOPED_TRACE("an HTTP side that fails");
    daemon::daemonSides failing;
    failing.startHTTP = [](const base::Context&, const std::shared_ptr<broker::rpcServer>&,
                           const std::shared_ptr<base::Channel<base::Error>>&,
                           const paths::Paths&) -> base::Result<httproutes::httpSideHandle> {
      return base::Fail(base::Error::New("start http api: bind: address in use"));
    };
    Manager m(paths_, hooks_.env);
    EXPECT_EQ(daemon::RunDaemon(m, base::Background(), failing).message(),
              "start http api: bind: address in use");
    EXPECT_FALSE(std::filesystem::exists(paths_.SocketPath));
    EXPECT_FALSE(std::filesystem::exists(paths_.PidFilePath));
    EXPECT_TRUE(acquireDaemonLock(paths_.DaemonLockPath));
  }
}

TEST_F(ManagerTest, AStaleSocketIsReplaced) {
  makeRuntimeDir();
  ::close(bindSocket(paths_.SocketPath, false));
  Running d = run();
  ASSERT_TRUE(waitServing());
  d.cancel();
  EXPECT_FALSE(d.result.get());
}

TEST_F(ManagerTest, LosingTheSocketStopsWithoutTouchingTheReplacement) {
  daemon::daemonSides sides;
  sides.socketOwnershipInterval = 20ms;
  Running d = run(sides);
  ASSERT_TRUE(waitServing());
  std::filesystem::remove(paths_.SocketPath);
  testsupport::WriteAll(paths_.SocketPath, "replacement");
  testsupport::WriteAll(paths_.PidFilePath, "1");  // rewritten by someone else
  ASSERT_EQ(d.result.wait_for(120s), std::future_status::ready);
  EXPECT_FALSE(d.result.get());
  EXPECT_EQ(testsupport::ReadAll(paths_.SocketPath), "replacement");
  EXPECT_EQ(testsupport::ReadAll(paths_.PidFilePath), "1");
}

TEST_F(ManagerTest, StopRefusesWhatTheSocketDoesNotConfirm) {
  makeRuntimeDir();
  Manager m(paths_, hooks_.env);
  EXPECT_EQ(m.StopDaemon().message().rfind("read pid file: open " + paths_.PidFilePath, 0), 0u);

  testsupport::WriteAll(paths_.PidFilePath, "123\n");
  EXPECT_EQ(m.StopDaemon().message(),
            "parse pid: strconv.Atoi: parsing \"123\\n\": invalid syntax");
  EXPECT_TRUE(std::filesystem::exists(paths_.PidFilePath));

  testsupport::WriteAll(paths_.PidFilePath, std::to_string(::getpid()));
  EXPECT_EQ(m.StopDaemon().message(), "refusing to signal daemon pid " +
                                          std::to_string(::getpid()) +
                                          ": pidfile does not match live VELK daemon socket");
  EXPECT_FALSE(std::filesystem::exists(paths_.PidFilePath));
}

TEST_F(ManagerTest, StopSendsKillToADaemonIgnoringTerm) {
  makeRuntimeDir();
  // The shell says "ready" once its trap is set.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  base::SpawnOptions opts;
  opts.path = "/bin/sh";
  opts.argv = {"sh", "-c", "trap '' TERM; echo ready; exec >&-; while :; do sleep 1; done"};
  opts.stdoutFd = ready[1];
  auto pid = base::Spawn(opts);
  ::close(ready[1]);
  ASSERT_TRUE(pid);
  char said[6] = {};
  EXPECT_EQ(::read(ready[0], said, sizeof said), 6);
  ::close(ready[0]);
  testsupport::WriteAll(paths_.PidFilePath, std::to_string(*pid));
  Manager m(paths_, hooks_.env);
  m.verifyDaemonPID = [](std::string_view, pid_t) { return true; };
  EXPECT_FALSE(m.StopDaemon());
  EXPECT_NE(::kill(*pid, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(paths_.PidFilePath));
}

// Ends the child `pid` if it still runs (a failed check must not leave it behind); a child
// already reaped is left alone, since its pid may belong to another process by now.
void endChild(pid_t pid) {
  if (pid <= 0 || ::waitpid(pid, nullptr, WNOHANG) != 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A child that holds this home's daemon lock, as a running daemon does, and waits.
pid_t forkLockHolder(const std::string& lockPath) {
  int ready[2];
  EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char said = 0;
  EXPECT_EQ(::read(ready[0], &said, 1), 1);
  ::close(ready[0]);
  return child;
}

TEST_F(ManagerTest, StopTellsTheDaemonOfThisHomeByItsLock) {
  makeRuntimeDir();
  const pid_t holder = forkLockHolder(paths_.DaemonLockPath);
  ASSERT_GT(holder, 0);
  std::shared_ptr<void> ender(nullptr, [holder](void*) { endChild(holder); });
  EXPECT_EQ(realDaemonLockHolder(paths_.DaemonLockPath, hooks_.env), std::optional<pid_t>(holder));
  EXPECT_EQ(realDaemonLockHolder(paths_.DaemonLockPath + ".other", hooks_.env), std::nullopt);

  // Not confirmed on the socket (too slow to answer) and not the lock's holder: not ours, the
  // pid file goes and nothing is signalled.
  Manager m(paths_, hooks_.env);
  m.verifyDaemonPID = [](std::string_view, pid_t) { return false; };
  testsupport::WriteAll(paths_.PidFilePath, std::to_string(::getppid()));
  EXPECT_NE(m.StopDaemon().message().find("pidfile does not match"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(paths_.PidFilePath));

  // The holder of this home's lock is stopped although it does not answer, and its pid file
  // goes only once it is gone.
  testsupport::WriteAll(paths_.PidFilePath, std::to_string(holder));
  EXPECT_FALSE(m.StopDaemon());
  EXPECT_NE(::kill(holder, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(paths_.PidFilePath));
}

TEST_F(ManagerTest, StopKeepsThePidFileOfAStoppedDaemonUntilItIsGone) {
  makeRuntimeDir();
  const pid_t holder = forkLockHolder(paths_.DaemonLockPath);
  ASSERT_GT(holder, 0);
  std::shared_ptr<void> ender(nullptr, [holder](void*) { endChild(holder); });
  ASSERT_EQ(::kill(holder, SIGSTOP), 0);
  // The stop must have taken hold before SIGTERM comes: a SIGTERM pending beside a SIGSTOP not
  // yet acted on is taken first and ends the process at once.
  int waited = 0;
  ASSERT_EQ(::waitpid(holder, &waited, WUNTRACED), holder);
  ASSERT_TRUE(WIFSTOPPED(waited));
  testsupport::WriteAll(paths_.PidFilePath, std::to_string(holder));
  Manager m(paths_, hooks_.env);
  m.verifyDaemonPID = [](std::string_view, pid_t) { return false; };
  auto stopped = std::async(std::launch::async, [&m] { return m.StopDaemon(); });
  // SIGTERM waits while the process is stopped; SIGKILL after 5 seconds ends it.
  ASSERT_EQ(stopped.wait_for(2s), std::future_status::timeout);
  EXPECT_TRUE(std::filesystem::exists(paths_.PidFilePath));
  EXPECT_FALSE(stopped.get());
  EXPECT_NE(::kill(holder, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(paths_.PidFilePath));
}

TEST_F(ManagerTest, APortFileWithALiveSocketBehindItIsKept) {
  makeRuntimeDir();
  const std::string portFile = normalizeHTTPPaths(paths_, hooks_.env).HTTPPortFilePath;
  const std::string live = (dir_ / "live.sock").string();
  const std::string dead = (dir_ / "dead.sock").string();
  const int liveFd = bindSocket(live, true);
  const int deadFd = bindSocket(dead, false);
  daemon::daemonSides sides;
  sides.startHTTP = [](const base::Context&, const std::shared_ptr<broker::rpcServer>&,
                       const std::shared_ptr<base::Channel<base::Error>>&, const paths::Paths&) {
    return base::Result<httproutes::httpSideHandle>(base::Fail(httproutes::ErrHTTPSideUnavailable));
  };
  struct Case {
    std::string socket;
    bool kept;
  };
  for (const Case& c : {Case{live, true}, Case{dead, false}}) {
    SCOPED_TRACE(c.socket);
    const std::string content =
        R"({"v4":1,"v6":0,"unix_socket":")" + c.socket + R"(","started_at":"x"})";
    testsupport::WriteAll(portFile, content);
    Running d = run(sides);
    ASSERT_TRUE(waitServing());
    EXPECT_EQ(std::filesystem::exists(portFile), c.kept);
    if (c.kept) {
      EXPECT_EQ(testsupport::ReadAll(portFile), content);
    }
    d.cancel();
    EXPECT_FALSE(d.result.get());
  }
  ::close(liveFd);
  ::close(deadFd);
}

TEST_F(ManagerTest, EnsureRefusesAListenerThatIsNotTheDaemon) {
  makeRuntimeDir();
  // A velk daemon that serves another path: its status names a different socket.
  paths::Paths elsewhere = paths_;
  elsewhere.SocketPath = paths_.SocketPath + ".other";
  auto server = broker::newRPCServer(elsewhere, hooks_.env);
  auto listener = ListenUnix(paths_.SocketPath);
  ASSERT_TRUE(listener);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread serving([&, ctx = ctx] { (void)server->serve(ctx, listener->get()); });

  Manager m(paths_, hooks_.env);
  EXPECT_EQ(m.EnsureDaemon(base::Background()).message(),
            "a process is listening on " + paths_.SocketPath +
                " but did not identify as the velk daemon; refusing to unlink a live socket. "
                "Find the holder with `lsof " +
                paths_.SocketPath + "` and stop it, or point VELK_SOCKET at a different path");
  EXPECT_TRUE(S_ISSOCK(modeOf(paths_.SocketPath)));
  cancel();
  serving.join();
  EXPECT_TRUE(testsupport::WaitSoleOwner(server));  // before the environment is restored
}

TEST_F(ManagerTest, EnsureGivesUpOnAMuteListenerWithinTheStartupLimit) {
  makeRuntimeDir();
  env_.Set("VELK_DAEMON_STARTUP_TIMEOUT", "300ms");
  int fd = bindSocket(paths_.SocketPath, true);
  Manager m(paths_, hooks_.env);
  base::Error err = m.EnsureDaemon(base::Background());
  ::close(fd);
  EXPECT_NE(err.message().find("did not identify as the velk daemon"), std::string::npos)
      << err.message();
}

// A daemon that dies while it is asked drops the connection; the next dial is refused, so a
// new daemon is started instead of the live-listener refusal.
TEST_F(ManagerTest, EnsureAsksAgainWhenTheListenerDiesUnderIt) {
  const base::Environment env = builtVelk();
  makeRuntimeDir();
  const int listener = bindSocket(paths_.SocketPath, true);
  std::thread dying([listener] {
    const int conn = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    ::close(conn);
  });
  Manager m(paths_, env);
  base::Error err = m.EnsureDaemon(base::Background());
  dying.join();
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(m.StopDaemon());
}

TEST_F(ManagerTest, ConcurrentEnsuresStartOneDaemon) {
  const base::Environment env = builtVelk();
  Manager m(paths_, env);
  auto a = std::async(std::launch::async, [&] { return m.EnsureDaemon(base::Background()); });
  auto b = std::async(std::launch::async, [&] { return m.EnsureDaemon(base::Background()); });
  EXPECT_FALSE(a.get());
  EXPECT_FALSE(b.get());
  auto client = Client::Dial(base::Background(), paths_.SocketPath);
  ASSERT_TRUE(client);
  auto status = CallStatus(**client, base::Background());
  EXPECT_FALSE((*client)->Close());
  ASSERT_TRUE(status);
  EXPECT_EQ(testsupport::ReadAll(paths_.PidFilePath), std::to_string(status->PID));
  EXPECT_FALSE(m.StopDaemon());
  EXPECT_FALSE(std::filesystem::exists(paths_.SocketPath));
}

}  // namespace
}  // namespace velk::daemonclient
