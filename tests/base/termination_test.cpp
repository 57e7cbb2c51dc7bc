#include "base/termination.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

namespace velk::base {
namespace {

// A terminal with echo on, as a prompt finds it.
class Terminal {
 public:
  Terminal() {
    EXPECT_EQ(::openpty(&primary_, &replica_, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(echoes());
  }
  ~Terminal() {
    ::close(primary_);
    ::close(replica_);
  }
  int fd() const { return replica_; }
  bool echoes() const {
    termios t{};
    return ::tcgetattr(replica_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }
  // Turns echo off as a password prompt does, under a scope that puts it back.
  void hideInputAndWait(const std::function<void()>& then) const {
    termios saved{};
    ::tcgetattr(replica_, &saved);
    termios hidden = saved;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    const AwaitingInput waiting(replica_, saved);
    ::tcsetattr(replica_, TCSANOW, &hidden);
    then();
  }

 private:
  int primary_ = -1;
  int replica_ = -1;
};

// What the parent sees once the child, waiting at a prompt with echo off, got the signal: the
// status 128 + signal and the terminal echoing again.
TEST(AwaitingInputDeathTest, ATerminatingSignalPutsEchoBackAndExits) {
  for (int sig : {SIGINT, SIGHUP, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    Terminal term;
    EXPECT_EXIT(
        {
          HandleSIGTERM([] {});
          term.hideInputAndWait([sig] {
            ::kill(::getpid(), sig);
            for (;;) ::pause();
          });
        },
        ::testing::ExitedWithCode(128 + sig), "");
    EXPECT_TRUE(term.echoes());
  }
}

// Outside a prompt SIGTERM only cancels; one taken before a prompt ends the process as the
// prompt begins, since nothing is left to answer it.
TEST(AwaitingInputDeathTest, ASIGTERMBeforeThePromptEndsItAtOnce) {
  EXPECT_EXIT(
      {
        static std::atomic<bool> cancelled{false};
        HandleSIGTERM([] { cancelled = true; });
        ::kill(::getpid(), SIGTERM);
        while (!cancelled) ::usleep(1000);
        const AwaitingInput waiting;
        ::_exit(0);
      },
      ::testing::ExitedWithCode(143), "");
}

// An interrupt while work is held whole waits for the work's end, then has its usual effect.
TEST(InterruptsHeldBackDeathTest, AnInterruptEndsTheProcessOnlyOnceTheWorkIsDone) {
  for (int sig : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    EXPECT_EXIT(
        {
          {
            const InterruptsHeldBack held;
            ::kill(::getpid(), sig);
            ::usleep(100 * 1000);  // the signal has long arrived: the work goes on
            (void)!::write(STDERR_FILENO, "work done", 9);
          }
          ::_exit(0);
        },
        ::testing::KilledBySignal(sig), "work done");
  }
}

TEST(AwaitingInput, ScopesNestAndLeaveTheDefaultsBehind) {
  struct sigaction before {};
  ::sigaction(SIGINT, nullptr, &before);
  {
    const AwaitingInput outer;
    {
      const AwaitingInput inner;
    }
    struct sigaction during {};
    ::sigaction(SIGINT, nullptr, &during);
    EXPECT_NE(during.sa_handler, before.sa_handler) << "the outer scope still waits";
  }
  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace velk::base
