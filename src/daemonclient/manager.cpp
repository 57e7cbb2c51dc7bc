// The starting and stopping side of the daemon's lifecycle.
#include "daemonclient/manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "daemonclient/client.hpp"
#include "daemonclient/daemon_lock.hpp"
#include "daemonclient/process_stat.hpp"
#include "daemonclient/socket.hpp"
#include "daemonclient/status.hpp"
#include "store/keyring.hpp"
#include "store/store.hpp"

namespace velk::daemonclient {
namespace {

// What a stop says when the daemon's process had already ended.
constexpr std::string_view kProcessGone = "process already finished";

using base::Error;
using std::chrono::milliseconds;

constexpr base::Duration kPollInterval = milliseconds(100);
constexpr base::Duration kProbeInterval = milliseconds(50);
constexpr base::Duration kStopWait = std::chrono::seconds(5);
constexpr int kSecretEnvFD = 3;
constexpr int kStatusFD = 4;

// A test build (its program name ends in ".test") may start a daemon only when asked to.
bool runningTestBinaryWithoutHelper(const base::Environment& env) {
  auto cmdline = env.files.ReadFile("/proc/self/cmdline");
  if (!cmdline) return false;
  std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
  return base::HasSuffix(base::Base(argv0), ".test") &&
         env.processes.Getenv("VELK_TEST_HELPER_DAEMON").value_or("") != "1";
}

bool testMode(const base::Environment& env) {
  return env.processes.Getenv("VELK_TEST").value_or("") == "1";
}

bool isScrubbed(std::string_view entry) {
  return paths::SetsSecretEnv(entry) || base::HasPrefix(entry, "VELK_SECRET_ENV_FD=") ||
         base::HasPrefix(entry, "VELK_DAEMON_STATUS_FD=");
}

// A connected unix stream socket to `path` within `timeout`, or nothing.
Fd connectWithin(std::string_view path, base::Duration timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return Fd();
  std::memcpy(addr.sun_path, path.data(), path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Fd();
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return fd;
  if (errno != EINPROGRESS) return Fd();
  pollfd p{fd.get(), POLLOUT, 0};
  const int ms = static_cast<int>(std::chrono::duration_cast<milliseconds>(timeout).count());
  if (::poll(&p, 1, ms) <= 0) return Fd();
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0) return Fd();
  return fd;
}

enum class verdict { verified, notDaemon, connectionLost };

// A call that failed because the listener went away under it (reset, refused, closed): a
// daemon that is stopping or dying, not a stranger. A peer that hangs up before the call is
// even sent leaves the client shut down, which the call reports as `ErrShutdown` (the client is
// closed here only after the check).
bool connectionLost(const Error& err) {
  if (base::Is(err, ErrUnexpectedEOF) || base::Is(err, ErrShutdown)) return true;
  const auto* info = base::As<base::PathErrorInfo>(err);
  return info != nullptr && (info->errnum == ECONNRESET || info->errnum == ECONNREFUSED ||
                             info->errnum == EPIPE || info->errnum == ECONNABORTED);
}

// Whether the daemon on `client` is the velk daemon serving `socketPath`.
verdict checkDaemon(const base::Context& ctx, Client& client, std::string_view socketPath) {
  auto ping = client.Ping(ctx);
  if (!ping) return connectionLost(ping.error()) ? verdict::connectionLost : verdict::notDaemon;
  if (ping->Name != "velk") return verdict::notDaemon;
  auto status = CallStatus(client, ctx);
  if (!status) {
    return connectionLost(status.error()) ? verdict::connectionLost : verdict::notDaemon;
  }
  return status->SocketPath == socketPath && status->PID > 0 ? verdict::verified
                                                             : verdict::notDaemon;
}

bool verifyDaemon(const base::Context& ctx, Client& client, std::string_view socketPath) {
  return checkDaemon(ctx, client, socketPath) == verdict::verified;
}

// Removes `path` when it is a socket of this user; a missing path is fine. A file of another
// kind or owner is refused, never removed.
Error removeOwnSocket(const std::string& path, std::string_view what,
                      const base::Environment& env) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    Error cause = base::PathError("lstat", path, errno);
    return base::Errorf(cause, "{}: {}", what, cause);
  }
  if (!S_ISSOCK(st.st_mode))
    return base::NewError("refusing to remove non-socket file at {}", path);
  if (st.st_uid != ::geteuid()) {
    return base::NewError("refusing to remove socket at {}: it belongs to uid {}", path, st.st_uid);
  }
  if (Error err = env.files.Remove(path); err && !base::Is(err, base::ErrNotExist)) {
    return base::Errorf(err, "{}: {}", what, err);
  }
  return {};
}

