#include "base/termination.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <thread>

#include "base/thread_annotations.hpp"

namespace velk::base {
namespace {

// The terminal to put back, read by signal handlers and the SIGTERM thread: the state is
// written before the descriptor is published and read after it.
std::atomic<int> g_restoreFd{-1};
termios g_restoreState{};

std::atomic<int> g_waiting{0};       // live AwaitingInput scopes
std::atomic<int> g_terminatedBy{0};  // the SIGTERM already taken, or 0
std::atomic<int> g_endOnReturn{0};   // the signal that ends the process on its way out, or 0

// The write end of the live `ForwardingInterrupts` scope's pipe, or -1.
std::atomic<int> g_forwardFd{-1};

void forwardSignal(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  if (const int fd = g_forwardFd.load(); fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

// The signals that end the process while input is awaited (SIGTERM has its own thread): the
// interrupt and hang-up, the quit key (Ctrl-\), which the terminal still sends while echo is
// off, and SIGPIPE, raised when the prompt is written to an error stream whose reader has gone.
constexpr int kAwaitedSignals[] = {SIGINT, SIGHUP, SIGQUIT, SIGPIPE};
constexpr size_t kAwaited = std::size(kAwaitedSignals);

Mutex g_mu;  // guards the handler installation below
struct sigaction g_previous[kAwaited] GUARDED_BY(g_mu) = {};
bool g_took[kAwaited] GUARDED_BY(g_mu) = {};

// Puts the terminal back and ends the process. Safe in a signal handler.
[[noreturn]] void endForSignal(int sig) {
  if (const int fd = g_restoreFd.load(std::memory_order_acquire); fd >= 0) {
    (void)::tcsetattr(fd, TCSANOW, &g_restoreState);
  }
  ::_exit(128 + sig);
}

void onSignal(int sig) { endForSignal(sig); }

// Takes `sig` while input is awaited, unless it is ignored (then it stays so, as under nohup).
bool takeSignal(int sig, struct sigaction& previous) {
  if (::sigaction(sig, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) return false;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  return ::sigaction(sig, &sa, nullptr) == 0;
}

void beginWaiting() {
  {
    MutexLock lock(g_mu);
    if (g_waiting.fetch_add(1) == 0) {
      for (size_t i = 0; i < kAwaited; ++i) {
        g_took[i] = takeSignal(kAwaitedSignals[i], g_previous[i]);
      }
    }
  }
  // A SIGTERM that came before the wait began cancelled work that nobody is doing any more.
  if (const int sig = g_terminatedBy.load(); sig != 0) endForSignal(sig);
}

void endWaiting() {
  MutexLock lock(g_mu);
  if (g_waiting.fetch_sub(1) != 1) return;
  for (size_t i = 0; i < kAwaited; ++i) {
    if (g_took[i]) ::sigaction(kAwaitedSignals[i], &g_previous[i], nullptr);
    g_took[i] = false;
  }
}

}  // namespace

AwaitingInput::AwaitingInput() { beginWaiting(); }

AwaitingInput::AwaitingInput(int fd, const termios& saved) : restores_(true) {
  g_restoreState = saved;
  g_restoreFd.store(fd, std::memory_order_release);
  beginWaiting();
}

AwaitingInput::~AwaitingInput() {
  endWaiting();
  if (restores_) g_restoreFd.store(-1, std::memory_order_release);
}

ForwardingInterrupts::ForwardingInterrupts(std::function<void(int)> forward)
    : forward_(std::move(forward)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  read_.reset(fds[0]);
  write_.reset(fds[1]);
  int expected = -1;
  if (!g_forwardFd.compare_exchange_strong(expected, write_.get())) return;
  watcher_ = std::thread([this] { watch(); });
  struct sigaction sa {};
  sa.sa_handler = forwardSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &oldInt_);
  ::sigaction(SIGHUP, &sa, &oldHup_);
  ::sigaction(SIGQUIT, &sa, &oldQuit_);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &oldPipe_);
  installed_ = true;
}

InterruptsHeldBack::InterruptsHeldBack() {
  forwarding_.emplace([this](int sig) {
    int none = 0;
    taken_.compare_exchange_strong(none, sig);
  });
}

InterruptsHeldBack::~InterruptsHeldBack() {
  forwarding_.reset();  // the previous dispositions are back
  if (const int sig = taken_.load(); sig != 0) (void)::raise(sig);
}

ForwardingInterrupts::~ForwardingInterrupts() {
  if (!installed_) return;
  ::sigaction(SIGINT, &oldInt_, nullptr);
  ::sigaction(SIGHUP, &oldHup_, nullptr);
  ::sigaction(SIGQUIT, &oldQuit_, nullptr);
  ::sigaction(SIGPIPE, &oldPipe_, nullptr);
  g_forwardFd.store(-1);
  const char stop = 0;
  (void)!::write(write_.get(), &stop, 1);
  watcher_.join();
}

void ForwardingInterrupts::watch() {
  for (;;) {
    char byte = 0;
    const ssize_t n = ::read(read_.get(), &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == 0) return;
    forward_(byte);
  }
}

void EndBySignal(int sig) {
  if (sig == SIGTERM) {
    // Taken on a thread of its own and blocked everywhere else: given back its default effect
    // and let through in this thread, it ends the process here.
    (void)::signal(SIGTERM, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  (void)::raise(sig);
}

void EndBySignalOnReturn(int sig) { g_endOnReturn.store(sig); }

void EndByDeferredSignal() {
  if (const int sig = g_endOnReturn.exchange(0); sig != 0) EndBySignal(sig);
}

void HandleSIGTERM(std::function<void()> onTerminate) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, onTerminate = std::move(onTerminate)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0 || sig != SIGTERM) continue;
      if (g_waiting.load() == 0 && g_forwardFd.load() >= 0) {
        forwardSignal(SIGTERM);
        continue;
      }
      g_terminatedBy.store(SIGTERM);
      if (g_waiting.load() > 0) endForSignal(SIGTERM);
      onTerminate();
    }
  }).detach();
}

}  // namespace velk::base
