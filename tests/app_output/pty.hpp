// A pseudo-terminal pair for the output tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "support/terminal_drain.hpp"

namespace velk::testing {

// A pseudo-terminal: `secondary` is the terminal a program writes to, `primary` the side that
// reads what it wrote. Output post-processing is turned off so bytes arrive unchanged.
class Pty {
 public:
  Pty() {
    if (openpty(&primary, &secondary, nullptr, nullptr, nullptr) != 0) return;
    struct termios t {};
    tcgetattr(secondary, &t);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(secondary, TCSANOW, &t);
  }
  ~Pty() {
    if (primary >= 0) close(primary);
    if (secondary >= 0) close(secondary);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return primary >= 0 && secondary >= 0; }

  // Everything written so far.
  std::string drain() const { return testsupport::DrainTerminal(primary, secondary); }

  int primary = -1;
  int secondary = -1;
};

}  // namespace velk::testing
