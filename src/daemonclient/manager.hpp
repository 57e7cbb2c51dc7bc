// The daemon's lifecycle over the per-user paths: start on demand, explicit start and stop.
// The daemon process itself is `RunDaemon` (daemon_process.hpp).
//
// `EnsureDaemon` checks for a verified daemon on the socket and otherwise clears what a dead
// daemon left (only a socket of this user, and only while holding the daemon's lock), starts
// the executable again as `velk daemon serve` in a new session and waits until it answers and
// identifies itself (ping name "velk", status with the same socket path and a pid). The master
// password and the backup passphrase reach the daemon once, on descriptor 3, never in its
// environment or arguments; a second descriptor reports the daemon's start-up outcome back.
// `StopDaemon` signals only the pid that the live socket confirms.
//
// A `Manager` holds only its paths; two managers over the same paths are interchangeable and
// one may be used from several threads.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "paths/paths.hpp"

namespace velk::daemonclient {

// Another process holds the daemon lock.
inline const base::Error ErrDaemonAlreadyRunning =
    base::Error::Sentinel("velk daemon already running");

inline constexpr base::Duration kDefaultDaemonStartupTimeout = std::chrono::seconds(15);

// The names handed over on descriptor 3, in this order.
inline constexpr std::string_view kDaemonSecretEnvNames[] = {"VELK_MASTER_PASSWORD",
                                                             "VELK_BACKUP_PASSPHRASE"};
// Variables that carry secrets: never in the daemon's environment nor in any child's.
inline constexpr const auto& kDaemonScrubbedEnvNames = paths::kSecretEnvNames;

// True when the process behind the live socket is `pid` and the daemon there reports it
// (within 500 ms, on the clock of `env`).
bool realVerifyDaemonPID(std::string_view socketPath, pid_t pid, const base::Environment& env);

// The process that holds the exclusive lock on `lockPath` (read from /proc/locks through the
// files of `env`), or nothing.
std::optional<pid_t> realDaemonLockHolder(std::string_view lockPath, const base::Environment& env);

class Manager {
 public:
  explicit Manager(paths::Paths paths, const base::Environment& env)
      : verifyDaemonPID([&env](std::string_view socketPath, pid_t pid) {
          return realVerifyDaemonPID(socketPath, pid, env);
        }),
        daemonLockHolder(
            [&env](std::string_view lockPath) { return realDaemonLockHolder(lockPath, env); }),
        paths_(std::move(paths)),
        env_(&env) {}

  // Checks that the pid file names the daemon behind the socket before it is signalled
  // (`realVerifyDaemonPID` in the manager's environment).
  std::function<bool(std::string_view socketPath, pid_t pid)> verifyDaemonPID;
  // The holder of this home's daemon lock: a daemon too slow to answer the check above is
  // still recognised by it (`realDaemonLockHolder` in the manager's environment).
  std::function<std::optional<pid_t>(std::string_view lockPath)> daemonLockHolder;

  const std::string& SocketPath() const { return paths_.SocketPath; }
  const paths::Paths& Paths() const { return paths_; }
  const base::Environment& env() const { return *env_; }

  // Nothing when a verified daemon answers (starting one when nothing listens). Errors:
  // "create runtime dir: ...", the refusal of a live listener that is not the daemon, the
  // refusal of a non-socket or foreign file at the socket path, "remove untrusted socket: ...",
  // "remove untrusted socket sidecar: ...", the vault's "invalid master password" when
  // VELK_MASTER_PASSWORD does not open the vault (no daemon is started with it), the start's
  // errors, the daemon's own start-up error, "timed out waiting for velk daemon", the
  // context's error.
  base::Error EnsureDaemon(const base::Context& ctx);
  // Starts a detached daemon and waits until a verified daemon answers (the new one, or one
  // that already served); the daemon's start-up error when it fails. A VELK_MASTER_PASSWORD
  // that does not open the vault is refused as in `EnsureDaemon`.
  base::Error StartDaemon(const base::Context& ctx);
  // Stops the daemon named by the pid file: SIGTERM, then SIGKILL after 5 seconds. Only a
  // daemon of this home is signalled: the one the live socket confirms, or, when it is too
  // slow to answer, the one that holds this home's daemon lock. The pid file is removed only
  // once that process is gone, or when it names no daemon of this home. Errors: "read pid
  // file: ..." (ErrNotExist when there is none), "parse pid: ...", the refusal of a pid that
  // is no daemon of this home, "signal daemon: ...", "timed out waiting for daemon pid N to
  // exit" (the pid file kept).
  base::Error StopDaemon();
  // Whether an error of `StopDaemon` says only that the daemon's process had already ended.
  static bool StopFoundProcessGone(const base::Error& err);
  // The lock path: the trimmed configured lock path, else the socket path plus ".lock".
  std::string daemonLockPath() const;