// Removes an HTTP side file of this user; a missing one is fine.
Error removeOwnSidecar(const std::string& path, const base::Environment& env) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    Error cause = base::PathError("lstat", path, errno);
    return base::Errorf(cause, "remove untrusted socket sidecar: {}", cause);
  }
  if (st.st_uid != ::geteuid()) {
    return base::NewError("refusing to remove {}: it belongs to uid {}", path, st.st_uid);
  }
  if (Error err = env.files.Remove(path); err && !base::Is(err, base::ErrNotExist)) {
    return base::Errorf(err, "remove untrusted socket sidecar: {}", err);
  }
  return {};
}

// Opens `path` for appending (0600 when created); -1 when it cannot be opened.
int openLog(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// A connected pair of stream sockets, both close-on-exec. Writes on them never raise SIGPIPE
// (they use MSG_NOSIGNAL), unlike a pipe's.
Error socketPair(Fd& parent, Fd& child) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return base::SyscallError("socketpair", errno);
  }
  parent.reset(fds[0]);
  child.reset(fds[1]);
  return {};
}

// Starts the daemon detached; gives the parent's end of the start-up report.
base::Result<Fd> startDetachedProcess(const base::Environment& env) {
  if (runningTestBinaryWithoutHelper(env)) {
    return base::Fail(
        Error::New("refusing to start test daemon without VELK_TEST_HELPER_DAEMON=1"));
  }
  auto resolved = paths::Resolve(env);
  if (!resolved) return base::Fail(resolved.error());
  if (Error err = env.files.MkdirAll(resolved->RuntimeDir, 0700)) {
    return base::Fail(base::Errorf(err, "create runtime dir: {}", err));
  }
  const std::vector<std::string> environ = env.processes.Environ();
  bool handsOverSecrets = false;
  for (std::string_view name : kDaemonSecretEnvNames) {
    const std::string prefix = std::string(name) + "=";
    for (const std::string& entry : environ) {
      if (!base::HasPrefix(entry, prefix)) continue;
      handsOverSecrets = true;
      if (entry.find('\n') != std::string::npos) {
        return base::Fail(
            base::NewError("{} contains a newline and cannot be handed to the velk daemon", name));
      }
      break;
    }
  }
  auto exe = daemonExecutable(env);
  if (!exe) return base::Fail(base::Errorf(exe.error(), "start daemon: {}", exe.error()));

  base::SpawnOptions opts;
  opts.path = *exe;
  opts.argv = {*exe, "daemon", "serve"};
  for (const std::string& entry : environ) {
    if (!isScrubbed(entry)) opts.env.push_back(entry);
  }
  if (env.processes.Getenv("VELK_TEST_HELPER_DAEMON").value_or("") == "1") {
    opts.env.push_back("VELK_TEST_HELPER_PARENT_PID=" + std::to_string(::getpid()));
  }
  Fd secretsParent, secretsChild;
  if (handsOverSecrets) {
    if (Error err = socketPair(secretsParent, secretsChild)) {
      return base::Fail(base::Errorf(err, "create secret env pipe: {}", err));
    }
    opts.extraFds.emplace_back(kSecretEnvFD, secretsChild.get());
    opts.env.push_back("VELK_SECRET_ENV_FD=" + std::to_string(kSecretEnvFD));
  }
  Fd statusParent, statusChild;
  if (Error err = socketPair(statusParent, statusChild)) {
    return base::Fail(base::Errorf(err, "start daemon: {}", err));
  }
  opts.extraFds.emplace_back(kStatusFD, statusChild.get());
  opts.env.push_back("VELK_DAEMON_STATUS_FD=" + std::to_string(kStatusFD));

  Fd outLog, errLog;
  if (testMode(env)) {
    outLog.reset(openLog(base::JoinPath(resolved->RuntimeDir, "daemon.stdout.log")));
    errLog.reset(openLog(base::JoinPath(resolved->RuntimeDir, "daemon.stderr.log")));
  }
  opts.stdinFd = -1;
  opts.stdoutFd = outLog.get();
  opts.stderrFd = errLog.get();
  opts.newSession = true;
  // The daemon must be no descendant of this process: whoever ends this process's whole
  // process tree (an agent stopping its tool server) must not take the daemon along.
  opts.detached = true;

  auto pid = base::Spawn(opts);
  if (!pid) return base::Fail(base::Errorf(pid.error(), "start daemon: {}", pid.error()));
  secretsChild.reset();
  statusChild.reset();
  if (secretsParent.valid()) {
    const base::SecretString blob = encodeSecretEnvBlob(environ);
    (void)SendAll(secretsParent.get(), blob.view());
    secretsParent.reset();
  }
  // The daemon is not this process's child: it outlives this process in its own session.
  return statusParent;
}

