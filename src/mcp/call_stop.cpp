#include "mcp/call_stop.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include "base/thread_annotations.hpp"

namespace velk::mcp {

namespace {

// Whether the process behind the descriptor has not been reaped yet (running or a zombie): while
// it has not, its process id, and so the id of the group it leads, cannot have been reused.
bool notReaped(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

}  // namespace

CallStop::CallStop(const base::Context& parent, base::Duration grace) : grace_(grace) {
  auto [ctx, cancel] = base::WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

CallStop::~CallStop() {
  if (stopTimer_) stopTimer_();
  cancel_();
}

void CallStop::ChildGroup(int pgid) {
  base::MutexLock lock(mu_);
  pgid_ = pgid;
  // Opened while the runner has not waited for the child yet, so it names that very process.
  leader_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pgid, 0)));
}

void CallStop::Cancel() {
  base::MutexLock lock(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  if (pgid_ > 0 && leader_.valid() && notReaped(leader_.get()) && ::kill(-pgid_, SIGINT) == 0) {
    auto [timer, stop] = base::WithTimeout(base::Background(), grace_);
    timer.AfterFunc([cancel = cancel_] { cancel(); });
    graceTimer_ = std::move(timer);
    stopTimer_ = std::move(stop);
    return;
  }
  cancel_();
}

}  // namespace velk::mcp
