/*
 * Holds approval requests in memory from queueing to decision and, on a grant, opens a lease
 * session for the requester. No timer expires entries: Snapshot and the lookup behind both
 * decision steps do so when they meet an overdue one. decideApprovalTrusted checks the request's
 * form, reads the entry with PrepareDecision, prepares a lease without holding the approval lock,
 * then commits through DecidePrepared, which checks the status again because another caller may
 * have decided in between. Audit record and events follow only a commit that changed the entry.
 */
#include "broker/approval_store.hpp"

#include <nlohmann/json.hpp>

#include "base/quote.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "base/thread_annotations.hpp"
#include "daemonclient/record_codec.hpp"

namespace velk::broker {
namespace {

using approvals::Approval;
using base::Empty;
using base::Error;
using base::Json;
using base::OrderedJson;

const Error kApprovalIDRequired = Error::New("approval_id is required");

// The form of a decision, checked before the approval is looked up.
Error checkDecisionForm(const daemonclient::DecideApprovalRequest& request, const std::string& word) {
  // The match is exact and case-sensitive, so "Deny" falls through to the last error; the caller
  // has already trimmed the word.
  if (word == "deny") {
    if (request.GrantedTTLS != 0 || !base::TrimSpace(request.Scope).empty()) {
      return Error::New("ttl and scope are only valid for grant decisions");
    }
    return {};
  }
  if (word == "grant") {
    if (!base::TrimSpace(request.Reason).empty()) {
      return Error::New("reason is only valid for deny decisions");
    }
    // The limit is inclusive: 1499 ms is refused, 1500 ms passes.
    if (request.HoldDurationMS < 1500) {
      return Error::New("approval grant requires a 1.5s hold proof");
    }
    const std::string method = base::TrimSpace(request.AuthMethod);
    if (method != "touch-id" && method != "device-owner") {
      return Error::New("approval grant requires touch-id or device-owner auth");
    }
    return {};
  }
  return Error::New("decision must be \"grant\" or \"deny\"");
}

}  // namespace

// --- ApprovalStore -------------------------------------------------------------------------

ApprovalStore::ApprovalStore(const base::Environment& env, Clock clock)
    : env_(env), now_(std::move(clock)) {
  // The fallback clock captures the environment by reference, so the environment must outlive this
  // store.
  if (!now_) now_ = [&env] { return env.clock.Now(); };
}

// Expects mu_ to be held for writing, since it may change the entry. The deadline itself still
// counts as in time: an entry with ExpiresAt 12:00:00 stays pending at exactly 12:00:00. The
// result is true only for the call that makes the change, not for an entry that had expired
// before.
bool ApprovalStore::lapse(base::Time now, Approval& a) {
  if (a.Status != approvals::kStatusPending || !now.After(a.ExpiresAt)) return false;
  a.Status = std::string(approvals::kStatusExpired);
  return true;
}

base::Result<Approval> ApprovalStore::Queue(const QueueApprovalInput& input) {
  Approval a;
  a.SecretID = base::TrimSpace(input.SecretID);
  a.RequesterConsumerID = base::TrimSpace(input.RequesterConsumerID);
  if (a.SecretID.empty()) return base::Fail(Error::New("secret_id is required"));
  if (a.RequesterConsumerID.empty()) {
    return base::Fail(Error::New("requester_consumer_id is required"));
  }
  a.RequestedScope = base::TrimSpace(input.RequestedScope);
  if (a.RequestedScope.empty()) a.RequestedScope = "session";
  // Two lifetimes are kept apart: this one is the lease length used when the approver names none,
  // while queueLifetime below limits how long the request waits for a decision. Zero or negative
  // input takes the default in both cases.
  a.RequestedTTLSeconds =
      input.RequestedTTLS > 0 ? input.RequestedTTLS : kDefaultApprovalTTLSeconds;
  const base::Duration queueLifetime =
      input.TTL.count() > 0 ? input.TTL : kDefaultApprovalQueueLifetime;
  auto id = brokerstate::randomHex(10, env_);
  if (!id) return base::Fail(base::Errorf(id.error(), "mint approval id: {}", id.error()));
  a.ID = std::move(*id);
  const base::Time now = now_();
  a.RequesterVerifier = base::TrimSpace(input.RequesterVerifier);
  if (a.RequesterVerifier.empty()) a.RequesterVerifier = "local-daemon-peer";
  a.Status = std::string(approvals::kStatusPending);
  a.RequestedAt = now;
  a.ExpiresAt = now.Add(queueLifetime);

  QueueCallback callback;
  {
    base::WriterLock lock(mu_);
    approvals_.insert_or_assign(a.ID, a);
    // The callback is copied under the lock and run after its release, so it may call back into
    // this store without deadlock, and a concurrent SetOnQueue cannot destroy it while it runs.
    callback = onQueue_;
  }
  if (callback) callback(a);
  return a;
}

void ApprovalStore::SetOnQueue(QueueCallback callback) {
  base::WriterLock lock(mu_);
  onQueue_ = std::move(callback);
}

std::vector<Approval> ApprovalStore::Snapshot() {
  const base::Time now = now_();
  // A read needs the writer lock here because lapse may rewrite entries during the walk.
  base::WriterLock lock(mu_);
  std::vector<Approval> out;
  out.reserve(approvals_.size());
  for (auto& [id, a] : approvals_) {
    lapse(now, a);
    out.push_back(a);
  }
  return out;
}

// The caller must hold mu_ for writing and may use the returned pointer only while holding it, as
// it points into the map.
base::Result<Approval*> ApprovalStore::findLocked(std::string_view id, base::Time now) {
  const std::string key = base::TrimSpace(id);
  if (key.empty()) return base::Fail(kApprovalIDRequired);
  auto it = approvals_.find(key);
  if (it == approvals_.end()) return base::Fail(Error::New("approval not found"));
  // Only the lookup that expires the entry fails here, with the entry as payload. Later lookups
  // return it with its expired status, and DecidePrepared then reports it unchanged.
  if (lapse(now, it->second)) {
    return base::Fail(Error::WithPayload(it->second, "approval expired"));
  }
  return &it->second;
}

base::Result<Approval> ApprovalStore::PrepareDecision(std::string_view id) {
  const base::Time now = now_();
  base::WriterLock lock(mu_);
  auto found = findLocked(id, now);
  if (!found) return base::Fail(found.error());
  // Hands out a copy and reserves nothing, so the status may be out of date by the time the
  // decision is committed.
  return **found;
}

base::Result<ApprovalStore::Outcome> ApprovalStore::DecidePrepared(
    std::string_view id, const approvals::Decision& decision, std::string_view actor, bool grant) {
  const base::Time now = now_();
  base::WriterLock lock(mu_);
  auto found = findLocked(id, now);
  if (!found) return base::Fail(found.error());
  Approval& a = **found;
  // An entry that is no longer pending is returned as it stands, not as an error, so repeating a
  // decision cannot overwrite the first one.
  if (a.Status != approvals::kStatusPending) return Outcome{a, false};
  a.Decision = decision;
  a.DecidedByActor = base::TrimSpace(actor).empty() ? "cli" : std::string(actor);
  a.DecidedAt = now;
  a.Status = grant ? "granted" : "denied";
  return Outcome{a, true};
}

std::pair<std::int64_t, std::int64_t> approvalStats(ApprovalStore* store) {
  if (store == nullptr) return {0, 0};
  // Going through Snapshot expires overdue entries first, so they are not counted as pending.
  approvals::Response view = approvals::List(store->Snapshot(), "", "", store->Now());
  return {view.PendingCount, view.OldestPendingAgeSeconds};
}

void publishQueuedApproval(const brokerstate::EventHubPtr& hub, const Approval& approval) {
  if (!hub) return;
  // The payload is assembled by hand, so the ID goes through Quote to become a string literal.
  hub->publish("approvals.changed",
               "{\"approval_id\":" + base::Quote(approval.ID) + ",\"status\":\"pending\"}");
  hub->publish("dashboard.changed", "{\"source\":\"approval.queue\"}");
}

// --- Methods -------------------------------------------------------------------------------

Error listApprovalsTrusted(ApprovalStore* store, const daemonclient::ListApprovalsRequest& request,
                           approvals::Response& reply) {
  if (store == nullptr) return Error::New("approval store unavailable");
  reply = approvals::List(store->Snapshot(), base::TrimSpace(request.Status),
                          base::TrimSpace(request.ConsumerID), store->Now());
  return {};
}

Error decideApprovalTrusted(const brokerRPC& broker, ApprovalStore* store,
                            const daemonclient::DecideApprovalRequest& request, daemonclient::DecideApprovalResponse& reply) {
  if (store == nullptr) return Error::New("approval store unavailable");
  const std::string word = base::TrimSpace(request.Decision);
  if (Error err = checkDecisionForm(request, word)) return err;
  const bool grant = word == "grant";
  approvals::Decision decision{request.GrantedTTLS, base::TrimSpace(request.Scope),
                               base::TrimSpace(request.Reason)};
  std::string actor = base::TrimSpace(request.Actor);
  if (actor.empty()) actor = "cli";

  auto current = store->PrepareDecision(request.ApprovalID);
  if (!current) return current.error();

  std::optional<brokerstate::Session> lease;
  // A lease is prepared only for an entry still pending; a repeated grant skips this and ends
  // below as unchanged.
  if (grant && current->Status == approvals::kStatusPending) {
    if (!broker.sessions) return Error::New("session store unavailable");
    base::Duration lifetime = std::chrono::seconds(request.GrantedTTLS);
    // With GrantedTTLS 0 and 900 seconds requested, the lifetime is 900 seconds before clamping.
    // The clamped value is what the decision and the audit record show.
    if (lifetime.count() <= 0) lifetime = std::chrono::seconds(current->RequestedTTLSeconds);
    lifetime = clampSessionLifetime(lifetime);
    std::string scope = decision.Scope.empty() ? current->RequestedScope : decision.Scope;
    auto s = broker.sessions->newSession("approval:" + current->RequesterConsumerID, "", lifetime,
                                         false, current->RequesterConsumerID);
    if (!s) return s.error();
    // These fields are set on a local session; it enters the store through view.insert below, once
    // the decision has been committed.
    s->LeaseSecretID = base::TrimSpace(current->SecretID);
    s->LeaseScope = base::TrimSpace(scope);
    if (s->LeaseScope.empty()) s->LeaseScope = "session";
    decision.GrantedTTLSeconds = std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
    decision.Scope = s->LeaseScope;
    lease = std::move(*s);
  }

  // This error stands if the callback below returns early, which leaves the approval pending.
  base::Result<ApprovalStore::Outcome> outcome = base::Fail(errVaultLocked);
  if (lease) {
    // Holding the session store's write lock over the check, the decision and the insert keeps its
    // state from changing between them. The approval store's mutex is taken inside it, so code
    // that needs both locks must keep that order to avoid deadlock.
    broker.sessions->WithWriteLock([&](brokerstate::SessionStore::WriteView& view) {
      if (view.locked() || view.activeCount(broker.sessions->now()) == 0) return;
      outcome = store->DecidePrepared(request.ApprovalID, decision, actor, true);
      // If another caller decided first, changed is false and the prepared lease is dropped.
      if (outcome && outcome->changed) view.insert(*lease);
    });
  } else {
    // Reached by denials and by grants whose entry was already settled at the first look.
    outcome = store->DecidePrepared(request.ApprovalID, decision, actor, grant);
  }
  if (!outcome) return outcome.error();

  reply.Approval = outcome->approval;
  reply.Changed = outcome->changed;
  const bool leaseOpened = lease && outcome->changed;
  reply.LeaseID = leaseOpened ? lease->ID : "";
  // A repeated decision still gets the current entry in the reply, but adds no audit record and
  // publishes nothing.
  if (!outcome->changed) return {};

  const Approval& a = outcome->approval;
  Json details = {{"action", "approval.decide"},
                  {"approval_id", a.ID},
                  {"decision", word},
                  {"secret_id", a.SecretID},
                  {"consumer_id", a.RequesterConsumerID}};
  // Only denials can carry a reason this far, as the form check refuses one on a grant.
  if (!decision.Reason.empty()) details["reason"] = decision.Reason;
  if (grant) {
    details["lease_id"] = reply.LeaseID;
    details["granted_ttl_s"] = decision.GrantedTTLSeconds;
    details["auth_method"] = base::TrimSpace(request.AuthMethod);
    details["hold_duration_ms"] = request.HoldDurationMS;
  }
  broker.appendAudit(grant ? "approve" : "deny", "daemon", details);
  if (broker.events) {
    broker.events->publish("approvals.changed", "{\"approval_id\":" + base::Quote(a.ID) +
                                                    ",\"status\":" + base::Quote(a.Status) + "}");
    if (leaseOpened) publishLeaseChanged(broker.events, {*lease}, brokerstate::kLeaseStatusActive);
    broker.events->publish("dashboard.changed", "{\"source\":\"approval.decide\"}");
  }
  return {};
}

// Both socket variants refuse every request without looking at it; the work is done by the Trusted
// functions above.
Error ListApprovalsOverSocket(const daemonclient::ListApprovalsRequest&, approvals::Response&) {
  return errApprovalPathUntrusted;
}

Error DecideApprovalOverSocket(const daemonclient::DecideApprovalRequest&, daemonclient::DecideApprovalResponse&) {
  return errApprovalPathUntrusted;
}

}  // namespace velk::broker