// Reads what the starting daemon reported so far. True once the report is complete (the
// daemon closed its end); `text` then holds its start-up error, empty when it has none.
bool readStartupReport(int fd, std::string& text) {
  char buf[512];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// Whether `pid` still runs (also when it belongs to someone else). A process that has ended
// but waits to be reaped by its parent (a zombie) has ended: a detached daemon's new parent
// may take its time to reap it.
bool processStillRunning(pid_t pid, const base::Environment& env) {
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  return processState(pid, procStatReader(env)) != "Z";
}

// The outcome of waiting for the process: unknown until the wait task reports.
struct waitReport {
  base::Channel<bool> done{1};  // true: reaped as our child; false: not our child
  std::optional<bool> reaped;

  std::optional<bool> poll() {
    if (!reaped) {
      if (auto r = done.TryRecv()) reaped = *r;
    }
    return reaped;
  }
};

bool waitForProcessExit(pid_t pid, waitReport& report, base::Duration limit,
                        const base::Environment& env) {
  const base::Time deadline = env.clock.Now().Add(limit);
  while (env.clock.Now().Before(deadline)) {
    if (auto reaped = report.poll()) {
      if (*reaped || !processStillRunning(pid, env)) return true;
    }
    env.clock.Sleep(kProbeInterval);
  }
  auto reaped = report.poll();
  return reaped && (*reaped || !processStillRunning(pid, env));
}

void removeQuietly(const std::string& path, const base::Environment& env) {
  (void)env.files.Remove(path);
}

// A daemon keeps the master password it was started with for its whole run: started with one
// that does not open the vault, it would answer every call that opens the vault with the
// password error until it is stopped, whatever password later commands carry. Such a start is
// refused with the vault's own error. Without a password, or with a vault that cannot be
// checked (none yet, unreadable), the daemon starts as before and its calls say what is wrong.
Error refuseWrongMasterPassword(const paths::Paths& paths, const base::Environment& env) {
  const base::SecretString given(env.processes.Getenv("VELK_MASTER_PASSWORD").value_or(""));
  const std::string_view handedOver = handedOverValue(given.view());
  if (base::TrimSpaceView(handedOver).empty()) return {};
  const store::Store vault =
      store::Store::NewForPaths(paths, env, std::make_shared<store::unsupportedKeyring>());
  auto opened = vault.OpenWithPassword(base::Context::Background(), handedOver);
  if (!opened && base::Is(opened.error(), store::ErrInvalidMasterPassword)) return opened.error();
  return {};
}

}  // namespace

base::Result<std::string> daemonExecutable(const base::Environment& env) {
  auto exe = env.processes.Executable();
  if (!exe) return exe;
  return env.files.EvalSymlinks(*exe);
}

base::Result<ManagerPtr> NewManager(const base::Environment& env) {
  auto resolved = paths::Resolve(env);
  if (!resolved) return base::Fail(resolved.error());
  return std::make_shared<Manager>(std::move(*resolved), env);
}

base::Duration daemonStartupTimeout(const base::Environment& env) {
  const std::string text =
      base::TrimSpace(env.processes.Getenv("VELK_DAEMON_STARTUP_TIMEOUT").value_or(""));
  if (!text.empty()) {
    if (auto d = base::ParseDuration(text); d && d->count() > 0) return *d;
  }
  return kDefaultDaemonStartupTimeout;
}

bool socketHasListener(std::string_view socketPath) {
  return connectWithin(socketPath, milliseconds(500)).valid();
}

