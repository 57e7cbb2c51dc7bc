// The daemon's status reply (`VELK.Status`), which carries the dashboard sections the local
// HTTP API shows as well.
//
// The reply tells a caller which daemon answers (socket path, process id, start time), its
// live sessions, its health flags and counts, and the six dashboard sections. Nothing here
// changes state, opens the vault or fails. Plain values and functions over the shared stores:
// safe to call from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "brokerstate/audit_health.hpp"
#include "brokerstate/sessions.hpp"
#include "dashboard/dashboard.hpp"
#include "paths/paths.hpp"

namespace velk::daemonclient {

class Client;

struct StatusRequest {};

struct StatusResponse {
  std::string SocketPath;                     // "socket_path"
  std::int64_t PID = 0;                       // "pid"
  base::Time StartedAt;                       // "started_at"
  std::int64_t ActiveSessions = 0;            // "active_sessions"
  std::vector<brokerstate::SessionView> Sessions;  // "sessions": [] when empty
  bool AuditDegraded = false;                 // "audit_degraded"
  std::optional<base::Time> AuditDegradedAt;  // "audit_degraded_at", omitted when absent
  bool ProcessIdentityDegraded = false;       // "process_identity_degraded"
  std::string ProcessIdentityDegradedReason;  // "process_identity_degraded_reason",
                                              // omitted when empty
  std::int64_t LeasesCount = 0;               // "leases_count"
  std::int64_t ApprovalsPending = 0;          // "approvals_pending"
  std::int64_t Expiring30m = 0;               // "expiring_30m"
  std::string AuditHealth;                    // "audit_health": "ok" or "degraded"
  dashboard::Vault Vault;                     // "vault"
  dashboard::Leases Leases;                   // "leases"
  dashboard::Approvals Approvals;             // "approvals"
  dashboard::Audit Audit;                     // "audit"
  dashboard::Integrations Integrations;       // "integrations"
  dashboard::Daemon Daemon;                   // "daemon"
};

base::OrderedJson ToJson(const StatusRequest& v);
base::OrderedJson ToJson(const StatusResponse& v);
base::Error FromJson(const base::Json& j, StatusRequest& out);
base::Error FromJson(const base::Json& j, StatusResponse& out);

// Where the HTTP side stands, as the dashboard shows it.
struct httpSideStatus {
  std::string host;
  std::int64_t port = 0;
  std::string error;  // why it does not serve; empty while it serves
};

// The whole reply; `identity` is the process-identity health (flag and reason).
StatusResponse buildStatusResponse(base::Time startedAt, brokerstate::SessionStore& sessions,
                                   const brokerstate::AuditState& auditState,
                                   const httpSideStatus& http, std::int64_t pendingApprovals,
                                   const paths::Paths& paths, std::int64_t oldestPendingAgeS,
                                   const std::pair<bool, std::string>& identity);

// `VELK.Status` over an open client.
base::Result<StatusResponse> CallStatus(Client& client, const base::Context& ctx);

}  // namespace velk::daemonclient
