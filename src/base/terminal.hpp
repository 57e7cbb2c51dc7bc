// The user's terminal while a child runs on a terminal of its own: raw input, the window size,
// and putting the terminal back on every way out.
#pragma once

#include <signal.h>
#include <termios.h>

#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace velk::base {

// Puts the terminal `fd` into raw input while it lives: no echo, no line editing, no signal
// keys, no flow control or input translation, so every key reaches the reader as typed. Output
// processing stays as it is. The state it found is put back when the scope ends, and also when
// the process ends on a fatal signal or through std::terminate. Nothing happens for a descriptor
// that is no terminal; a terminal that this process does not hold in the foreground (changing it
// would stop the process) is taken by `Reapply` once it does. One scope at a time; not to be
// shared between threads.
class RawInput {
 public:
  explicit RawInput(int fd);
  ~RawInput();
  RawInput(const RawInput&) = delete;
  RawInput& operator=(const RawInput&) = delete;

  bool active() const { return active_; }
  // The settings found when the terminal was taken, to be put back.
  const termios& Saved() const { return saved_; }

  // Input completed before the switch (whole lines, and ends of input as the terminal's
  // end-of-file character), for the reader to take first: once raw, the terminal would hand an
  // end of input typed ahead over as a NUL byte.
  std::string TakeTypedAhead() { return std::exchange(typedAhead_, {}); }

  // Takes the terminal raw again when something put it back meanwhile (the shell does when the
  // process is stopped and continued, `fg` after Ctrl-Z) and the process holds it in the
  // foreground; takes it for the first time when the scope began in the background (`cmd &`,
  // then `fg`). Safe to call from another thread than the scope's while that one leaves the
  // scope alone.
  void Reapply();

 private:
  void take();

  int fd_;
  termios saved_{}, raw_{};
  bool active_ = false;
  bool pending_ = false;  // a terminal, still to be taken once in the foreground
  std::string typedAhead_;
};

// Copies the window size of the terminal `from` to the terminal `to` (whose foreground group
// then gets SIGWINCH); false when either is no terminal.
bool CopyWindowSize(int from, int to);

// While it lives, the signal `sig` (a window change, a continue) makes `fd()` readable (read it
// dry with `Drain`) instead of having its previous effect, which comes back afterwards. One at a
// time per signal.
class SignalNotices {
 public:
  explicit SignalNotices(int sig);
  ~SignalNotices();
  SignalNotices(const SignalNotices&) = delete;
  SignalNotices& operator=(const SignalNotices&) = delete;

  int fd() const { return read_.get(); }
  void Drain();

 private:
  int sig_;
  UniqueFd read_, write_;
  struct sigaction previous_ {};
  bool installed_ = false;
};

}  // namespace velk::base
