// The entry point of every test program. Whatever started it (`nohup`, a shell script that ran
// it in the background, a runner that blocks signals), a test program begins with the signals
// at their default actions and none blocked, so that the processes its tests start, which
// inherit both, behave as they would when started from a terminal. A test that wants a signal
// ignored or blocked sets that up itself.
#include <gtest/gtest.h>
#include <signal.h>

namespace {

void restoreDefaultSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN) {
      (void)::sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  restoreDefaultSignals();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
