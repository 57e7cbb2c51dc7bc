#include "runner/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "base/fs.hpp"
#include "base/secret.hpp"
#include "base/terminal.hpp"

namespace velk::runner::detail {
namespace {

// Whether the process `pid` ignores `sig` (as its status in /proc tells; false when unknown).
bool ignores(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigIgn:", 0) != 0) continue;
    try {
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0;
    } catch (...) {
      return false;
    }
  }
  return false;
}

// The parent of the process `pid`, 0 when unknown.
pid_t parentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return 0;
  try {
    return static_cast<pid_t>(std::stol(text.substr(close + 4)));  // ") S ppid"
  } catch (...) {
    return 0;
  }
}

// Whether a stop from the keyboard would stop this process's group: some ancestor in the group
// has its parent in another group of the same session (a shell with job control). A group
// without one (started by a program outside the session) ignores such a stop.
bool groupStoppable() {
  const pid_t group = ::getpgrp(), session = ::getsid(0);
  pid_t p = ::getppid();
  for (int depth = 0; depth < 64 && p > 1 && ::getpgid(p) == group; ++depth) p = parentOf(p);
  return p > 0 && ::getpgid(p) != group && ::getsid(p) == session;
}

// How often a relay in the background looks whether its terminal is its own again.
constexpr int kForegroundCheckMs = 100;

// The record that tells the terminal keeper its terminal was put back as it was.
constexpr std::int32_t kTerminalReleased = 1;

bool sameSettings(const termios& a, const termios& b) {
  if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag ||
      a.c_lflag != b.c_lflag) {
    return false;
  }
  for (size_t i = 0; i < NCCS; ++i) {
    if (a.c_cc[i] != b.c_cc[i]) return false;
  }
  return true;
}

// The path of the terminal `fd`, also when `fd` was opened as /dev/tty (which names whatever
// terminal controls the opener, and none once a killed velk took its session along): the
// terminal's own device, found among the pseudo-terminals and the standard streams.
bool terminalPath(int fd, char* out, size_t size) {
  unsigned int device = 0;
  if (::ioctl(fd, TIOCGDEV, &device) != 0) return false;
  const dev_t dev = static_cast<dev_t>(device);
  const auto names = [&](const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == dev &&
           std::strlen(path) < size;
  };
  const unsigned int major = ::major(dev), minor = ::minor(dev);
  if (major >= 136 && major <= 143) {  // the pseudo-terminals' secondary sides
    char path[64];
    std::snprintf(path, sizeof path, "/dev/pts/%u", (major - 136) * 256 + minor);
    if (names(path)) {
      std::strcpy(out, path);
      return true;
    }
  }
  for (int std : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    char path[PATH_MAX];
    if (::ttyname_r(std, path, sizeof path) == 0 && names(path)) {
      std::strcpy(out, path);
      return true;
    }
  }
  return false;
}

// Whether `fd` is the controlling terminal of this process and another group has it in the
// foreground: a read there would stop this process (SIGTTIN), and what is typed is the shell's.
bool inBackground(int fd) {
  const pid_t fg = ::tcgetpgrp(fd);
  return fg > 0 && fg != ::getpgrp();
}

}  // namespace

base::Result<ChildTerminal> openChildTerminal(int like) {
  ChildTerminal t;
  t.primary.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!t.primary.valid()) return base::Fail(base::PathError("open", "/dev/ptmx", errno));
  char name[256];
  if (::grantpt(t.primary.get()) != 0 || ::unlockpt(t.primary.get()) != 0 ||
      ::ptsname_r(t.primary.get(), name, sizeof name) != 0) {
    return base::Fail(base::SyscallError("ptsname", errno));
  }
  t.path = name;
  t.secondary.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!t.secondary.valid()) return base::Fail(base::PathError("open", t.path, errno));
  termios settings{};
  if (::tcgetattr(t.secondary.get(), &settings) != 0) {
    return base::Fail(base::SyscallError("tcgetattr", errno));
  }
  termios user{};
  if (like >= 0 && ::isatty(like) == 1 && ::tcgetattr(like, &user) == 0) {
    if (::tcgetpgrp(like) == ::getpgrp()) {
      settings = user;
    } else {
      // In the background the terminal has the settings of whoever holds it, as a rule the
      // line editor of the user's shell (no echo, no line mode): the child starts from a
      // terminal's usual modes with the user's keys.
      std::copy(std::begin(user.c_cc), std::end(user.c_cc), std::begin(settings.c_cc));
      settings.c_iflag |= user.c_iflag & IUTF8;
    }
  }
  settings.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
  if (::tcsetattr(t.secondary.get(), TCSANOW, &settings) != 0) {
    return base::Fail(base::SyscallError("tcsetattr", errno));
  }
  (void)base::CopyWindowSize(like, t.secondary.get());
  // The relay and the copier wait in poll, so neither may block on the terminal itself.
  ::fcntl(t.primary.get(), F_SETFL, ::fcntl(t.primary.get(), F_GETFL) | O_NONBLOCK);
  return t;
}

