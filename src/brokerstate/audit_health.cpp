/*
 * Tracks two independent kinds of audit trouble, failed appends and failed verification, each as
 * an optional start time that is empty while all is well. Writers set or clear these times under
 * the write lock, and Snapshot merges them into one answer.
 */
#include "brokerstate/audit_health.hpp"

#include "base/thread_annotations.hpp"

namespace velk::brokerstate {

AuditState::AuditState(std::function<base::Time()> now) : now_(std::move(now)) {}

void AuditState::RecordAppendResult(const base::Error& outcome) {
  base::Time now = now_();
  base::WriterLock lock(mu_);
  if (!outcome) {
    appendDegradedAt_.reset();
  } else if (!appendDegradedAt_) {
    appendDegradedAt_ = now;
  }
}

void AuditState::MarkDegradedAt(base::Time at) {
  base::WriterLock lock(mu_);
  appendDegradedAt_ = at;
}

void AuditState::MarkVerifyFailedAt(base::Time at) {
  base::WriterLock lock(mu_);
  verifyDegradedAt_ = at;
}

void AuditState::MarkVerifiedAt(base::Time at) {
  base::WriterLock lock(mu_);
  lastVerifiedAt_ = at;
  verifyDegradedAt_.reset();
}

// With appends degraded since 10:00 and verification since 09:00 this gives (true, 09:00). A later
// verification success leaves (true, 10:00), as each kind clears only its own time.
std::pair<bool, std::optional<base::Time>> AuditState::Snapshot() const {
  base::ReaderLock lock(mu_);
  std::optional<base::Time> since = earliestTime(appendDegradedAt_, verifyDegradedAt_);
  return {since.has_value(), since};
}

std::optional<base::Time> AuditState::LastVerifiedAt() const {
  base::ReaderLock lock(mu_);
  return lastVerifiedAt_;
}

std::optional<base::Time> earliestTime(const std::optional<base::Time>& a,
                                       const std::optional<base::Time>& b) {
  if (!a) return b;
  if (b && !a->Before(*b)) return b;
  return a;
}

}  // namespace velk::brokerstate
