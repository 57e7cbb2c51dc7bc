// The daemon's audit health: whether audit appends (or reads) fail and whether the last
// verification of the chain failed, each with the time it started.
//
// The daemon never fails an operation because the audit log could not be written; it records
// the failure here and the status views report it. One state per daemon run, shared by every
// connection. Safe to use from several threads (a reader-writer lock guards the times; nothing
// is called while it is held).
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"

namespace velk::brokerstate {

class AuditState {
 public:
  // `now` gives the current time (the clock of the run's environment).
  explicit AuditState(std::function<base::Time()> now);

  // An error marks appends degraded from now, unless already degraded (the first failure's
  // time is kept); success clears the append degradation.
  void RecordAppendResult(const base::Error& outcome);
  // Marks appends degraded from `at`, replacing any earlier time.
  void MarkDegradedAt(base::Time at);
  // Marks the chain's verification failed at `at`, replacing any earlier time.
  void MarkVerifyFailedAt(base::Time at);
  // Records a successful verification at `at` and clears the verification degradation.
  void MarkVerifiedAt(base::Time at);

  // (degraded, since): since is the earlier of the two degradation times.
  std::pair<bool, std::optional<base::Time>> Snapshot() const;
  std::optional<base::Time> LastVerifiedAt() const;

 private:
  mutable base::SharedMutex mu_;
  std::optional<base::Time> appendDegradedAt_ GUARDED_BY(mu_);
  std::optional<base::Time> verifyDegradedAt_ GUARDED_BY(mu_);
  std::optional<base::Time> lastVerifiedAt_ GUARDED_BY(mu_);
  std::function<base::Time()> now_;
};

// b when a is absent; b when both are present and a is not before b; otherwise a.
std::optional<base::Time> earliestTime(const std::optional<base::Time>& a,
                                       const std::optional<base::Time>& b);

}  // namespace velk::brokerstate