bool sameTerminal(int a, int b) {
  if (a < 0 || b < 0 || ::isatty(a) != 1 || ::isatty(b) != 1) return false;
  unsigned int da = 0, db = 0;
  if (::ioctl(a, TIOCGDEV, &da) == 0 && ::ioctl(b, TIOCGDEV, &db) == 0) return da == db;
  // Without the device number: the same session's controlling terminal.
  const pid_t sa = ::tcgetsid(a);
  return sa > 0 && sa == ::tcgetsid(b);
}

bool controlsThisProcess(int fd) {
  if (fd < 0 || ::isatty(fd) != 1) return false;
  const pid_t session = ::tcgetsid(fd);
  return session > 0 && session == ::getsid(0);
}

std::optional<termios> terminalSettings(int fd) {
  termios t{};
  if (fd < 0 || ::tcgetattr(fd, &t) != 0) return std::nullopt;
  return t;
}

TerminalRelay::TerminalRelay(int from, int to, int sizeFrom, base::RawInput* raw,
                             std::optional<termios> settings)
    : from_(from),
      to_(to),
      sizeFrom_(sizeFrom),
      raw_(raw),
      settings_(settings),
      typedAhead_(raw != nullptr ? raw->TakeTypedAhead() : std::string()),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Taken before the thread starts: a stop and continue right after the start is not missed.
  // While this process is stopped the shell has the terminal: a resize then is told to the
  // shell only, and the shell puts its own settings back. Both are taken again on continuing.
  if (sizeFrom_ >= 0) sizes_.emplace(SIGWINCH);
  // A terminal left alone while in the background is read again once this process is brought
  // to the foreground, which continues it.
  if ((raw_ != nullptr && raw_->active()) || sizes_ || (from_ >= 0 && ::isatty(from_) == 1)) {
    continued_.emplace(SIGCONT);
  }
  keepTerminal();
  thread_ = std::thread([this] { run(); });
}

TerminalRelay::~TerminalRelay() {
  Stop();
  // By now the scope of `raw` has put the terminal back (or this process leaves it to its shell).
  if (keeper_) {
    keeper_->Send(kTerminalReleased);
    keeper_.reset();
  }
}

void TerminalRelay::keepTerminal() {
  if (raw_ == nullptr || !raw_->active() || !settings_ ||
      !terminalPath(from_, keeping_.path, sizeof keeping_.path) ||
      ::tcgetattr(from_, &keeping_.raw) != 0) {
    return;
  }
  keeping_.saved = *settings_;
  // In the keeper, after a fork: async-signal-safe calls only. It shares this process's group,
  // which is no longer the terminal's foreground once the shell takes it back; it ignores
  // SIGTTOU, so setting the terminal from there is allowed.
  const auto restore = [](void* state) {
    const auto* k = static_cast<const keeping*>(state);
    if (k->released) return;
    const int fd = ::open(k->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    termios now{};
    if (::tcgetattr(fd, &now) == 0 && sameSettings(now, k->raw)) {
      (void)::tcsetattr(fd, TCSANOW, &k->saved);
    }
    ::close(fd);
  };
  const auto onRecord = [](void* state, std::int32_t record) {
    if (record == kTerminalReleased) static_cast<keeping*>(state)->released = true;
  };
  // Without a keeper the terminal is put back on every way out but SIGKILL, as before.
  if (auto k = base::Keeper::Start(
          {.name = "velk-ttykeeper", .onRecord = onRecord, .atEnd = restore, .state = &keeping_})) {
    keeper_ = std::move(*k);
  }
}

void TerminalRelay::Stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}