paths::Paths normalizeHTTPPaths(paths::Paths p, const base::Environment& env) {
  const bool socketWasEmpty = base::TrimSpace(p.HTTPUnixSocketPath).empty();
  const bool portWasEmpty = p.HTTPPortFilePath.empty();
  if (p.HomeDir.empty()) {
    if (!p.HTTPPortFilePath.empty()) {
      p.HomeDir = base::Dir(p.HTTPPortFilePath);
    } else if (!p.RuntimeDir.empty()) {
      p.HomeDir = p.RuntimeDir;
    } else {
      const std::string tmp = env.processes.Getenv("TMPDIR").value_or("");
      p.HomeDir = tmp.empty() ? "/tmp" : tmp;
    }
  }
  if (p.HTTPPortFilePath.empty())
    p.HTTPPortFilePath = base::JoinPath(p.HomeDir, "daemon.http.port");
  if (p.RuntimeDir.empty()) p.RuntimeDir = base::JoinPath(p.HomeDir, "runtime");
  if (socketWasEmpty) p.HTTPUnixSocketPath = base::JoinPath(p.RuntimeDir, "daemon.http.sock");
  if (testMode(env)) {
    const std::string socket = base::TrimSpace(env.processes.Getenv("VELK_SOCKET").value_or(""));
    if (!socket.empty() && socket == p.SocketPath) {
      p.HTTPPortFilePath = socket + ".http.port";
      p.HTTPUnixSocketPath = socket + ".http.sock";
    } else if (!p.SocketPath.empty()) {
      if (portWasEmpty) p.HTTPPortFilePath = p.SocketPath + ".http.port";
      if (socketWasEmpty) p.HTTPUnixSocketPath = p.SocketPath + ".http.sock";
    }
  }
  return p;
}

std::vector<std::string> httpSidecarPaths(const paths::Paths& given,
                                          const base::Environment& env) {
  const paths::Paths p = normalizeHTTPPaths(given, env);
  std::vector<std::string> out;
  for (const std::string& path : {p.HTTPPortFilePath, p.HTTPUnixSocketPath}) {
    const std::string trimmed = base::TrimSpace(path);
    if (trimmed.empty() || std::find(out.begin(), out.end(), trimmed) != out.end()) continue;
    out.push_back(trimmed);
  }
  return out;
}

base::Result<base::FileLock> acquireDaemonLock(std::string_view lockPath) {
  auto lock = base::FileLock::Acquire(lockPath, base::LockKind::exclusive, base::Blocking::no);
  if (lock) return lock;
  const auto* info = base::As<base::PathErrorInfo>(lock.error());
  if (info == nullptr || info->op != "flock") {
    return base::Fail(base::Errorf(lock.error(), "open daemon lock: {}", lock.error()));
  }
  if (info->errnum == EWOULDBLOCK) return base::Fail(ErrDaemonAlreadyRunning);
  Error cause = base::ErrnoError(info->errnum);
  return base::Fail(base::Errorf(cause, "lock daemon: {}", cause));
}

std::string Manager::daemonLockPath() const {
  std::string configured = base::TrimSpace(paths_.DaemonLockPath);
  if (!configured.empty()) return configured;
  return paths::DaemonLockPathFor(paths_.SocketPath);
}

Error Manager::EnsureDaemon(const base::Context& ctx) {
  const base::Time deadline = env_->clock.Now().Add(daemonStartupTimeout(*env_));
  if (Error err = env_->files.MkdirAll(paths_.RuntimeDir, 0700)) {
    return base::Errorf(err, "create runtime dir: {}", err);
  }
  // A daemon that dies while it is asked drops the connection: ask again (the next dial
  // finds nothing listening and starts a new one) until the start deadline.
  for (;;) {
    auto [attempt, cancel] = base::WithDeadline(ctx, deadline);
    auto client = Client::Dial(attempt, paths_.SocketPath);
    if (!client) {
      cancel();
      break;
    }
    const verdict found = checkDaemon(attempt, **client, paths_.SocketPath);
    (void)(*client)->Close();  // fails only when already closed
    cancel();
    if (found == verdict::verified) return {};
    if (Error err = ctx.Err()) return err;
    if (found == verdict::connectionLost && env_->clock.Now().Before(deadline)) {
      if (ctx.WaitFor(std::min<base::Duration>(kPollInterval, deadline.Sub(env_->clock.Now())))) {
        return ctx.Err();
      }
      continue;
    }
    return MarkDaemonUnreachable(base::NewError(
        "a process is listening on {} but did not identify as the velk daemon; refusing to "
        "unlink a live socket. Find the holder with `lsof {}` and stop it, or point "
        "VELK_SOCKET at a different path",
        paths_.SocketPath, paths_.SocketPath));
  }
  if (socketHasListener(paths_.SocketPath)) return waitForDaemon(ctx, -1, deadline);
  if (Error err = refuseWrongMasterPassword(paths_, *env_)) return err;
  // From here on every failure means that no daemon could be started to answer.
  if (Error err = clearLeftovers()) return MarkDaemonUnreachable(err);
  auto started = startDetachedProcess(*env_);
  if (!started) return MarkDaemonUnreachable(started.error());
  return waitForDaemon(ctx, started->get(), deadline);
}

