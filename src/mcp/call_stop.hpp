// How a tool call in progress is stopped when the client cancels it.
//
// A call runs under the context this gives it. A run or inject reports its child's process
// group once the child runs; cancelling such a call interrupts the group (SIGINT) and cancels
// the context after a grace period, which makes the runner kill what is left of the group.
// Cancelling any other call, or a run whose child has not started or has ended, cancels the
// context at once. Safe to call from several threads.
#pragma once

#include <optional>

#include "base/context.hpp"
#include "base/fd.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"

namespace velk::mcp {

// How long an interrupted child has to end before it is killed.
inline constexpr base::Duration kCancelGracePeriod = std::chrono::seconds(3);

class CallStop {
 public:
  explicit CallStop(const base::Context& parent, base::Duration grace = kCancelGracePeriod);
  ~CallStop();
  CallStop(const CallStop&) = delete;
  CallStop& operator=(const CallStop&) = delete;

  // The context the call runs under.
  const base::Context& Context() const { return ctx_; }
  // The child of the call now runs as the leader of process group `pgid`.
  void ChildGroup(int pgid);
  // Stops the call (idempotent).
  void Cancel();

 private:
  base::Mutex mu_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Duration grace_;
  int pgid_ GUARDED_BY(mu_) = -1;
  // A process descriptor of the group's leader, while it can be had.
  base::UniqueFd leader_ GUARDED_BY(mu_);
  bool cancelled_ GUARDED_BY(mu_) = false;
  std::optional<base::Context> graceTimer_ GUARDED_BY(mu_);
  base::CancelFunc stopTimer_ GUARDED_BY(mu_);
};

}  // namespace velk::mcp
