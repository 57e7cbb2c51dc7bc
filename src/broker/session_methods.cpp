// The session methods of the broker and the helpers they share with the other methods.
#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/quote.hpp"
#include "base/text.hpp"
#include "broker/broker.hpp"
#include "broker/method_table.hpp"

namespace velk::broker {
namespace {

using base::Error;
using base::Json;

// A product that does not fit becomes the nearest limit instead of wrapping round. TTLSeconds of
// 10,000,000,000 times 1,000,000,000 is 10^19, above the int64 maximum of about 9.22 * 10^18, so
// requestedLifetime gets that maximum and clampSessionLifetime brings it down to
// kMaxSessionLifetime. A wrapped product could pass for an unrelated, shorter lifetime.
std::int64_t saturatingMul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    // After an overflow neither factor is zero, so differing signs mean a product below the
    // minimum and equal signs one above the maximum.
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

}  // namespace

// Both factors convert to nanoseconds. A positive TTLMillis wins: 1500 gives 1,500,000,000 even
// when TTLSeconds is set too. Otherwise TTLSeconds is used as it stands, so zero and negative
// values pass through and are left to clampSessionLifetime.
base::Duration requestedLifetime(const daemonclient::OpenSessionRequest& request) {
  if (request.TTLMillis > 0) return base::Duration(saturatingMul(request.TTLMillis, 1'000'000));
  return base::Duration(saturatingMul(request.TTLSeconds, 1'000'000'000));
}

// Zero and negative lifetimes give the longest one allowed, not an expired session, so a request
// that names no TTL gets kMaxSessionLifetime.
base::Duration clampSessionLifetime(base::Duration lifetime) {
  if (lifetime.count() <= 0 || lifetime > kMaxSessionLifetime) return kMaxSessionLifetime;
  return lifetime;
}

// Nothing is returned, so a failed append neither stops nor undoes the call being audited; it
// shows only in the audit health, when there is one.
void brokerRPC::appendAudit(std::string_view type, std::string_view actor,
                            const Json& details) const {
  if (!audit) {
    if (auditState) auditState->RecordAppendResult(ErrAuditLoggerUnavailable);
    return;
  }
  auto appended = audit->Append(type, actor, details);
  if (auditState) auditState->RecordAppendResult(appended ? Error() : appended.error());
  // Listeners are told of a change only once the entry has been appended.
  if (appended && events) {
    events->publish("audit.changed", "{\"type\":" + base::Quote(type) + "}");
  }
}

// Without a secrets object the value is read from the environment at each call, and an unset
// variable gives an empty secret rather than an error.
base::SecretString brokerRPC::daemonSecret(std::string_view name) const {
  if (secrets) return secrets->Get(name);
  return base::SecretString(env().processes.Getenv(name).value_or(""));
}

base::Result<audit::LogPtr> brokerRPC::freshAuditLog() const {
  if (newAuditLog) return newAuditLog();
  return audit::NewForPaths(paths, env());
}

// The key is first tried on a log from newAuditLog and must verify something there: the whole
// chain, or a keyed event ahead of the first break. Giving the key to the log in use is the last
// step, so each error return comes before it.
Error installAuditHMACKey(const audit::LogPtr& log, base::ByteView key,
                          const AuditLogSource& newAuditLog) {
  // A missing log or an empty key counts as success, which lets a session be opened without a key.
  if (!log || key.size() == 0) return {};
  if (key.size() != 32) return Error::New("audit HMAC key must be 32 bytes");
  auto fresh = newAuditLog();
  if (!fresh) return base::Errorf(fresh.error(), "verify audit HMAC key: {}", fresh.error());
  auto events = (*fresh)->Events();
  if (!events) return base::Errorf(events.error(), "verify audit HMAC key: {}", events.error());
  auto isKeyed = [](const audit::Event& e) { return e.Scheme == audit::kSchemeHMACSHA256; };
  // A chain with no keyed event cannot prove a key, whatever its verification reports, so it is
  // refused before the key is tried. The scheme is only a label on the event; VerifyDetailed
  // settles whether the key matches.
  if (std::none_of(events->begin(), events->end(), isKeyed)) {
    return Error::New(
        "audit HMAC key cannot be adopted before an existing keyed audit chain is present");
  }
  (*fresh)->WithKey(key);
  auto report = (*fresh)->VerifyDetailed();
  if (!report) {
    return base::Errorf(report.error(), "audit HMAC key does not verify existing audit chain: {}",
                        report.error());
  }
  if (!report->OK) {
    // A break after at least one keyed event that the key verified still proves the key.
    const std::int64_t corruptAt = report->FirstCorruptionAt.value_or(0);
    // With the first break at 7, a keyed event at 5 is enough to accept the key, but a chain whose
    // first keyed event is 7 is refused. An unreported position counts as 0, and no sequence of 0
    // or more lies below that, so the key is refused then too.
    bool verifiedBeforeBreak = std::any_of(events->begin(), events->end(), [&](const auto& e) {
      return isKeyed(e) && e.Sequence < corruptAt;
    });
    if (!verifiedBeforeBreak) {
      Error cause = report->Err ? report->Err : Error::New("audit chain does not verify");
      return base::Errorf(cause, "audit HMAC key does not verify existing audit chain: {}", cause);
    }
  }
  log->WithKey(key);
  return {};
}

// Internal sessions and those without an id are left out, and the count covers only what is
// listed. Three sessions of which one is internal give two ids, two leases, a "revoked_count" of 2
// and no "lease_id", which appears only for exactly one id.
std::string leaseChangedEventPayload(const std::vector<brokerstate::Session>& sessions,
                                     std::string_view status) {
  base::OrderedJson ids = base::OrderedJson::array();
  base::OrderedJson leases = base::OrderedJson::array();
  for (const brokerstate::Session& s : sessions) {
    if (s.Internal || s.ID.empty()) continue;
    ids.push_back(s.ID);
    brokerstate::Lease lease = brokerstate::sessionLeaseView(s);
    // The caller's status replaces the one derived from the session, because RevokeSession passes
    // a copy taken before the revocation. An empty status keeps the derived one.
    if (!status.empty()) lease.Status = std::string(status);
    leases.push_back(ToJson(lease));
  }
  base::OrderedJson out = base::OrderedJson::object();
  if (ids.size() == 1) out["lease_id"] = ids[0];
  out["lease_ids"] = std::move(ids);
  // Must be read before the array is moved into the result.
  const std::size_t count = leases.size();
  out["leases"] = std::move(leases);
  out["revoked_count"] = count;
  out["status"] = std::string(status);
  return base::Encode(out);
}

// Both topics carry the same payload. They are published even when no session is left to list,
// with empty arrays and a count of 0.
void publishLeaseChanged(const brokerstate::EventHubPtr& hub,
                         const std::vector<brokerstate::Session>& sessions,
                         std::string_view status) {
  if (!hub) return;
  const std::string payload = leaseChangedEventPayload(sessions, status);
  hub->publish("leases.changed", payload);
  hub->publish("access.changed", payload);
}

Error brokerRPC::OpenSession(const daemonclient::OpenSessionRequest& request,
                             daemonclient::OpenSessionResponse& reply) const {
  if (request.HostLabel.empty()) return Error::New("host_label is required");
  // The socket refuses these before the call; in-process callers meet the same bounds here.
  for (const auto& [member, value] : {std::pair<std::string_view, std::string_view>{
                                          "host_label", request.HostLabel},
                                      {"project_root", request.ProjectRoot},
                                      {"consumer_name", request.ConsumerName}}) {
    if (Error err = checkTextBound(member, value)) return err;
  }
  base::Duration lifetime = requestedLifetime(request);
  // The key is settled before the session is opened, so a refused key leaves no session behind,
  // only a "deny" entry.
  if (Error err = installAuditHMACKey(audit, request.AuditHMACKey,
                                      [this] { return freshAuditLog(); })) {
    appendAudit("deny", "daemon",
                Json{{"action", "session.open.reject"}, {"reason", "untrusted_audit_hmac_key"}});
    return err;
  }
  lifetime = clampSessionLifetime(lifetime);
  // A socket peer that asks for an internal session is not refused; the flag is dropped and it
  // gets an ordinary one, which is announced as a lease.
  const bool internal = request.Internal && inProcess;
  auto session = sessions->open(request.HostLabel, request.ProjectRoot, lifetime, request.AgentSafe,
                                request.ConsumerName, internal);
  if (!session) return session.error();

  reply.SessionID = session->ID;
  reply.SessionToken = session->Token;
  reply.LocalUser = session->LocalUser;
  reply.HostLabel = session->HostLabel;
  reply.ProjectRoot = session->ProjectRoot;
  reply.AgentSafe = session->AgentSafe;
  reply.ConsumerName = session->ConsumerName;
  reply.Internal = session->Internal;
  reply.LastSeenAt = session->LastSeenAt;
  reply.ExpiresAt = session->ExpiresAt;

  appendAudit("approve", "daemon",
              Json{{"action", "session.open"},
                   {"host_label", session->HostLabel},
                   {"project_root", session->ProjectRoot},
                   {"agent_safe", session->AgentSafe},
                   {"consumer_name", session->ConsumerName}});
  if (events) {
    // The cast drops fractions of a second: 899.9 seconds left are published as 899.
    const auto remaining =
        std::chrono::duration_cast<std::chrono::seconds>(session->ExpiresAt.Sub(sessions->now()));
    events->publish("vault.unlocked",
                    "{\"remaining_ttl\":" + std::to_string(remaining.count()) + "}");
    // For an internal session the payload would list nothing, so the lease topics stay quiet.
    if (!session->Internal)
      publishLeaseChanged(events, {*session}, brokerstate::kLeaseStatusActive);
    events->publish("dashboard.changed", "{\"source\":\"session.open\"}");
  }
  return {};
}

Error brokerRPC::ResolveSession(const daemonclient::ResolveSessionRequest& request,
                                daemonclient::ResolveSessionResponse& reply) const {
  if (request.SessionToken.empty()) return Error::New("session_token is required");
  auto session = sessions->Resolve(request.SessionToken.view());
  if (!session) return Error::New("session not found");
  reply.Session = session->View();
  return {};
}

Error brokerRPC::RevokeSession(const daemonclient::RevokeSessionRequest& request,
                               daemonclient::RevokeSessionResponse& reply) const {
  if (request.SessionToken.empty()) return Error::New("session_token is required");
  // Resolved before the revocation, because the audit entry and the lease event below need the
  // session's data.
  std::optional<brokerstate::Session> session = sessions->Resolve(request.SessionToken.view());
  reply.Revoked = sessions->Revoke(request.SessionToken.view());
  reply.RevokedCount = 0;
  // A token that revokes nothing is not an error: the reply says so, and neither an audit entry
  // nor an event follows.
  if (!reply.Revoked) return {};
  // Revoke succeeds only for a session that Resolve has just found live.
  brokerstate::Session revoked = session.value_or(brokerstate::Session{});
  appendAudit("deny", "daemon", Json{{"action", "session.revoke"}, {"session_id", revoked.ID}});
  if (events) {
    publishLeaseChanged(events, {revoked}, brokerstate::kLeaseStatusRevoked);
    events->publish("dashboard.changed", "{\"source\":\"session.revoke\"}");
  }
  return {};
}

// The audit entry and the events are made even when there was nothing to revoke. The reply counts
// every session returned by RevokeAll, whereas the lease payload skips internal ones.
Error brokerRPC::RevokeAllSessions(const daemonclient::RevokeAllSessionsRequest&,
                                   daemonclient::RevokeAllSessionsResponse& reply) const {
  std::vector<brokerstate::Session> revoked = sessions->RevokeAll();
  reply.RevokedCount = static_cast<std::int64_t>(revoked.size());
  appendAudit("deny", "daemon",
              Json{{"action", "session.revoke_all"}, {"revoked_count", reply.RevokedCount}});
  if (events) {
    publishLeaseChanged(events, revoked, brokerstate::kLeaseStatusRevoked);
    events->publish("dashboard.changed", "{\"source\":\"session.revoke_all\"}");
  }
  return {};
}

// Locking works by revoking all sessions, and Locked is reported true however many there were.
Error brokerRPC::LockVault(const daemonclient::LockVaultRequest& request,
                           daemonclient::LockVaultResponse& reply) const {
  std::vector<brokerstate::Session> revoked = sessions->RevokeAll();
  reply.RevokedCount = static_cast<std::int64_t>(revoked.size());
  reply.Locked = true;
  const std::string cause = base::TrimSpace(request.Cause);
  Json details{{"action", "vault.lock"}, {"revoked_count", reply.RevokedCount}};
  // A cause of only spaces is trimmed to nothing: the audit entry then has no "cause", while the
  // event below says "manual".
  if (!cause.empty()) details["cause"] = cause;
  appendAudit("deny", "daemon", details);
  if (events) {
    events->publish("vault.locked",
                    "{\"cause\":" + base::Quote(cause.empty() ? "manual" : cause) + "}");
    publishLeaseChanged(events, revoked, brokerstate::kLeaseStatusRevoked);
    events->publish("dashboard.changed", "{\"source\":\"vault.lock\"}");
  }
  return {};
}

}  // namespace velk::broker