Error Manager::clearLeftovers() {
  auto lock = acquireDaemonLock(daemonLockPath());
  if (!lock) {
    // A daemon holds the lock: it is coming up (or serving under another path). Its own
    // start clears the socket path; nothing of it may be touched here.
    if (base::Is(lock.error(), ErrDaemonAlreadyRunning)) return {};
    return lock.error();
  }
  if (socketHasListener(paths_.SocketPath)) return {};
  if (Error err = removeOwnSocket(paths_.SocketPath, "remove untrusted socket", *env_)) return err;
  for (const std::string& sidecar : httpSidecarPaths(paths_, *env_)) {
    if (Error err = removeOwnSidecar(sidecar, *env_)) return err;
  }
  return {};
}

Error Manager::StartDaemon(const base::Context& ctx) {
  const base::Time deadline = env_->clock.Now().Add(daemonStartupTimeout(*env_));
  if (Error err = refuseWrongMasterPassword(paths_, *env_)) return err;
  auto started = startDetachedProcess(*env_);
  if (!started) return started.error();
  return waitForDaemon(ctx, started->get(), deadline);
}

Error Manager::waitForDaemon(const base::Context& ctx, int statusFd, base::Time deadline) {
  std::string report;
  bool reportDone = statusFd < 0;
  while (env_->clock.Now().Before(deadline)) {
    if (Error err = ctx.Err()) return err;
    {
      auto [attempt, cancel] = base::WithDeadline(ctx, deadline);
      if (auto client = Client::Dial(attempt, paths_.SocketPath)) {
        const bool verified = verifyDaemon(attempt, **client, paths_.SocketPath);
        (void)(*client)->Close();  // fails only when already closed
        if (verified) {
          cancel();
          // The daemon started here settles first: it serves, or it sees the one that
          // answered and leaves. Left starting, it would take the socket over once that one
          // stops.
          while (!reportDone && env_->clock.Now().Before(deadline) && !ctx.Err()) {
            reportDone = readStartupReport(statusFd, report);
            pollfd settle{statusFd, POLLIN, 0};
            if (!reportDone) (void)::poll(&settle, 1, 100);
          }
          return {};
        }
      }
      cancel();
    }
    if (!reportDone) {
      reportDone = readStartupReport(statusFd, report);
      const std::string failure = base::TrimSpace(report);
      if (reportDone && !failure.empty()) {
        return MarkDaemonUnreachable(base::NewError("velk daemon failed to start: {}", failure));
      }
    }
    // Sleep until the next poll, the context's end or news from the starting daemon.
    pollfd fds[2] = {{ctx.DoneFd(), POLLIN, 0}, {reportDone ? -1 : statusFd, POLLIN, 0}};
    const auto left = std::min<base::Duration>(kPollInterval, deadline.Sub(env_->clock.Now()));
    const int ms = static_cast<int>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<milliseconds>(left).count()));
    (void)::poll(fds, 2, ms);
  }
  if (Error err = ctx.Err()) return err;
  return MarkDaemonUnreachable(Error::New("timed out waiting for velk daemon"));
}

bool Manager::StopFoundProcessGone(const Error& err) {
  return err.message().find(kProcessGone) != std::string::npos;
}

