// What the terminating signals SIGTERM, SIGINT and SIGHUP do to a command-line process.
//
// The entry point takes SIGTERM on a thread of its own (`HandleSIGTERM`), which cancels the
// process context so that long work winds down through it; SIGINT and SIGHUP keep their
// default effect. A wait for a person to type a line cannot see a cancelled context, so while an
// `AwaitingInput` scope lives any of the three signals, and SIGQUIT and SIGPIPE (unless they are
// ignored), ends the process at once with the status 128 + the signal number, after putting
// back the terminal state the scope was given (a prompt that turned echo off). A signal taken
// before the scope began ends the process as the scope begins. Scopes nest; they belong to the
// thread that asks, and the bookkeeping is safe to share between threads.
#pragma once

#include <termios.h>

#include <signal.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "base/fd.hpp"

namespace velk::base {

class AwaitingInput {
 public:
  // Waiting for input with nothing to put back.
  AwaitingInput();
  // Waiting for input on the terminal `fd`, whose state before the prompt changed it is
  // `saved`: a terminating signal puts that state back first. One such scope at a time.
  AwaitingInput(int fd, const termios& saved);
  ~AwaitingInput();
  AwaitingInput(const AwaitingInput&) = delete;
  AwaitingInput& operator=(const AwaitingInput&) = delete;

 private:
  bool restores_ = false;
};

// While it lives, SIGINT, SIGHUP, SIGQUIT and SIGTERM lose their usual effect (ending the
// process, cancelling its context): each is handed to `forward` with its number, on a thread of
// the scope's own, so that a command can pass them on to the child it waits for. SIGPIPE is ignored
// meanwhile (a write to a reader that went away fails with an error instead). A prompt waiting
// for input (`AwaitingInput`) still ends the process. One scope at a time.
class ForwardingInterrupts {
 public:
  explicit ForwardingInterrupts(std::function<void(int sig)> forward);
  ~ForwardingInterrupts();
  ForwardingInterrupts(const ForwardingInterrupts&) = delete;
  ForwardingInterrupts& operator=(const ForwardingInterrupts&) = delete;

 private:
  void watch();

  std::function<void(int)> forward_;
  UniqueFd read_, write_;
  std::thread watcher_;
  struct sigaction oldInt_ {}, oldHup_{}, oldQuit_{}, oldPipe_{};
  bool installed_ = false;
};

// While it lives, SIGINT, SIGHUP and SIGQUIT are held back (SIGPIPE ignored), so that work that
// must not be cut in two (a file of secret values written, then recorded) runs to its end; the
// first of them taken meanwhile has its usual effect when the scope ends. SIGTERM already waits
// for the work, through the context it cancels.
class InterruptsHeldBack {
 public:
  InterruptsHeldBack();
  ~InterruptsHeldBack();
  InterruptsHeldBack(const InterruptsHeldBack&) = delete;
  InterruptsHeldBack& operator=(const InterruptsHeldBack&) = delete;

 private:
  std::atomic<int> taken_{0};
  std::optional<ForwardingInterrupts> forwarding_;
};

// Ends the process by `sig` with the signal's default effect, as though it had arrived with no
// handler in place; SIGTERM too, which `HandleSIGTERM` otherwise takes. Returns only when `sig`
// is ignored (as under nohup) and so ends nothing.
void EndBySignal(int sig);

// Leaves `sig` to end the process once the command has returned and its clean-up has run
// (sessions closed, variables put back): the entry point calls `EndByDeferredSignal` on its
// way out, which ends the process by the signal left here, if any (`EndBySignal`).
void EndBySignalOnReturn(int sig);
void EndByDeferredSignal();

// Blocks SIGTERM in the calling thread, and so in every thread it starts afterwards, and takes
// it on a thread of its own: while input is awaited a SIGTERM ends the process (see above),
// otherwise it calls `onTerminate`. Called once, by the entry point, before any other thread.
void HandleSIGTERM(std::function<void()> onTerminate);

}  // namespace velk::base
