// Runs a program on a new pseudo-terminal for the end-to-end tests: its standard input and error
// on the terminal (its controlling terminal, in a session of its own), its standard output on a
// pipe, and the test typing at the terminal once each expected prompt showed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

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

// Appends what the terminal shows until `marker` appears after `from` (an empty marker reads
// to the end); false when the terminal closed or stayed silent for 20 seconds first.
inline bool readUntil(int primary, std::string& screen, size_t from, std::string_view marker) {
  char buf[1024];
  for (;;) {
    if (!marker.empty() && screen.find(marker, from) != std::string::npos) return true;
    pollfd p{primary, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return false;
    ssize_t n = ::read(primary, buf, sizeof buf);
    if (n <= 0) return marker.empty();  // EIO: the terminal's other side is closed
    screen.append(buf, static_cast<size_t>(n));
  }
}

// Runs `program` in `dir` on a new terminal, typing each step's text once its prompt showed.
// `started`, when given, runs with the child's pid before the first step.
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
  if (!pid) return r;
  if (started) started(*pid);

  size_t from = 0;
  for (const Step& step : steps) {
    if (!step.expect.empty() && !readUntil(primary, r.screen, from, step.expect)) {
      ADD_FAILURE() << "never saw " << step.expect << " on the terminal: " << r.screen;
      break;
    }
    from = r.screen.size();
    EXPECT_EQ(::write(primary, step.send.data(), step.send.size()),
              static_cast<ssize_t>(step.send.size()));
  }
  readUntil(primary, r.screen, r.screen.size(), {});  // to the end (EIO once it exits)
  char buf[4096];
  for (ssize_t n; (n = ::read(outPipe[0], buf, sizeof buf)) > 0;) r.out.append(buf, n);
  auto status = base::Wait(*pid);
  if (status) r.status = status->exited ? status->code : 128 + status->signal;
  ::close(primary);
  ::close(outPipe[0]);
  return r;
}

}  // namespace velk::testing
