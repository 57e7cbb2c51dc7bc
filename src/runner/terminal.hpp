// Internal to the runner: the child's own pseudo-terminal and the relay of the user's input and
// window size into it.
#pragma once

#include <string>
#include <thread>
#include <utility>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace velk::runner::detail {

// A new pseudo-terminal: the primary side (non-blocking), the secondary side opened once, and
// the secondary's path. The secondary starts with the settings of `like` when that is a
// terminal, and in any case does not turn a written LF into CR LF, so that the child's output
// reaches the redacting writers as the child wrote it (the user's own terminal still converts
// on display).
struct ChildTerminal {
  base::UniqueFd primary, secondary;
  std::string path;
};
base::Result<ChildTerminal> openChildTerminal(int like);

// Copies the user's input from `from` (-1: none) into the child's terminal `to` (its primary
// side) until `from` ends or `Stop` is called, and the window size of `sizeFrom` (-1: none) into
// it at the start and on every SIGWINCH. Owns neither descriptor.
class TerminalRelay {
 public:
  // `typedAhead` is passed on before anything read from `from`.
  TerminalRelay(int from, int to, int sizeFrom, std::string typedAhead = {});
  TerminalRelay(const TerminalRelay&) = delete;
  TerminalRelay& operator=(const TerminalRelay&) = delete;
  ~TerminalRelay();

  void Stop();

 private:
  void run();
  bool writeAll(const char* data, size_t n);

  int from_, to_, sizeFrom_;
  std::string typedAhead_;
  base::UniqueFd stop_;
  std::thread thread_;
};

}  // namespace velk::runner::detail
