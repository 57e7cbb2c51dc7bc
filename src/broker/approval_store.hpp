// The daemon's queue of access approvals, and the decisions on it.
//
// A consumer's request to use one secret waits as "pending" for a limited time; the operator
// grants or denies it from the trusted local path (the local HTTP API, in process). A grant
// opens a lease for the requester: a session of the session store bound to that secret. The
// socket refuses the approval methods outright. Nothing here is written to disk.
//
// `ApprovalStore` is shared by the daemon's threads: a reader-writer lock guards its table.
// Lock order: a grant takes the session store's lock first and the approval store's inside
// it; nothing takes them the other way round.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "approvals/approvals.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "broker/broker.hpp"
#include "brokerstate/events.hpp"
#include "daemonclient/approval_calls.hpp"

namespace velk::broker {

// What every approval method over the socket answers.
inline const base::Error errApprovalPathUntrusted =
    base::Error::Sentinel("approval operations require the trusted local app or HTTP path");
// A grant while no session is live; returned unwrapped so callers can tell it by identity.
inline const base::Error errVaultLocked = base::Error::Sentinel("vault is locked");

inline constexpr std::int64_t kDefaultApprovalTTLSeconds = 1800;
inline constexpr base::Duration kDefaultApprovalQueueLifetime = std::chrono::seconds(300);

struct QueueApprovalInput {
  std::string SecretID;
  std::string RequesterConsumerID;
  std::string RequesterVerifier;
  std::string RequestedScope;
  std::int64_t RequestedTTLS = 0;
  base::Duration TTL{0};  // how long the request may stay pending
};

class ApprovalStore {
 public:
  using Clock = std::function<base::Time()>;
  using QueueCallback = std::function<void(const approvals::Approval&)>;

  // An empty queue over `clock` (default: the clock of `env`); ids are drawn from the random
  // source of `env`, which must outlive the store.
  explicit ApprovalStore(const base::Environment& env, Clock clock = {});
  ApprovalStore(const ApprovalStore&) = delete;
  ApprovalStore& operator=(const ApprovalStore&) = delete;

  // Queues one pending request. Errors: "secret_id is required", "requester_consumer_id is
  // required", "mint approval id: ...". The callback gets a copy after the lock is released.
  base::Result<approvals::Approval> Queue(const QueueApprovalInput& input);
  void SetOnQueue(QueueCallback callback);
  // The time on the store's clock: the moment its approvals are judged at.
  base::Time Now() const { return now_(); }
  // Every approval (any order), lapsed pending ones marked "expired" first.
  std::vector<approvals::Approval> Snapshot();
  // The approval as it stands. Errors: "approval_id is required", "approval not found",
  // "approval expired" (the lapsed approval, now "expired", rides on the error as an
  // `approvals::Approval` payload).
  base::Result<approvals::Approval> PrepareDecision(std::string_view id);

  struct Outcome {
    approvals::Approval approval;
    bool changed = false;  // this call decided it
  };
  // Decides a pending approval (changed true); an approval already decided or expired comes
  // back unchanged (changed false). The same errors as `PrepareDecision`; a blank actor
  // becomes "cli".
  base::Result<Outcome> DecidePrepared(std::string_view id, const approvals::Decision& decision,
                                       std::string_view actor, bool grant);

 private:
  // Marks `a` expired when it is pending past its expiry; true when it did.
  static bool lapse(base::Time now, approvals::Approval& a);
  // The approval of the trimmed `id` under the write lock, lapsed when due.
  base::Result<approvals::Approval*> findLocked(std::string_view id, base::Time now) REQUIRES(mu_);

  mutable base::SharedMutex mu_;
  std::map<std::string, approvals::Approval, std::less<>> approvals_ GUARDED_BY(mu_);
  const base::Environment& env_;
  Clock now_;
  QueueCallback onQueue_;
};

// The pending count and the age in whole seconds of the oldest pending approval at the store's
// time; 0 and 0 without a store.
std::pair<std::int64_t, std::int64_t> approvalStats(ApprovalStore* store);

// Publishes "approvals.changed" and "dashboard.changed" for a newly queued approval.
void publishQueuedApproval(const brokerstate::EventHubPtr& hub,
                           const approvals::Approval& approval);

// The trusted (in-process) listing: the approvals with exactly the trimmed status and
// requester (blank matches all), pending first; the counts cover every pending approval.
// Error: "approval store unavailable".
base::Error listApprovalsTrusted(ApprovalStore* store, const daemonclient::ListApprovalsRequest& request,
                                 approvals::Response& reply);
// The trusted decision: checks the decision's form, decides, opens the lease of a grant
// atomically with the decision (refusing with `errVaultLocked` while no session lives), and
// audits and publishes a decision that changed the approval.
base::Error decideApprovalTrusted(const brokerRPC& broker, ApprovalStore* store,
                                  const daemonclient::DecideApprovalRequest& request,
                                  daemonclient::DecideApprovalResponse& reply);

// The socket methods: always `errApprovalPathUntrusted`.
base::Error ListApprovalsOverSocket(const daemonclient::ListApprovalsRequest& request,
                                    approvals::Response& reply);
base::Error DecideApprovalOverSocket(const daemonclient::DecideApprovalRequest& request,
                                     daemonclient::DecideApprovalResponse& reply);

}  // namespace velk::broker
