#include "mcp/call_stop.hpp"

#include <csignal>

#include "base/thread_annotations.hpp"

namespace velk::mcp {

CallStop::CallStop(const base::Context& parent, base::Duration grace)
    : grace_(grace), interrupts_([this] { cancel_(); }) {
  auto [ctx, cancel] = base::WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

CallStop::~CallStop() {
  if (stopTimer_) stopTimer_();
  cancel_();
}

void CallStop::Cancel() {
  base::MutexLock lock(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  // To the running child, as an interrupt; with none, the context ends at once.
  interrupts_.Interrupt(SIGINT);
  auto [timer, stop] = base::WithTimeout(base::Background(), grace_);
  timer.AfterFunc([cancel = cancel_] { cancel(); });
  graceTimer_ = std::move(timer);
  stopTimer_ = std::move(stop);
}

}  // namespace velk::mcp
