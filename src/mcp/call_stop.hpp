// How a tool call in progress is stopped when the client cancels it.
//
// A call runs under the context this gives it. A run or inject hands the runner `Interrupts()`
// for its child; cancelling such a call while the child runs interrupts the child's process
// group (SIGINT) as an interrupt of `velk run` would: what is left of the group is killed when
// the child has ended, or after the runner's grace period. Cancelling any other call, or a run
// whose child has not started, cancels the context at once; in any case the context is
// cancelled after the grace period given here. Safe to call from several threads.
#pragma once

#include <optional>

#include "base/context.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "runner/runner.hpp"

namespace velk::mcp {

// How long an interrupted child has to end before the call's context is cancelled.
inline constexpr base::Duration kCancelGracePeriod = std::chrono::seconds(3);

class CallStop {
 public:
  explicit CallStop(const base::Context& parent, base::Duration grace = kCancelGracePeriod);
  ~CallStop();
  CallStop(const CallStop&) = delete;
  CallStop& operator=(const CallStop&) = delete;

  // The context the call runs under.
  const base::Context& Context() const { return ctx_; }
  // Where the call's child takes its interrupts (`runner::Input::Interrupts`).
  runner::Interrupter* Interrupts() { return &interrupts_; }
  // Stops the call (idempotent).
  void Cancel();

 private:
  base::Mutex mu_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Duration grace_;
  runner::Interrupter interrupts_;
  bool cancelled_ GUARDED_BY(mu_) = false;
  std::optional<base::Context> graceTimer_ GUARDED_BY(mu_);
  base::CancelFunc stopTimer_ GUARDED_BY(mu_);
};

}  // namespace velk::mcp
