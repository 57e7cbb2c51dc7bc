#include "base/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <tuple>
#include <unordered_set>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "base/fs.hpp"
#include "base/quote.hpp"
#include "base/variable_steps.hpp"

extern char** environ;

namespace velk::base {

namespace {

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// The names of the classic signals as messages print them, by number.
constexpr const char* kSignalNames[] = {
    nullptr,
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

std::string signalName(int sig) {
  if (sig > 0 && sig < static_cast<int>(std::size(kSignalNames))) return kSignalNames[sig];
  return "signal " + std::to_string(sig);
}

Error execError(std::string_view name, const Error& cause) {
  return Errorf(cause, "exec: {}: {}", Quote(name), cause);
}

// Success when `file` is a non-directory this process may execute.
Error findExecutable(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return PathError("stat", file, errno);
  if (S_ISDIR(st.st_mode)) return ErrnoError(EISDIR);
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return {};
  if (errno != ENOSYS && errno != EPERM) return ErrnoError(errno);
  if ((st.st_mode & 0111) != 0) return {};
  return ErrPermission;
}

// What the child reports through the error pipe before it exits with 127. The intermediate of
// a detached start reports the started program as kStageStarted with its pid in `errnum`.
struct ChildFailure {
  int stage;  // kStageChdir, kStageCtty, kStageExec, kStageSetup, kStageStarted
  int errnum;
};
constexpr int kStageSetup = 0, kStageChdir = 1, kStageCtty = 2, kStageExec = 3, kStageStarted = 4;

// Writes one record to the error pipe.
void sendRecord(int pipeFd, const ChildFailure& f) {
  while (::write(pipeFd, &f, sizeof f) < 0 && errno == EINTR) {
  }
}

// Reads one record from the error pipe until its end; gives the number of bytes read.
size_t readRecord(int pipeFd, ChildFailure& f) {
  size_t got = 0;
  while (got < sizeof f) {
    ssize_t n = ::read(pipeFd, reinterpret_cast<char*>(&f) + got, sizeof f - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

[[noreturn]] void childFail(int pipeFd, int stage) {
  sendRecord(pipeFd, ChildFailure{stage, errno});
  ::_exit(127);
}

// Sends one record to a keeper's socket; a keeper gone leaves nothing to tell.
void announce(int fd, std::int32_t record) {
  if (fd < 0) return;
  while (::send(fd, &record, sizeof record, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// Marks every descriptor from `from` up to `to` (inclusive) close-on-exec.
void cloexecRange(unsigned from, unsigned to) {
  if (from > to) return;
  if (::syscall(SYS_close_range, from, to, CLOSE_RANGE_CLOEXEC) == 0) return;
  struct rlimit rl {};
  unsigned limit = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    limit = static_cast<unsigned>(std::min<rlim_t>(rl.rlim_cur, 1U << 20));
  }
  for (unsigned fd = from; fd <= to && fd < limit; ++fd)
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// Runs in the child between fork and exec: async-signal-safe calls only, no allocation.
[[noreturn]] void childMain(const SpawnOptions& opts, const std::vector<std::pair<int, int>>& fds,
                            int maxChildFd, int errPipe, const char* path, char* const* argv,
                            char* const* envp, const sigset_t& emptyMask, pid_t starter) {
  if (opts.parentDeathSignal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, opts.parentDeathSignal) < 0) childFail(errPipe, kStageSetup);
    // The starter may have died before the signal was asked for.
    if (::getppid() != starter) childFail(errPipe, kStageSetup);
  }
  if (opts.newSession) {
    if (::setsid() < 0) childFail(errPipe, kStageSetup);
  } else if (opts.newProcessGroup) {
    if (::setpgid(0, 0) < 0) childFail(errPipe, kStageSetup);
  }

  // Move every source descriptor and the error pipe above all target numbers first, so that
  // placing one never clobbers another.
  int high = maxChildFd + 1;
  int pipeFd = ::fcntl(errPipe, F_DUPFD_CLOEXEC, high);
  if (pipeFd < 0) childFail(errPipe, kStageSetup);
  int announceFd = -1;
  if (opts.announceFd >= 0) {
    announceFd = ::fcntl(opts.announceFd, F_DUPFD_CLOEXEC, high);
    if (announceFd < 0) childFail(pipeFd, kStageSetup);
  }
  int moved[512];
  const size_t n = fds.size();
  for (size_t i = 0; i < n; ++i) {
    moved[i] = ::fcntl(fds[i].second, F_DUPFD_CLOEXEC, high);
    if (moved[i] < 0) childFail(pipeFd, kStageSetup);
  }
  for (size_t i = 0; i < n; ++i) {
    if (::dup2(moved[i], fds[i].first) < 0) childFail(pipeFd, kStageSetup);
  }
  // Every other descriptor goes away at exec.
  int next = 0;
  for (int fd = 0; fd <= maxChildFd; ++fd) {
    bool wanted = false;
    for (size_t i = 0; i < n; ++i) wanted = wanted || fds[i].first == fd;
    if (wanted) {
      if (next < fd) cloexecRange(static_cast<unsigned>(next), static_cast<unsigned>(fd - 1));
      next = fd + 1;
    }
  }
  cloexecRange(static_cast<unsigned>(next), ~0U);

  if (!opts.dir.empty() && ::chdir(opts.dir.c_str()) < 0) childFail(pipeFd, kStageChdir);
  if (opts.newSession && opts.ctty >= 0 && ::ioctl(opts.ctty, TIOCSCTTY, 0) < 0) {
    childFail(pipeFd, kStageCtty);
  }
  if (opts.newSession && !opts.cttyPath.empty()) {
    const int tty = ::open(opts.cttyPath.c_str(), O_RDWR);
    if (tty < 0) childFail(pipeFd, kStageCtty);
    ::close(tty);
  }

  // Handlers of this process must not run here; exec would reset them anyway. SIGPIPE goes
  // back to its default even when this process ignores it.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    bool caught = (old.sa_flags & SA_SIGINFO) != 0 ||
                  (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
    if (caught || sig == SIGPIPE) ::sigaction(sig, &dfl, nullptr);
  }
  ::sigprocmask(SIG_SETMASK, &emptyMask, nullptr);

  const std::int32_t self = static_cast<std::int32_t>(::getpid());
  announce(announceFd, self);
  ::execve(path, argv, envp);
  const int execErr = errno;
  announce(announceFd, -self);
  errno = execErr;
  childFail(pipeFd, kStageExec);
}

// What the child needs to reach `childMain`.
struct childStart {
  const SpawnOptions* opts;
  const std::vector<std::pair<int, int>>* fds;
  int maxChildFd, errRead, errWrite;
  char* const* argv;
  char* const* envp;
  const sigset_t* emptyMask;
  pid_t starter;
  char* programStack;  // detached: the top of the program's stack
};

int childEntry(void* arg) {
  const childStart& c = *static_cast<const childStart*>(arg);
  ::close(c.errRead);
  childMain(*c.opts, *c.fds, c.maxChildFd, c.errWrite, c.opts->path.c_str(), c.argv, c.envp,
            *c.emptyMask, c.starter);
}

// The intermediate of a detached start: it starts the program as its own child through a pipe
// of its own, waits until the program runs or failed, passes the outcome on (the pid, or the
// failure after reaping the failed child) and exits, leaving a running program to init.
int detachedEntry(void* arg) {
  const childStart& c = *static_cast<const childStart*>(arg);
  ::close(c.errRead);
  int inner[2];
  if (::pipe2(inner, O_CLOEXEC) < 0) childFail(c.errWrite, kStageSetup);
  childStart program = c;
  program.errRead = inner[0];
  program.errWrite = inner[1];
  program.starter = ::getpid();
  const pid_t pid = ::clone(childEntry, c.programStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &program);
  if (pid < 0) childFail(c.errWrite, kStageSetup);
  ::close(inner[1]);
  ChildFailure f{};
  const size_t got = readRecord(inner[0], f);
  if (got == 0) {
    sendRecord(c.errWrite, ChildFailure{kStageStarted, static_cast<int>(pid)});
    ::_exit(0);
  }
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (got < sizeof f) f = ChildFailure{kStageSetup, EPIPE};
  sendRecord(c.errWrite, f);
  ::_exit(127);
}

// Starts the child on a stack of its own in this process's memory, the calling thread waiting
// until the child has run the program or failed: nothing of a large process is copied, and no
// page written afterwards faults for a copy. Every signal must be blocked: no handler of this
// process may run in the child before `childMain` resets them. The child writes nothing but
// its own stack.
pid_t startChild(childStart& c) {
  constexpr size_t kChildStack = size_t{256} << 10;
  // A detached start runs the intermediate on the upper half and the program on the lower.
  const size_t stackSize = c.opts->detached ? 2 * kChildStack : kChildStack;
  void* stack = ::mmap(nullptr, stackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  c.programStack = static_cast<char*>(stack) + kChildStack;
#if defined(__SANITIZE_ADDRESS__)
  // The child's frames mark parts of its stack as guard zones in the memory map it shares with
  // us, and exec leaves those marks behind; a later child given the same pages would trip over
  // them. The stack starts clean.
  __asan_unpoison_memory_region(stack, stackSize);
#endif
#if defined(__SANITIZE_THREAD__)
  // The child's code is instrumented too, and in this process's memory it would record its
  // steps in the calling thread's race-detection state (held locks, call stack), after which
  // the checker reports races that are none. Under the checker the child gets a copy of the
  // memory instead; it writes nothing this process reads either way.
  constexpr int kShareMemory = 0;
#else
  constexpr int kShareMemory = CLONE_VM;
#endif
  const pid_t pid =
      ::clone(c.opts->detached ? detachedEntry : childEntry, static_cast<char*>(stack) + stackSize,
              kShareMemory | CLONE_VFORK | SIGCHLD, &c);
  const int err = errno;
  ::munmap(stack, stackSize);
  errno = err;
  return pid;
}

// Blocks SIGPIPE on this thread while writing to a pipe, and swallows the SIGPIPE our own
// write raised, so that a child closing its input cannot kill this process.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeGuard() {
    if (sawEpipe && !wasPending_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      struct timespec zero {};
      while (::sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  bool sawEpipe = false;

 private:
  sigset_t old_;
  bool wasPending_ = false;
};

}  // namespace

Result<std::string> LookPathIn(std::string_view name, std::string_view searchPath) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (Error err = findExecutable(file)) return Fail(execError(name, err));
    return file;
  }
  std::string_view rest = searchPath;
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Empty and relative entries would run whatever the current directory holds.
    if (IsAbs(dir)) {
      std::string candidate = JoinPath(dir, file);
      if (!findExecutable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return Fail(execError(name, ErrNotFound));
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

namespace {

template <typename S>
std::vector<S> dedupEnv(const std::vector<S>& env) {
  std::vector<S> out;
  std::unordered_set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    const std::string_view kv(*it);
    if (kv.empty() || kv.find('\0') != std::string_view::npos) continue;
    size_t i = kv.find('=');
    if (i == 0) {
      // A leading "=" belongs to the key ("=C:=..." on other systems).
      size_t j = kv.find('=', 1);
      i = j == std::string_view::npos ? 0 : j;
    }
    if (i == std::string_view::npos) {
      out.push_back(*it);
      continue;
    }
    if (!seen.insert(kv.substr(0, i)).second) continue;
    out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) { return dedupEnv(env); }
std::vector<SecretString> DedupEnv(const std::vector<SecretString>& env) { return dedupEnv(env); }

Result<pid_t> Spawn(const SpawnOptions& opts) {
  for (const SecretString& kv : opts.env) {
    if (kv.find('\0') != SecretString::npos) {
      return Fail(Error::New("exec: environment variable contains NUL"));
    }
  }
  std::vector<std::string> argvStrings = opts.argv.empty() ? std::vector{opts.path} : opts.argv;
  if (opts.path.find('\0') != std::string::npos || opts.dir.find('\0') != std::string::npos ||
      std::any_of(argvStrings.begin(), argvStrings.end(),
                  [](const std::string& a) { return a.find('\0') != std::string::npos; })) {
    return Fail(PathError("fork/exec", opts.path, EINVAL));
  }
  if (opts.detached && opts.parentDeathSignal != 0) {
    return Fail(Error::New("exec: a detached child has no parent death signal"));
  }
  std::vector<SecretString> envStrings = DedupEnv(opts.env);
  std::vector<char*> argv, envp;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  UniqueFd devNullFd;
  if (opts.stdinFd < 0 || opts.stdoutFd < 0 || opts.stderrFd < 0) {
    devNullFd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNullFd.valid()) return Fail(PathError("open", "/dev/null", errno));
  }
  const int devNull = devNullFd.get();
  std::vector<std::pair<int, int>> fds = {
      {0, opts.stdinFd >= 0 ? opts.stdinFd : devNull},
      {1, opts.stdoutFd >= 0 ? opts.stdoutFd : devNull},
      {2, opts.stderrFd >= 0 ? opts.stderrFd : devNull},
  };
  int maxChildFd = 2;
  for (const auto& [child, parent] : opts.extraFds) {
    bool dup = std::any_of(fds.begin(), fds.end(),
                           [&, child = child](auto& p) { return p.first == child; });
    if (child < 3 || parent < 0 || dup || fds.size() >= 512) {
      return Fail(NewError("exec: invalid descriptor mapping {} -> {}", parent, child));
    }
    fds.emplace_back(child, parent);
    maxChildFd = std::max(maxChildFd, child);
  }

  auto errPipe = OpenPipe();
  if (!errPipe) return Fail(errPipe.error());

  // No signal handler of ours may run in the child before it resets them.
  sigset_t all, old, empty;
  sigfillset(&all);
  sigemptyset(&empty);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  childStart start{&opts,       &fds,        maxChildFd, errPipe->read.get(), errPipe->write.get(),
                   argv.data(), envp.data(), &empty,     ::getpid(),          nullptr};
  pid_t pid = startChild(start);
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  devNullFd.reset();
  errPipe->write.reset();
  if (pid < 0) return Fail(PathError("fork/exec", opts.path, forkErr));

  ChildFailure failure{};
  const size_t got = readRecord(errPipe->read.get(), failure);
  errPipe->read.reset();
  if (got == 0 && !opts.detached) return pid;  // exec closed the pipe: the program runs

  // The failed child, or the intermediate of a detached start, is reaped here.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got < sizeof failure) return Fail(PathError("fork/exec", opts.path, EPIPE));
  if (opts.detached && failure.stage == kStageStarted) return static_cast<pid_t>(failure.errnum);
  switch (failure.stage) {
    case kStageChdir:
      return Fail(PathError("chdir", opts.dir, failure.errnum));
    case kStageCtty:
      return Fail(SyscallError("setctty", failure.errnum));
    default:
      return Fail(PathError("fork/exec", opts.path, failure.errnum));
  }
}

std::string ExitStatus::String() const {
  std::string s;
  if (exited) {
    s = "exit status " + std::to_string(code);
  } else if (signaled) {
    s = "signal: " + signalName(signal);
  } else {
    s = "exit status unknown";
  }
  if (coreDumped) s += " (core dumped)";
  return s;
}

Result<ExitStatus> Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(SyscallError("wait", errno));
  }
  ExitStatus st;
  if (WIFEXITED(status)) {
    st.exited = true;
    st.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    st.signaled = true;
    st.signal = WTERMSIG(status);
    st.coreDumped = WCOREDUMP(status);
  }
  return st;
}

Result<RunResult> RunCapture(const Context& ctx, SpawnOptions opts, std::string_view stdinData) {
  if (Error err = ctx.Err()) return Fail(err);
  auto out = OpenPipe();
  if (!out) return Fail(out.error());
  auto errp = OpenPipe();
  if (!errp) return Fail(errp.error());
  Pipe in;
  if (!stdinData.empty()) {
    auto p = OpenPipe();
    if (!p) return Fail(p.error());
    in = std::move(*p);
  }
  opts.stdoutFd = out->write.get();
  opts.stderrFd = errp->write.get();
  if (!stdinData.empty()) opts.stdinFd = in.read.get();
  auto pid = Spawn(opts);
  out->write.reset();
  errp->write.reset();
  in.read.reset();
  if (!pid) return Fail(pid.error());
  for (const UniqueFd* fd : {&out->read, &errp->read, &in.write}) {
    if (fd->valid()) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  }

  RunResult result;
  SigpipeGuard sigpipe;
  const int doneFd = ctx.DoneFd();
  bool canceled = false;
  char buf[65536];
  Error err;
  while (out->read.valid() || errp->read.valid()) {
    struct pollfd pfds[4] = {{out->read.get(), POLLIN, 0},
                             {errp->read.get(), POLLIN, 0},
                             {in.write.get(), POLLOUT, 0},
                             {doneFd, POLLIN, 0}};
    if (::poll(pfds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      err = SyscallError("poll", errno);
      break;
    }
    if (pfds[3].revents != 0 || ctx.Done()) {
      canceled = true;
      break;
    }
    // Drain output before anything else, so a chatty child never blocks on a full pipe.
    for (auto [fd, revents, sink] : {std::tuple{&out->read, pfds[0].revents, &result.out},
                                     std::tuple{&errp->read, pfds[1].revents, &result.err}}) {
      if (!fd->valid() || revents == 0) continue;
      ssize_t n = ::read(fd->get(), buf, sizeof buf);
      if (n > 0) {
        sink->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd->reset();
      }
    }
    if (in.write.valid() && pfds[2].revents != 0) {
      ssize_t n = ::write(in.write.get(), stdinData.data(), stdinData.size());
      if (n > 0) stdinData.remove_prefix(static_cast<size_t>(n));
      if (n < 0 && errno == EPIPE) sigpipe.sawEpipe = true;
      // The child stopped reading (or everything was written): give it end of input.
      if (stdinData.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) in.write.reset();
    }
  }
  out->read.reset();
  errp->read.reset();
  in.write.reset();
  if (canceled || err) ::kill(*pid, SIGKILL);
  auto status = Wait(*pid);
  if (canceled) return Fail(ctx.Err());
  if (err) return Fail(err);
  if (!status) return Fail(status.error());
  result.status = *status;
  return result;
}

int AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace velk::base
