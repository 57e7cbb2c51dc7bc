// A pseudo-terminal pair for the output tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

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

  // Everything written so far (waits briefly for the bytes to arrive).
  std::string drain() const {
    std::string out;
    char buf[4096];
    for (;;) {
      struct pollfd p {
        primary, POLLIN, 0
      };
      if (poll(&p, 1, 200) <= 0) break;
      ssize_t n = read(primary, buf, sizeof(buf));
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  int primary = -1;
  int secondary = -1;
};

}  // namespace velk::testing
