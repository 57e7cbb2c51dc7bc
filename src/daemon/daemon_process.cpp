// The daemon process: `RunDaemon`.
#include "daemon/daemon_process.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "broker/backup_methods.hpp"
#include "broker/daemon_state.hpp"
#include "broker/jobs.hpp"
#include "broker/lineage.hpp"
#include "broker/rpc_server.hpp"
#include "daemonclient/daemon_audit_key.hpp"
#include "daemonclient/daemon_lock.hpp"
#include "daemonclient/manager.hpp"
#include "httproutes/http_side.hpp"

namespace velk::daemon {
namespace {

using base::Error;

constexpr base::Duration kSingletonLockWait = std::chrono::seconds(3);
constexpr base::Duration kSingletonLockRetry = std::chrono::milliseconds(25);

// Ends the daemon when its socket was replaced or removed (never leaves the process).
inline const Error errSocketLost = Error::Sentinel("daemon socket lost");

// The descriptor on which the starter waits for the outcome of the start: the daemon writes
// its start-up error there, or just closes it once it serves. Absent when started by hand.
class startupReport {
 public:
  explicit startupReport(const base::Environment& env) {
    const std::string text =
        base::TrimSpace(env.processes.Getenv("VELK_DAEMON_STATUS_FD").value_or(""));
    if (text.empty()) return;
    ::unsetenv("VELK_DAEMON_STATUS_FD");
    auto fd = daemonclient::parseDecimalInt(text);
    if (!fd || *fd < 0 || *fd > INT32_MAX) return;
    const int descriptor = static_cast<int>(*fd);
    if (::fcntl(descriptor, F_SETFD, FD_CLOEXEC) != 0) return;
    fd_.reset(descriptor);
  }
  // Reports `err` (when there is one) and closes the descriptor.
  Error finish(Error err) {
    if (fd_.valid() && err) (void)daemonclient::SendAll(fd_.get(), err.message() + "\n");
    fd_.reset();
    return err;
  }

 private:
  daemonclient::Fd fd_;
};

// Runs the registered clean-ups in reverse order on every way out.
class cleanups {
 public:
  ~cleanups() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

base::Result<std::string> statSocketIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

Error removeStaleSocket(const std::string& path, const base::Environment& env) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    Error cause = base::PathError("stat", path, errno);
    return base::Errorf(cause, "stat socket path: {}", cause);
  }
  if (!S_ISSOCK(st.st_mode))
    return base::NewError("refusing to remove non-socket file at {}", path);
  if (daemonclient::socketHasListener(path)) {
    return base::NewError("refusing to remove socket at {}: a process is still listening on it",
                          path);
  }
  if (Error err = env.files.Remove(path); err && !base::Is(err, base::ErrNotExist)) {
    return base::Errorf(err, "remove stale socket: {}", err);
  }
  return {};
}

// Removes a port file that no live daemon owns: the lock is ours, so a port file left here
// belongs to a daemon that died without closing (a crash, a kill -9), unless its HTTP socket
// still answers. Only a regular file of this user is removed; anything else is left for the
// exclusive creation to refuse.
void removeDeadPortFile(const std::string& path, const base::Environment& env) {
  auto info = env.files.Lstat(path);
  if (!info || !info->isRegular || info->uid != ::geteuid()) return;
  if (auto content = env.files.ReadFile(path)) {
    if (auto parsed = base::Parse(*content); parsed && parsed->is_object()) {
      const base::Json* sock = base::Member(*parsed, "unix_socket");
      if (sock != nullptr && sock->is_string() && !sock->get<std::string>().empty() &&
          daemonclient::socketHasListener(sock->get<std::string>())) {
        return;
      }
    }
  }
  (void)env.files.Remove(path);
}

bool daemonOwnsPidFile(const std::string& path, const base::Environment& env) {
  auto content = env.files.ReadFile(path);
  if (!content) return false;
  auto pid = daemonclient::parseDecimalInt(base::TrimSpace(*content));
  return pid && *pid == ::getpid();
}

// The lock, or nothing when another daemon serves; waits up to 3 seconds for a holder that
// does not listen.
base::Result<std::optional<base::FileLock>> acquireSingletonLock(const base::Context& ctx,
                                                                 const std::string& lockPath,
                                                                 const std::string& socketPath,
                                                                 const base::Environment& env) {
  const base::Time deadline = env.clock.Now().Add(kSingletonLockWait);
  for (;;) {
    auto lock = daemonclient::acquireDaemonLock(lockPath);
    if (lock) return std::optional<base::FileLock>(std::move(*lock));
    if (!base::Is(lock.error(), daemonclient::ErrDaemonAlreadyRunning))
      return base::Fail(lock.error());
    if (daemonclient::socketHasListener(socketPath)) return std::optional<base::FileLock>();
    if (!env.clock.Now().Before(deadline)) {
      return base::Fail(base::NewError(
          "another process holds the velk daemon lock at {} but nothing is listening on {}",
          lockPath, socketPath));
    }
    if (ctx.WaitFor(kSingletonLockRetry)) return base::Fail(ctx.Err());
  }
}

// Signals `events` once when the socket's identity changes or it vanishes.
void watchSocketOwnership(const base::Context& ctx, const std::string& path,
                          const std::string& identity, base::Duration interval,
                          base::Channel<Error>& events) {
  while (!ctx.WaitFor(interval)) {
    auto current = statSocketIdentity(path);
    if (!current || *current != identity) {
      events.TrySend(errSocketLost);
      return;
    }
  }
}

}  // namespace

