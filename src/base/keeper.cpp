#include "base/keeper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.hpp"
#include "base/thread_annotations.hpp"

namespace velk::base {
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

// The terminal's and the operator's signals, ignored (which an exec keeps).
void ignoreSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN,
                  SIGTTOU, SIGWINCH}) {
    ::sigaction(sig, &ignore, nullptr);
  }
}

// The modes that this program runs as a fresh image (`RunIfAsked`), set while it has one thread.
constexpr int kMaxModes = 4;
const char* g_modes[kMaxModes] = {};

bool runsMode(const char* mode) {
  if (mode == nullptr) return false;
  for (const char* m : g_modes) {
    if (m != nullptr && std::strcmp(m, mode) == 0) return true;
  }
  return false;
}

// The keeper itself, in the forked child or in a fresh image: async-signal-safe calls only, no
// allocation.
[[noreturn]] void keeperMain(int in, const Keeper::Actions& actions) {
  ignoreSignals();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (in != kKeeperFd) {
    if (::dup2(in, kKeeperFd) < 0) ::_exit(1);
  }
  closeFrom(kKeeperFd + 1);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) {
    if (null >= 0) {
      ::dup2(null, fd);
    } else {
      ::close(fd);
    }
  }
  if (null > kKeeperFd) ::close(null);
  (void)::chdir("/");
  (void)::prctl(PR_SET_NAME, actions.name, 0, 0, 0);
  // As unreadable to the user's other processes as the process it keeps (a fresh image starts
  // readable).
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  for (;;) {
    std::int32_t value = 0;
    const ssize_t n = ::recv(kKeeperFd, &value, sizeof value, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof value)) break;  // the owner is gone
    if (actions.onRecord != nullptr) actions.onRecord(actions.state, value);
  }
  if (actions.atEnd != nullptr) actions.atEnd(actions.state);
  ::_exit(0);
}

// In the forked child: executes a fresh image of this program as the keeper of `mode`, with the
// socket `in` as descriptor 3, the null device as the standard streams and no environment, so
// that nothing of this process's memory goes along. Returns only when that fails.
void reexec(int in, const Keeper::Actions& actions) {
  ignoreSignals();
  if (in != kKeeperFd) {
    if (::dup2(in, kKeeperFd) < 0) return;  // the copy of `in` left behind is closed on exec
  } else if (::fcntl(kKeeperFd, F_SETFD, 0) != 0) {
    return;
  }
  char* const argv[] = {const_cast<char*>(actions.name), const_cast<char*>(actions.mode), nullptr};
  char* const envp[] = {nullptr};
  ::execve("/proc/self/exe", argv, envp);
}

}  // namespace

void Keeper::RunIfAsked(int argc, char** argv, const Actions& actions) {
  if (actions.mode == nullptr) return;
  if (argc == 2 && std::strcmp(argv[1], actions.mode) == 0) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(kKeeperFd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_SEQPACKET) {
      keeperMain(kKeeperFd, actions);
    }
  }
  for (const char*& slot : g_modes) {
    if (slot == nullptr || std::strcmp(slot, actions.mode) == 0) {
      slot = actions.mode;
      return;
    }
  }
}

Result<std::unique_ptr<Keeper>> Keeper::Start(const Actions& actions) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return Fail(SyscallError("socketpair", errno));
  }
  UniqueFd ownerEnd(fds[0]), keeperEnd(fds[1]);
  const bool fresh = runsMode(actions.mode);
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(SyscallError("fork", errno));
  if (pid == 0) {
    ::close(ownerEnd.get());
    if (fresh) reexec(keeperEnd.get(), actions);
    keeperMain(keeperEnd.get(), actions);
  }
  keeperEnd.reset();
  return std::unique_ptr<Keeper>(new Keeper(std::move(ownerEnd), pid));
}

Keeper::~Keeper() {
  Close();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

void Keeper::Close() {
  MutexLock lock(mu_);
  out_.reset();
}

UniqueFd Keeper::Announcer() {
  MutexLock lock(mu_);
  if (!out_.valid()) return UniqueFd();
  return UniqueFd(::fcntl(out_.get(), F_DUPFD_CLOEXEC, 0));
}

void Keeper::Send(std::int32_t record) {
  MutexLock lock(mu_);
  if (!out_.valid()) return;
  while (::send(out_.get(), &record, sizeof record, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

}  // namespace velk::base