 private:
  base::Error waitForDaemon(const base::Context& ctx, int statusFd, base::Time deadline);
  // Clears the socket path and the HTTP side files while holding the daemon lock; nothing
  // when the lock is held (a daemon is on its way up).
  base::Error clearLeftovers();

  paths::Paths paths_;
  const base::Environment* env_;
};

using ManagerPtr = std::shared_ptr<Manager>;

// A manager over freshly resolved paths, or the resolution error unchanged.
base::Result<ManagerPtr> NewManager(const base::Environment& env);

// VELK_DAEMON_STARTUP_TIMEOUT when it parses as a positive duration, else 15 seconds.
base::Duration daemonStartupTimeout(const base::Environment& env);

// True when a connect to `socketPath` succeeds within 500 ms.
bool socketHasListener(std::string_view socketPath);

// Completes the HTTP side paths: home, port file, runtime directory and HTTP socket; in the
// test mode (VELK_TEST exactly "1") next to the daemon socket.
paths::Paths normalizeHTTPPaths(paths::Paths p, const base::Environment& env);

// The HTTP port file and the HTTP unix socket, each once and without blanks.
std::vector<std::string> httpSidecarPaths(const paths::Paths& paths,
                                          const base::Environment& env);

// What the daemon receives of a secret's value: the value cut at its first newline.
std::string_view handedOverValue(std::string_view value);
// The blob handed over on descriptor 3: "NAME=value\n" for each secret name present in `env`
// (each value as `handedOverValue` gives it).
base::SecretString encodeSecretEnvBlob(const std::vector<std::string>& env);
// Lines of NAME=value; empty lines and lines without "=" are skipped, later names win.
std::map<std::string, base::SecretString> parseSecretEnvBlob(std::string_view blob);
// The secrets a daemon run was started with: handed over on a descriptor, else taken from its
// environment before the scrub. Variables are read through `env`, which must outlive it. Safe
// to use from several threads.
class DaemonSecrets {
 public:
  explicit DaemonSecrets(const base::Environment& env) : env_(env) {}
  DaemonSecrets(const DaemonSecrets&) = delete;
  DaemonSecrets& operator=(const DaemonSecrets&) = delete;

  const base::Environment& env() const { return env_; }

  // Reads the blob from the descriptor named by VELK_SECRET_ENV_FD (at most 64 KiB), replacing
  // what was handed over before; every failure is silent.
  void LoadFromFD();
  // Keeps the daemon's own secrets for `Get` and removes every secret-bearing variable from
  // the process environment, so nothing the daemon starts inherits one.
  void ScrubEnvironment();
  // The handed-over value of `name`, else the environment's ("" when unset).
  base::SecretString Get(std::string_view name) const;
  // Replaces the value of `name`: the master password after the daemon itself rotated it.
  void Set(std::string_view name, base::SecretString value);

 private:
  const base::Environment& env_;
  mutable base::SharedMutex mu_;
  std::map<std::string, base::SecretString, std::less<>> values_ GUARDED_BY(mu_);
};

// The executable started as the daemon: this process's own, with symbolic links resolved.
base::Result<std::string> daemonExecutable(const base::Environment& env);

}  // namespace velk::daemonclient
