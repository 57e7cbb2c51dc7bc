// Runs a program on a new pseudo-terminal for the end-to-end tests: its standard input and error
// on the terminal (its controlling terminal, in a session of its own), its standard output on a
// pipe, and the test typing at the terminal once each expected prompt showed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/proc.hpp"

namespace velk::testing {

// One exchange with the terminal: wait until `expect` shows, then type `send`.
struct Step {
  std::string expect;
  std::string send;
};

struct PtyRun {
  int status = -1;
  std::string screen;  // everything the terminal showed (prompts and echoes)
  std::string out;     // standard output, which goes to a pipe
};

using TerminalClock = std::chrono::steady_clock;

// How long one run on the terminal may take in all: past it the child's process group is killed
// and the test fails, instead of hanging until ctest gives up (and leaving a daemon behind).
inline constexpr std::chrono::seconds kTerminalRunLimit{120};

// Milliseconds left until `deadline`, at least 0.
inline int msUntil(TerminalClock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TerminalClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Appends what `fd` gives until `marker` appears after `from` (an empty marker reads to the
// end); false when the end came first, or the deadline.
inline bool readUntil(int fd, std::string& text, size_t from, std::string_view marker,
                      TerminalClock::time_point deadline) {
  char buf[1024];
  for (;;) {
    if (!marker.empty() && text.find(marker, from) != std::string::npos) return true;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, msUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return marker.empty();  // EIO from a terminal whose other side is closed
    text.append(buf, static_cast<size_t>(n));
  }
}

// Runs `program` in `dir` on a new terminal, typing each step's text once its prompt showed.
// `started`, when given, runs with the child's pid before the first step. A run that is not
// over within `kTerminalRunLimit` is killed and fails the test.
inline PtyRun runOnTerminal(const std::string& program, const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, const std::filesystem::path& dir,
                            const std::vector<Step>& steps,
                            const std::function<void(pid_t)>& started = {}) {
  PtyRun r;
  int primary = -1, replica = -1;
  int outPipe[2];
  EXPECT_EQ(::openpty(&primary, &replica, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
  base::SpawnOptions opts;
  opts.path = program;
  opts.argv = argv;
  opts.env = env;
  opts.dir = dir.string();
  opts.stdinFd = replica;
  opts.stderrFd = replica;
  opts.stdoutFd = outPipe[1];
  opts.newSession = true;
  opts.ctty = 0;
  auto pid = base::Spawn(opts);
  ::close(replica);
  ::close(outPipe[1]);
  EXPECT_TRUE(pid.has_value());
  if (!pid) {
    ::close(primary);
    ::close(outPipe[0]);
    return r;
  }
  const auto deadline = TerminalClock::now() + kTerminalRunLimit;
  if (started) started(*pid);

  size_t from = 0;
  bool stuck = false;
  for (const Step& step : steps) {
    // A prompt that has not come by the end of the run's time will not come: the program is
    // stopped below.
    if (!step.expect.empty() && !readUntil(primary, r.screen, from, step.expect, deadline)) {
      ADD_FAILURE() << "never saw " << step.expect << " on the terminal: " << r.screen;
      stuck = true;
      break;
    }
    from = r.screen.size();
    EXPECT_EQ(::write(primary, step.send.data(), step.send.size()),
              static_cast<ssize_t>(step.send.size()));
  }
  // To the end of both (EIO from the terminal once the child is gone), then its status.
  const bool ended = !stuck && readUntil(primary, r.screen, r.screen.size(), {}, deadline) &&
                     readUntil(outPipe[0], r.out, r.out.size(), {}, deadline);
  int wstatus = 0;
  pid_t reaped = 0;
  while (ended && (reaped = ::waitpid(*pid, &wstatus, WNOHANG)) == 0 && msUntil(deadline) > 0) {
    ::poll(nullptr, 0, 10);
  }
  if (!ended || reaped != *pid) {
    if (!stuck) {
      ADD_FAILURE() << "the program on the terminal did not finish within "
                    << kTerminalRunLimit.count()
                    << " s; killed it. The terminal showed: " << r.screen;
    }
    ::kill(-*pid, SIGKILL);  // its session's process group, the program's children included
    ::kill(*pid, SIGKILL);
    if (reaped != *pid) ::waitpid(*pid, &wstatus, 0);
  }
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) r.status = 128 + WTERMSIG(wstatus);
  ::close(primary);
  ::close(outPipe[0]);
  return r;
}

}  // namespace velk::testing