bool TerminalRelay::writeAll(const char* data, size_t n) {
  for (size_t done = 0; done < n;) {
    pollfd p[2] = {{to_, POLLOUT, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents != 0) return false;
    const ssize_t w = ::write(to_, data + done, n - done);
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (w < 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

bool TerminalRelay::passEndKey() {
  termios t{};
  if (::tcgetattr(to_, &t) != 0) return true;
  const char eof = static_cast<char>(t.c_cc[VEOF]);
  return writeAll(&eof, 1);
}

bool TerminalRelay::passEndOfLines() {
  termios t{};
  if (::tcgetattr(to_, &t) != 0 || (t.c_lflag & ICANON) == 0) return true;
  return passEndKey();
}

size_t TerminalRelay::unheededSuspend(std::string_view keys, pid_t& group) const {
  termios t{};
  if (::tcgetattr(to_, &t) != 0 || (t.c_lflag & ISIG) == 0 || t.c_cc[VSUSP] == _POSIX_VDISABLE) {
    return std::string_view::npos;
  }
  const size_t at = keys.find(static_cast<char>(t.c_cc[VSUSP]));
  if (at == std::string_view::npos) return at;
  // The foreground group is the one the child leads (its session's id) unless a shell run as
  // the child has given the terminal to one of its jobs.
  const pid_t fg = ::tcgetpgrp(to_);
  if (fg <= 0 || fg != ::tcgetsid(to_) || ignores(fg, SIGTSTP) || !groupStoppable()) {
    return std::string_view::npos;
  }
  group = fg;
  return at;
}

void TerminalRelay::suspend(pid_t group) {
  if (::kill(-group, SIGSTOP) != 0) return;
  stopped_ = group;
  // The child's terminal shows the key (^Z) before the shell reports the job stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // As a program that takes the terminal raw does before it stops: a shell that keeps the
  // settings of a stopped job finds the user's own.
  if (settings_) (void)::tcsetattr(from_, TCSADRAIN, &*settings_);
  // The whole job of the user's shell, as the key would stop it without velk; this thread
  // goes on once the job is continued.
  ::kill(0, SIGTSTP);
}

bool TerminalRelay::takeRaw(bool& raw) {
  if (raw_ == nullptr) return true;
  raw_->Reapply();
  if (raw || !raw_->active()) return true;
  // Taken only now (this process began in the background): what was typed ahead goes first,
  // and the settings to put back are those the shell gave the terminal for this job.
  raw = true;
  settings_ = raw_->Saved();
  if (!keeper_) keepTerminal();
  std::string typed = raw_->TakeTypedAhead();
  const bool passed = writeAll(typed.data(), typed.size());
  base::SecureWipe(typed.data(), typed.size());
  return passed;
}

void TerminalRelay::run() {
  // A read of the terminal from the background (this process was stopped while it waited for
  // keys, then sent on with `bg`) fails instead of stopping the whole process again, and leaves
  // what was typed to the shell.
  sigset_t ttin;
  sigemptyset(&ttin);
  sigaddset(&ttin, SIGTTIN);
  ::pthread_sigmask(SIG_BLOCK, &ttin, nullptr);
  if (sizes_) (void)base::CopyWindowSize(sizeFrom_, to_);
  bool raw = raw_ != nullptr && raw_->active();
  char buf[4096];
  base::ScopeExit wipe([&buf] { base::SecureWipe(buf, sizeof buf); });
  if (!typedAhead_.empty()) {
    const bool passed = writeAll(typedAhead_.data(), typedAhead_.size());
    base::SecureWipe(typedAhead_.data(), typedAhead_.size());
    typedAhead_.clear();
    if (!passed) return;
  }
  int from = from_;
  bool background = false;
  for (;;) {
    // A shell gives a job that runs in the background the terminal without continuing it (`fg`
    // after `cmd &`, or after Ctrl-Z and `bg`): nothing tells this process, so while it waits
    // for the terminal to be its own it looks again now and then.
    const bool nowBackground = from >= 0 && inBackground(from);
    if (background && !nowBackground && !takeRaw(raw)) return;
    background = nowBackground;
    pollfd p[4] = {{stop_.get(), POLLIN, 0},
                   {from >= 0 && !background ? from : -1, POLLIN, 0},
                   {sizes_ ? sizes_->fd() : -1, POLLIN, 0},
                   {continued_ ? continued_->fd() : -1, POLLIN, 0}};
    if (from < 0 && !sizes_) return;
    const int wait = background && raw_ != nullptr ? kForegroundCheckMs : -1;
    if (::poll(p, 4, wait) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents != 0) return;
    if (p[2].revents != 0) {
      sizes_->Drain();
      (void)base::CopyWindowSize(sizeFrom_, to_);
    }
    if (p[3].revents != 0) {
      continued_->Drain();
      if (sizes_) (void)base::CopyWindowSize(sizeFrom_, to_);
      if (!takeRaw(raw)) return;
      if (stopped_ > 0) ::kill(-std::exchange(stopped_, 0), SIGCONT);
    }
    // The wait may have begun before a stop gave the terminal to the shell: what is typed
    // once this process is continued in the background is the shell's.
    if (p[1].revents == 0 || inBackground(from)) continue;
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || (errno == EIO && inBackground(from)))) {
      continue;
    }
    if (n == 0 && raw && (p[1].revents & POLLHUP) == 0) {
      // The end-of-file key at a terminal that is not raw (put back by the shell while this
      // process was stopped): the child's, as every other key.
      raw_->Reapply();
      if (!passEndKey()) return;
      continue;
    }
    if (n <= 0) {
      // A terminal that hangs up has nobody left to type. A read of it would end from now on,
      // so a child that reads lines on its own terminal gets its end of input: one that waits
      // there since velk ran in the background (where it was never stopped, as it would be
      // without velk) ends as well, instead of waiting for keys nobody can type.
      if (!passEndOfLines()) return;
      from = -1;
      continue;
    }
    std::string_view keys(buf, static_cast<size_t>(n));
    pid_t group = 0;
    if (const size_t at = raw ? unheededSuspend(keys, group) : std::string_view::npos;
        at != std::string_view::npos) {
      // The key itself still reaches the child's terminal, which shows it as usual.
      if (!writeAll(keys.data(), at + 1)) return;
      keys.remove_prefix(at + 1);
      suspend(group);
    }
    if (!writeAll(keys.data(), keys.size())) return;
  }
}

}  // namespace velk::runner::detail
