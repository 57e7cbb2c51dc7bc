// Internal to the runner: the child's own pseudo-terminal and the relay of the user's input and
// window size into it.
#pragma once

#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/terminal.hpp"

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
// side) until `from` hangs up or `Stop` is called, and the window size of `sizeFrom` (-1: none)
// into it at the start, on every SIGWINCH and when this process is continued after a stop (a
// resize while it was stopped was told to the shell only). `raw` (none: nothing) holds the
// user's terminal raw: what it had typed ahead is passed on first, and it is taken raw again when this process
// is continued after a stop (the shell puts its own settings back meanwhile); an end-of-file
// key typed before that reaches the child as its own. Owns neither descriptor.
class TerminalRelay {
 public:
  TerminalRelay(int from, int to, int sizeFrom, base::RawInput* raw = nullptr);
  TerminalRelay(const TerminalRelay&) = delete;
  TerminalRelay& operator=(const TerminalRelay&) = delete;
  ~TerminalRelay();

  void Stop();

 private:
  void run();
  bool writeAll(const char* data, size_t n);
  // Passes the child's terminal its own end-of-file character.
  bool passEndKey();

  int from_, to_, sizeFrom_;
  base::RawInput* raw_;
  std::string typedAhead_;
  std::optional<base::SignalNotices> sizes_, continued_;  // SIGWINCH, SIGCONT
  base::UniqueFd stop_;
  std::thread thread_;
};

}  // namespace velk::runner::detail
