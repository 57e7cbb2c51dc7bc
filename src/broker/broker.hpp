// The broker service: the daemon's methods behind the socket protocol.
//
// A `brokerRPC` is a cheap copy made per connection (and in process by the local HTTP API):
// it holds the shared stores, audit log, audit health and event hub by reference, plus what
// is particular to its caller (the peer's process id, the in-process flag). Each method takes
// one request record, fills one reply record and returns only an error, whose text is all the
// caller sees. The methods keep no lock of their own; the shared objects guard themselves, so
// copies may run methods on several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "audit/log.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/environment.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "brokerstate/audit_health.hpp"
#include "brokerstate/events.hpp"
#include "brokerstate/sessions.hpp"
#include "daemonclient/manager.hpp"
#include "daemonclient/protocol.hpp"
#include "paths/paths.hpp"

namespace velk::broker {

// The longest session a caller can open, and what a lifetime of zero or less becomes.
inline constexpr base::Duration kMaxSessionLifetime = std::chrono::minutes(30);

inline const base::Error ErrAuditLoggerUnavailable =
    base::Error::Sentinel("audit logger unavailable");

// Makes a fresh handle on the per-user audit log (the real one is `audit::New`).
using AuditLogSource = std::function<base::Result<audit::LogPtr>()>;

class daemonState;

struct brokerRPC {
  paths::Paths paths;
  base::Time startedAt;
  std::shared_ptr<brokerstate::SessionStore> sessions;
  audit::LogPtr audit;  // may be null: the log could not be made
  std::shared_ptr<brokerstate::AuditState> auditState;
  brokerstate::EventHubPtr events;  // may be null
  std::uint32_t peerPID = 0;  // 0 when unknown
  bool inProcess = false;     // only the local HTTP API's own copies
  AuditLogSource newAuditLog;  // for verifying a key a caller hands over (empty: `audit::New`)
  // What the daemon run keeps beside the server state (approvals, process bindings, jobs, the
  // HTTP side's status); null outside a daemon run.
  std::shared_ptr<daemonState> daemon;
  // The secrets the daemon was started with; null: the environment's variables.
  std::shared_ptr<const daemonclient::DaemonSecrets> secrets;

  // The environment the run works in: the one its session store was made with.
  const base::Environment& env() const { return sessions->env(); }
  // The daemon's secret `name` (`DaemonSecrets::Get`), else the environment's ("" when unset).
  base::SecretString daemonSecret(std::string_view name) const;
  // A fresh handle on the audit log, from `newAuditLog` when set.
  base::Result<audit::LogPtr> freshAuditLog() const;

  // name "velk", the program's version and the current time. Never fails.
  base::Error Ping(const daemonclient::PingRequest& request,
                   daemonclient::PingResponse& reply) const;
  // Errors: "host_label is required", the audit-key errors of `installAuditHMACKey`, the
  // store's errors.
  base::Error OpenSession(const daemonclient::OpenSessionRequest& request,
                          daemonclient::OpenSessionResponse& reply) const;
  // Errors: "session_token is required", "session not found".
  base::Error ResolveSession(const daemonclient::ResolveSessionRequest& request,
                             daemonclient::ResolveSessionResponse& reply) const;
  // Errors: "session_token is required". An unknown or ended token answers revoked false.
  base::Error RevokeSession(const daemonclient::RevokeSessionRequest& request,
                            daemonclient::RevokeSessionResponse& reply) const;
  base::Error RevokeAllSessions(const daemonclient::RevokeAllSessionsRequest& request,
                                daemonclient::RevokeAllSessionsResponse& reply) const;
  // Revokes every live session; the vault file is not touched. Never fails.
  base::Error LockVault(const daemonclient::LockVaultRequest& request,
                        daemonclient::LockVaultResponse& reply) const;

  // Appends one audit event, records the outcome in the audit health and, on success,
  // publishes "audit.changed". Never fails its caller.
  void appendAudit(std::string_view type, std::string_view actor, const base::Json& details) const;
};

// The lifetime a request asks for: `ttl_millis` milliseconds when positive, else
// `ttl_seconds` seconds, saturating at the limits of 64-bit nanoseconds.
base::Duration requestedLifetime(const daemonclient::OpenSessionRequest& request);
// Zero or less, or more than 30 minutes, becomes 30 minutes.
base::Duration clampSessionLifetime(base::Duration lifetime);

// Adopts the audit key a caller holds for the daemon's `log`, once it has verified the
// existing keyed chain on a fresh handle from `newAuditLog`; nothing for a null log or an empty
// key. Errors: "audit HMAC key must
// be 32 bytes", "verify audit HMAC key: ...", "audit HMAC key cannot be adopted before an
// existing keyed audit chain is present", "audit HMAC key does not verify existing audit
// chain: ...".
base::Error installAuditHMACKey(const audit::LogPtr& log, base::ByteView key,
                                const AuditLogSource& newAuditLog);

// The data of "leases.changed" and "access.changed": the leases of the sessions that are not
// internal, each with `status` when that is not empty.
std::string leaseChangedEventPayload(const std::vector<brokerstate::Session>& sessions,
                                     std::string_view status);
// Publishes that payload as "leases.changed" and as "access.changed"; nothing without a hub.
void publishLeaseChanged(const brokerstate::EventHubPtr& hub,
                         const std::vector<brokerstate::Session>& sessions,
                         std::string_view status);

}  // namespace velk::broker
