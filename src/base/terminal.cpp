#include "base/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <exception>
#include <string_view>

#include "base/crypto.hpp"

namespace velk::base {
namespace {

// The terminal to put back on a fatal way out; the state is written before the descriptor is
// published and read after it.
std::atomic<int> g_rawFd{-1};
termios g_rawSaved{};
std::terminate_handler g_previousTerminate = nullptr;

void restoreRaw() {
  if (const int fd = g_rawFd.exchange(-1); fd >= 0) (void)::tcsetattr(fd, TCSANOW, &g_rawSaved);
}

// Puts the terminal back, then lets the signal do what it would have done.
void onFatalSignal(int sig) {
  restoreRaw();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void onTerminate() {
  restoreRaw();
  if (g_previousTerminate != nullptr) g_previousTerminate();
  std::abort();
}

// Reads what a terminal in canonical mode holds complete (lines, and lines ended by the end-of-file
// character, which the read leaves out and an empty read stands for) without waiting for more.
std::string readCompleteInput(int fd, const termios& t) {
  constexpr size_t kMost = 64 * 1024;
  std::string out;
  char buf[4096];
  while (out.size() < kMost) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) break;
    const std::string_view line(buf, static_cast<size_t>(n));
    out.append(line);
    const char last = line.empty() ? '\0' : line.back();
    const bool ended = last == '\n' || (last != '\0' && (last == static_cast<char>(t.c_cc[VEOL]) ||
                                                         last == static_cast<char>(t.c_cc[VEOL2])));
    if (!ended) out.push_back(static_cast<char>(t.c_cc[VEOF]));
    if (n == 0) break;
  }
  SecureWipe(buf, sizeof buf);
  return out;
}

constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGQUIT};

// Per signal: the write end of the live `SignalNotices` for it plus one, or 0 (static storage
// starts at zero).
std::atomic<int> g_noticeFd[NSIG];

void onNotice(int sig) {
  const int saved = errno;
  const char byte = 1;
  if (const int fd = g_noticeFd[sig].load() - 1; fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

RawInput::RawInput(int fd) : fd_(fd) {
  if (fd < 0 || ::isatty(fd) != 1) return;
  pending_ = true;
  take();
}

void RawInput::take() {
  const int fd = fd_;
  if (::tcgetpgrp(fd) != ::getpgrp()) return;
  pending_ = false;
  if (::tcgetattr(fd, &saved_) != 0) return;
  termios raw = saved_;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
  raw.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if ((saved_.c_lflag & ICANON) != 0) typedAhead_ = readCompleteInput(fd, saved_);
  g_rawSaved = saved_;
  g_rawFd.store(fd);
  g_previousTerminate = std::set_terminate(onTerminate);
  for (int sig : kFatalSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      ::signal(sig, onFatalSignal);
    }
  }
  raw_ = raw;
  active_ = ::tcsetattr(fd, TCSADRAIN, &raw) == 0;
  if (!active_) g_rawFd.store(-1);
}

void RawInput::Reapply() {
  if (!active_ && pending_) take();
  if (!active_ || ::tcgetpgrp(fd_) != ::getpgrp()) return;
  termios now{};
  if (::tcgetattr(fd_, &now) == 0 && (now.c_lflag & (ICANON | ECHO | ISIG)) != 0) {
    (void)::tcsetattr(fd_, TCSADRAIN, &raw_);
  }
}

RawInput::~RawInput() {
  SecureWipe(typedAhead_.data(), typedAhead_.size());
  if (!active_) return;
  // Output the child wrote is on its way out before the settings change back. In the
  // background (stopped and sent on with `bg`) the terminal is the shell's, with the shell's
  // settings; setting them from here would only stop this process again.
  const pid_t foreground = ::tcgetpgrp(fd_);
  if (foreground <= 0 || foreground == ::getpgrp()) (void)::tcsetattr(fd_, TCSADRAIN, &saved_);
  g_rawFd.store(-1);
  std::set_terminate(g_previousTerminate);
  for (int sig : kFatalSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == onFatalSignal) {
      ::signal(sig, SIG_DFL);
    }
  }
}

bool CopyWindowSize(int from, int to) {
  winsize ws{};
  if (from < 0 || to < 0 || ::ioctl(from, TIOCGWINSZ, &ws) != 0) return false;
  return ::ioctl(to, TIOCSWINSZ, &ws) == 0;
}

SignalNotices::SignalNotices(int sig) : sig_(sig) {
  if (sig <= 0 || sig >= NSIG) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_.reset(fds[0]);
  write_.reset(fds[1]);
  int expected = 0;
  if (!g_noticeFd[sig].compare_exchange_strong(expected, write_.get() + 1)) return;
  struct sigaction sa {};
  sa.sa_handler = onNotice;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  installed_ = ::sigaction(sig, &sa, &previous_) == 0;
  if (!installed_) g_noticeFd[sig].store(0);
}

SignalNotices::~SignalNotices() {
  if (!installed_) return;
  ::sigaction(sig_, &previous_, nullptr);
  g_noticeFd[sig_].store(0);
}

void SignalNotices::Drain() {
  char buf[64];
  while (read_.valid() && ::read(read_.get(), buf, sizeof buf) > 0) {
  }
}

}  // namespace velk::base
