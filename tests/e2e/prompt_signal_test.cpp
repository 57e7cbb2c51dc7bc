// A terminating signal ends a command that waits at a prompt: `velk setup` on a real terminal
// exits with 128 + the signal number, and a password prompt that turned echo off leaves the
// terminal echoing again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/proc.hpp"
#include "e2e_support.hpp"

namespace velk {
namespace prompt_signal_e2e {

namespace fs = std::filesystem;

constexpr std::string_view kPasswordPrompt = "Choose a local VELK master password: ";

class PromptSignal : public testing::VelkSandbox {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)base::Wait(pid_);  // reaps the killed child; its status is of no interest
    }
    closeTerminal();
    VelkSandbox::TearDown();
  }

  // Starts `velk setup` on a new terminal (its controlling terminal, stdin and stderr).
  void startSetup() {
    ASSERT_EQ(::openpty(&primary_, &replica_, nullptr, nullptr, nullptr), 0);
    base::SpawnOptions opts;
    opts.path = VELK_BINARY;
    opts.argv = {"velk", "setup"};
    opts.env = envList();
    opts.dir = dir_.string();
    opts.stdinFd = replica_;
    opts.stderrFd = replica_;
    opts.newSession = true;
    opts.ctty = 0;
    auto pid = base::Spawn(opts);
    ASSERT_TRUE(pid) << pid.error().message();
    pid_ = *pid;
  }

  // Reads what the terminal shows until a new prompt waits (the screen ends in ": " and nothing
  // more comes): true for the password prompt, false for another question. Fails the test when
  // the terminal closes or stays silent.
  bool nextPrompt() {
    char buf[1024];
    for (;;) {
      const std::string_view fresh = std::string_view(screen_).substr(seen_);
      const bool waiting = fresh.size() >= 2 && fresh.substr(fresh.size() - 2) == ": ";
      pollfd p{primary_, POLLIN, 0};
      const int ready = ::poll(&p, 1, waiting ? 100 : 120000);
      if (ready == 0 && waiting) {
        seen_ = screen_.size();
        return fresh.find(kPasswordPrompt) != std::string_view::npos;
      }
      if (ready <= 0) break;
      const ssize_t n = ::read(primary_, buf, sizeof buf);
      if (n <= 0) break;
      screen_.append(buf, static_cast<size_t>(n));
    }
    ADD_FAILURE() << "no prompt showed: " << screen_;
    return false;
  }

  // Answers every question with its default until the password prompt waits.
  void untilThePasswordPrompt() {
    for (int i = 0; i < 20; ++i) {
      if (nextPrompt()) return;
      if (HasFailure()) return;
      ASSERT_EQ(::write(primary_, "\n", 1), 1);
    }
    ADD_FAILURE() << "the password prompt never showed: " << screen_;
  }

  // Signals the command and gives its exit status (128 + signal when a signal ended it).
  int endWith(int sig) {
    EXPECT_EQ(::kill(pid_, sig), 0);
    auto status = base::Wait(pid_);
    pid_ = -1;
    if (!status) return -1;
    return status->exited ? status->code : 128 + status->signal;
  }

  bool terminalEchoes() const {
    termios t{};
    return ::tcgetattr(replica_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }

  void closeTerminal() {
    if (primary_ >= 0) ::close(primary_);
    if (replica_ >= 0) ::close(replica_);
    primary_ = replica_ = -1;
  }

  int primary_ = -1;
  int replica_ = -1;  // kept open here to read the terminal's settings after the command ended
  pid_t pid_ = -1;
  std::string screen_;
  size_t seen_ = 0;
};

TEST_F(PromptSignal, SIGTERMEndsTheFirstQuestion) {
  startSetup();
  ASSERT_FALSE(nextPrompt()) << screen_;
  EXPECT_EQ(endWith(SIGTERM), 143);
  EXPECT_TRUE(terminalEchoes());
  EXPECT_FALSE(fs::exists(dir_ / "velk-home" / "vault.json.enc"));
}

TEST_F(PromptSignal, AnySignalAtThePasswordPromptPutsEchoBack) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) {
    SCOPED_TRACE(strsignal(sig));
    screen_.clear();
    seen_ = 0;
    startSetup();
    untilThePasswordPrompt();
    ASSERT_FALSE(HasFailure());
    ASSERT_FALSE(terminalEchoes()) << "the password prompt hides what is typed";
    EXPECT_EQ(endWith(sig), 128 + sig);
    EXPECT_TRUE(terminalEchoes());
    closeTerminal();
  }
  EXPECT_FALSE(fs::exists(dir_ / "velk-home" / "vault.json.enc"));
}

}  // namespace prompt_signal_e2e
}  // namespace velk
