#include "broker/job_keeper.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/fs.hpp"

namespace velk::runtime {
namespace {

constexpr int kKeeperFd = 3;

// Closes every descriptor from `from` on (close_range, or one by one on an older kernel).
void closeFrom(int from) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(from), ~0U, 0U) == 0) return;
#endif
  rlimit rl{};
  int limit = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    limit = static_cast<int>(rl.rlim_cur < (1U << 20) ? rl.rlim_cur : (1U << 20));
  }
  for (int fd = from; fd < limit; ++fd) ::close(fd);
}

// The keeper itself, in the forked child: async-signal-safe calls only, no allocation.
[[noreturn]] void keeperMain(int in) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN,
                  SIGTTOU}) {
    ::sigaction(sig, &ignore, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (in != kKeeperFd) {
    if (::dup2(in, kKeeperFd) < 0) ::_exit(1);
  }
  closeFrom(kKeeperFd + 1);
  (void)::chdir("/");
  (void)::prctl(PR_SET_NAME, "velk-jobkeeper", 0, 0, 0);

  pid_t groups[jobGroupKeeper::kCapacity] = {};
  for (;;) {
    std::int32_t value = 0;
    const ssize_t n = ::recv(kKeeperFd, &value, sizeof value, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof value)) break;  // the daemon is gone
    if (value > 0) {
      for (pid_t& slot : groups) {
        if (slot == 0) {
          slot = value;
          break;
        }
      }
    } else if (value < 0) {
      for (pid_t& slot : groups) {
        if (slot == -value) {
          slot = 0;
          break;
        }
      }
    }
  }
  for (pid_t group : groups) {
    if (group > 0) ::kill(-group, SIGKILL);
  }
  ::_exit(0);
}

}  // namespace

base::Result<std::unique_ptr<jobGroupKeeper>> jobGroupKeeper::Start() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return base::Fail(base::SyscallError("socketpair", errno));
  }
  Fd daemonEnd(fds[0]), keeperEnd(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return base::Fail(base::SyscallError("fork", errno));
  if (pid == 0) {
    ::close(daemonEnd.get());
    keeperMain(keeperEnd.get());
  }
  keeperEnd.reset();
  return std::unique_ptr<jobGroupKeeper>(new jobGroupKeeper(std::move(daemonEnd), pid));
}

jobGroupKeeper::~jobGroupKeeper() {
  {
    std::lock_guard lock(mu_);
    out_.reset();
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

void jobGroupKeeper::send(pid_t value) {
  const auto record = static_cast<std::int32_t>(value);
  std::lock_guard lock(mu_);
  if (!out_.valid()) return;
  while (::send(out_.get(), &record, sizeof record, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

void jobGroupKeeper::watch(pid_t group) {
  if (group > 0) send(group);
}

void jobGroupKeeper::forget(pid_t group) {
  if (group > 0) send(-group);
}

}  // namespace velk::runtime
