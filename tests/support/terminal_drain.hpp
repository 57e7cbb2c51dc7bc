// Reading back what was written to a pseudo-terminal.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace velk::testsupport {

// Everything written to the terminal's `secondary` side so far, as its `primary` side gives
// it. The system passes written bytes on to the primary side in a worker of its own, which a
// busy machine may hold up for long, so no quiet spell tells that everything has arrived: a
// mark is written after what is there, and what comes before it is what was written. What
// still comes in the 200 ms after the mark (a late echo of typed keys) counts too.
inline std::string DrainTerminal(int primary, int secondary) {
  static constexpr std::string_view kMark = "\x1b[velk-test-drained]";
  std::string out;
  char buf[4096];
  auto readSome = [&](int ms) {
    pollfd p{primary, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    const ssize_t n = ::read(primary, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
  };
  if (::write(secondary, kMark.data(), kMark.size()) == static_cast<ssize_t>(kMark.size())) {
    while (out.find(kMark) == std::string::npos && readSome(120000)) {
    }
  }
  while (readSome(200)) {
  }
  if (const size_t at = out.find(kMark); at != std::string::npos) out.erase(at, kMark.size());
  return out;
}

}  // namespace velk::testsupport