Error RunDaemon(const daemonclient::Manager& manager, const base::Context& ctx,
                const daemonSides& sides) {
  const paths::Paths& daemonPaths = manager.Paths();
  const base::Environment& env = manager.env();
  // Every thread would otherwise grow an allocator arena of its own that is rarely given back:
  // two arenas keep a long-running daemon's memory flat at no measurable cost here.
  (void)::mallopt(M_ARENA_MAX, 2);
  // Large blocks (a long request, a big reply) are mapped and unmapped on their own, so a burst
  // of them is given back at once; a fixed threshold also stops it from rising after each.
  (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  auto secrets = std::make_shared<daemonclient::DaemonSecrets>(env);
  secrets->LoadFromFD();
  secrets->ScrubEnvironment();
  startupReport report(env);

  if (Error err = env.files.MkdirAll(daemonPaths.RuntimeDir, 0700)) {
    return report.finish(base::Errorf(err, "create runtime dir: {}", err));
  }
  auto lock = acquireSingletonLock(ctx, manager.daemonLockPath(), daemonPaths.SocketPath, env);
  if (!lock) return report.finish(lock.error());
  if (!*lock) return report.finish({});  // another daemon serves
  cleanups onExit;
  onExit.add(
      [held = std::make_shared<base::FileLock>(std::move(**lock))] { (void)held->Release(); });

  const std::string socketPath = daemonPaths.SocketPath;
  if (Error err = removeStaleSocket(socketPath, env)) return report.finish(err);
  removeDeadPortFile(daemonclient::normalizeHTTPPaths(daemonPaths, env).HTTPPortFilePath, env);
  auto listener = daemonclient::ListenUnix(socketPath);
  if (!listener) {
    return report.finish(base::Errorf(listener.error(), "listen on socket: {}", listener.error()));
  }
  auto identity = statSocketIdentity(socketPath);
  auto listening = std::make_shared<daemonclient::Fd>(std::move(*listener));
  onExit.add([listening, socketPath, identity, &env] {
    listening->reset();
    if (identity) {
      auto current = statSocketIdentity(socketPath);
      if (!current || *current != *identity) return;  // missing or replaced: not ours
    }
    (void)env.files.Remove(socketPath);
  });
  if (::chmod(socketPath.c_str(), 0600) != 0) {
    Error cause = base::PathError("chmod", socketPath, errno);
    return report.finish(base::Errorf(cause, "chmod socket: {}", cause));
  }
  const std::string pidFile = daemonPaths.PidFilePath;
  onExit.add([pidFile, &env] {
    if (daemonOwnsPidFile(pidFile, env)) (void)env.files.Remove(pidFile);
  });
  // Written whole or not at all: a start that fails here (a full disk) leaves no empty or cut
  // pid file behind for a stop to trip over.
  if (Error err = env.files.WriteFile(pidFile, std::to_string(::getpid()), 0600)) {
    return report.finish(base::Errorf(err, "write pid file: {}", err));
  }

  std::shared_ptr<broker::rpcServer> server = broker::newRPCServer(daemonPaths, env);
  server->secrets = secrets;
  if (Error err = server->registerService()) return report.finish(err);
  daemonclient::keyDaemonAuditLog(ctx, daemonPaths, server->audit.get(), secrets);
  auto state = std::make_shared<broker::daemonState>(
      server->sessions, server->events,
      std::make_shared<broker::jobStore>(broker::JobsDirFor(daemonPaths), env));
  server->daemon = state;

  // Errors of the accept loop and the HTTP side, the lost socket and the context's end.
  auto events = std::make_shared<base::Channel<Error>>(4);
  auto [serveCtx, stopServing] = base::WithCancel(ctx);
  onExit.add([stopServing = stopServing] { stopServing(); });

  auto http = sides.startHTTP(serveCtx, server, events, daemonPaths);
  if (http) {
    state->setHTTP({http->host, http->port, ""});
    onExit.add([close = http->close] {
      if (close) close();
    });
  } else if (base::Is(http.error(), httproutes::ErrHTTPSideUnavailable)) {
    // Without its HTTP side the daemon still serves its socket, and says why in its status.
    state->setHTTP({"", 0, http.error().message()});
  } else {
    return report.finish(http.error());
  }

  // The scheduled backups run whether or not the HTTP side started. In the test mode an
  // interval in VELK_TEST_BACKUP_TICK spares end-to-end tests the minute's wait.
  base::Duration backupTick = broker::kBackupSchedulerTick;
  if (env.processes.Getenv("VELK_TEST").value_or("") == "1") {
    auto tick = base::ParseDuration(env.processes.Getenv("VELK_TEST_BACKUP_TICK").value_or(""));
    if (tick && *tick > base::Duration(0)) backupTick = *tick;
  }
  auto scheduler = std::make_shared<std::thread>(
      [serveCtx = serveCtx, broker = server->broker(0), backupTick] {
        broker::brokerRPC inProcess = broker;
        inProcess.inProcess = true;
        broker::runScheduledBackups(serveCtx, inProcess, store::NewDefaultKeyring(), backupTick);
      });
  onExit.add([scheduler, stopServing = stopServing] {
    stopServing();
    if (scheduler->joinable()) scheduler->join();
  });

  auto acceptLoop = std::make_shared<std::thread>([server, serveCtx = serveCtx, listening, events] {
    Error err = server->serve(serveCtx, listening->get());
    events->TrySend(err ? err : serveCtx.Err());
  });
  onExit.add([acceptLoop, stopServing = stopServing] {
    stopServing();
    if (acceptLoop->joinable()) acceptLoop->join();
  });

  if (identity) {
    auto watcher = std::make_shared<std::thread>(
        [serveCtx = serveCtx, socketPath, id = *identity, interval = sides.socketOwnershipInterval,
         events] { watchSocketOwnership(serveCtx, socketPath, id, interval, *events); });
    onExit.add([watcher, stopServing = stopServing] {
      stopServing();
      if (watcher->joinable()) watcher->join();
    });
  }
  auto unregister = ctx.AfterFunc([events, ctx] { events->TrySend(ctx.Err()); });
  onExit.add([unregister] { unregister(); });
  (void)report.finish({});  // tells the starter it is up; gives back the success it was given

  Error ended = events->Recv().value_or(Error());
  if (base::Is(ended, errSocketLost) || ctx.Done()) {
    server->stop();
    state->jobs()->stop();  // running jobs are cancelled and end with their final receipts
    return {};
  }
  return ended;
}

}  // namespace velk::daemon