Error Manager::StopDaemon() {
  auto resolved = paths::Resolve(*env_);
  if (!resolved) return resolved.error();
  const std::string pidFile = resolved->PidFilePath;
  const base::Environment& env = *env_;
  auto content = env.files.ReadFile(pidFile);
  if (!content) return base::Errorf(content.error(), "read pid file: {}", content.error());
  auto parsed = parseDecimalInt(*content);
  if (!parsed) return base::Errorf(parsed.error(), "parse pid: {}", parsed.error());
  const bool validPID = *parsed > 0 && *parsed <= INT32_MAX;
  const auto pid = static_cast<pid_t>(validPID ? *parsed : 0);
  // The pid file goes only while it still names this pid: a daemon started meanwhile keeps
  // its own.
  const auto removePidFile = [&pidFile, &content, &env] {
    if (auto now = env.files.ReadFile(pidFile); now && *now == *content) {
      removeQuietly(pidFile, env);
    }
  };
  if (!base::TrimSpace(resolved->SocketPath).empty() &&
      (!validPID || !verifyDaemonPID(resolved->SocketPath, pid))) {
    // A daemon too busy (or stopped) to answer within the check's time still holds this
    // home's daemon lock: it is ours, and it is stopped like one that answered. Anything
    // else (a process that is gone, or one that is not this home's daemon) loses the pid
    // file and is never signalled.
    const std::string lockPath = Manager(*resolved, *env_).daemonLockPath();
    if (!validPID || daemonLockHolder(lockPath) != std::optional<pid_t>(pid)) {
      removePidFile();
      return base::NewError(
          "refusing to signal daemon pid {}: pidfile does not match live VELK daemon socket",
          *parsed);
    }
  }
  if (!validPID) return base::NewError("find process: invalid pid {}", *parsed);

  auto report = std::make_shared<waitReport>();
  std::thread([pid, report] {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    report->done.TrySend(r == pid);
  }).detach();

  if (::kill(pid, SIGTERM) != 0) {
    if (errno == ESRCH) {
      removePidFile();  // the process is gone
      return Error::New(fmt::format("signal daemon: os: {}", kProcessGone));
    }
    Error cause = base::ErrnoError(errno);
    return base::Errorf(cause, "signal daemon: {}", cause);
  }
  // A stopped process acts on SIGTERM only once continued; SIGKILL ends it either way.
  if (waitForProcessExit(pid, *report, kStopWait, env)) {
    removePidFile();
    return {};
  }
  (void)::kill(pid, SIGKILL);
  if (waitForProcessExit(pid, *report, kStopWait, env)) {
    removePidFile();
    return {};
  }
  // Still there: the pid file keeps naming it, so that a later stop can find it again.
  return base::NewError("timed out waiting for daemon pid {} to exit", *parsed);
}

std::optional<pid_t> realDaemonLockHolder(std::string_view lockPath, const base::Environment& env) {
  struct stat st {};
  if (lockPath.empty() || ::stat(std::string(lockPath).c_str(), &st) != 0) return std::nullopt;
  auto locks = env.files.ReadFile("/proc/locks");
  if (!locks) return std::nullopt;
  // Lines such as "3: FLOCK  ADVISORY  WRITE 4242 fd:01:1234 0 EOF"; waiters carry "->".
  for (const std::string& line : base::Split(*locks, "\n")) {
    const std::vector<std::string> fields = base::Fields(line);
    if (fields.size() < 6 || fields[1] != "FLOCK" || fields[3] != "WRITE") continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(fields[5].c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (inode != st.st_ino || major != ::major(st.st_dev) || minor != ::minor(st.st_dev)) continue;
    auto holder = parseDecimalInt(fields[4]);
    if (holder && *holder > 0 && *holder <= INT32_MAX) return static_cast<pid_t>(*holder);
  }
  return std::nullopt;
}

bool realVerifyDaemonPID(std::string_view socketPath, pid_t pid, const base::Environment& env) {
  if (base::TrimSpace(socketPath).empty() || pid <= 0) return false;
  const base::Time deadline = env.clock.Now().Add(milliseconds(500));
  Fd probe = connectWithin(socketPath, milliseconds(500));
  if (!probe.valid()) return false;
  auto cred = peerUcred(probe.get());
  probe.reset();
  if (!cred || cred->pid != pid) return false;
  auto [ctx, cancel] = base::WithDeadline(base::Background(), deadline);
  auto client = Client::Dial(ctx, socketPath);
  if (!client) return false;
  auto status = CallStatus(**client, ctx);
  (void)(*client)->Close();  // fails only when already closed
  cancel();
  return status && status->PID == pid && status->SocketPath == socketPath;
}

}  // namespace velk::daemonclient
