/*
 * Builds the daemon's status reply, converts it to and from JSON, and requests it over a client.
 * `buildStatusResponse` takes one snapshot of the live sessions, lets `dashboard::Build` derive
 * the six sections from it, and copies these beside the reply's own members. In JSON both groups
 * share one flat object: `ToJson` merges the dashboard's members into the record's, and `FromJson`
 * reads the same object twice, once for each group.
 */
#include "daemonclient/status.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "base/text.hpp"
#include "daemonclient/build_stamp.hpp"
#include "daemonclient/protocol.hpp"
#include "daemonclient/record_codec.hpp"
#include "daemonclient/version.hpp"

namespace velk::daemonclient {
namespace {

using base::Error;
using base::Json;
using base::OrderedJson;

// All three arguments have the same type, so a swapped pair would still compile; the order must
// match the fields of `dashboard::Session`.
dashboard::Session dashboardSession(base::Time opened, base::Time lastSeen, base::Time expires) {
  return dashboard::Session{opened, lastSeen, expires};
}

// The version built into the executable: the release version, else the development
// fallback. Neither a test override nor a VERSION file is consulted.
std::string builtInVersion() {
  // Only an exact "dev" or a blank stamp falls back: " 1.4.0 " gives "1.4.0", while "dev" gives
  // "0.0.0-dev".
  std::string built = base::TrimSpace(kBuildStamp.version);
  return built.empty() || built == "dev" ? "0.0.0-dev" : built;
}

// Inverse of `sections`: a section added to the payload has to be added to both, or it is lost in
// one direction.
void setSections(StatusResponse& out, const dashboard::Payload& payload) {
  out.Vault = payload.Vault;
  out.Leases = payload.Leases;
  out.Approvals = payload.Approvals;
  out.Audit = payload.Audit;
  out.Integrations = payload.Integrations;
  out.Daemon = payload.Daemon;
}

// The initializer is positional, so its order must follow the declaration order of
// `dashboard::Payload`.
dashboard::Payload sections(const StatusResponse& v) {
  return dashboard::Payload{v.Vault, v.Leases, v.Approvals, v.Audit, v.Integrations, v.Daemon};
}

}  // namespace

// The members of each record, in declaration order. The dashboard sections of a status follow
// its own members at the same level; they are written and read by the dashboard's codec.

template <typename V, base::RecordOf<StatusRequest> R>
void Describe(V&, R&) {}

template <typename V, base::RecordOf<StatusResponse> R>
void Describe(V& v, R& r) {
  v.Str("socket_path", r.SocketPath);
  v.Int("pid", r.PID);
  v.TimeText("started_at", r.StartedAt);
  v.Int("active_sessions", r.ActiveSessions);
  v.RecordList("sessions", r.Sessions, "[]runtime.SessionView");
  v.Bool("audit_degraded", r.AuditDegraded);
  v.TimeText("audit_degraded_at", r.AuditDegradedAt);
  v.Bool("process_identity_degraded", r.ProcessIdentityDegraded);
  v.Str("process_identity_degraded_reason", r.ProcessIdentityDegradedReason, base::Empty::omit);
  v.Int("leases_count", r.LeasesCount);
  v.Int("approvals_pending", r.ApprovalsPending);
  v.Int("expiring_30m", r.Expiring30m);
  v.Str("audit_health", r.AuditHealth);
}

VELK_RUNTIME_RECORD_CODEC(StatusRequest)

OrderedJson ToJson(const StatusResponse& v) {
  OrderedJson j = base::WriteRecord(v);
  OrderedJson payload = dashboard::ToJson(sections(v));
  // Assignment by key appends the sections after the record's own members, in the dashboard's
  // order; a section sharing a name with a record member would overwrite it.
  for (auto& [key, value] : payload.items()) j[key] = std::move(value);
  return j;
}

Error FromJson(const Json& j, StatusResponse& out) {
  // A JSON null is accepted and leaves `out` as it was.
  if (j.is_null()) return {};
  if (Error e = base::ReadRecord(j, out, "Go value of type runtime.StatusResponse")) return e;
  // Reading into a fresh payload means that sections absent from `j` come out as defaults rather
  // than keeping old values of `out`. If the dashboard part fails, the sections of `out` stay
  // untouched, though the record's own members have already been read.
  dashboard::Payload payload;
  if (Error e = dashboard::FromJson(j, payload)) return e;
  setSections(out, payload);
  return {};
}

namespace {

// The dashboard sections over one snapshot of the live sessions: every live session, the
// visible ones as leases, the audit health, the pending approvals and the HTTP side as given.
dashboard::Payload payloadOf(base::Time startedAt, const brokerstate::SessionStore& sessions,
                             const std::vector<brokerstate::Session>& live,
                             const brokerstate::AuditState& auditState, const httpSideStatus& http,
                             std::int64_t pendingApprovals, std::int64_t oldestPendingAgeS) {
  dashboard::Input in;
  // The time is read after the caller took the snapshot, so a session in `live` may have expired
  // by now; `Build` therefore compares each expiry with this time again.
  in.Now = sessions.now();
  in.StartedAt = startedAt;
  in.Sessions.reserve(live.size());
  std::vector<dashboard::Session> leases;
  leases.reserve(live.size());
  for (const brokerstate::Session& s : live) {
    in.Sessions.push_back(dashboardSession(s.OpenedAt, s.LastSeenAt, s.ExpiresAt));
    // Internal sessions count towards the vault's state but are not shown as leases: three live
    // sessions, one of them internal, give three sessions and two leases.
    if (!s.Internal) leases.push_back(dashboardSession(s.OpenedAt, s.LastSeenAt, s.ExpiresAt));
  }
  // This is set even when the list is empty; left unset, `Build` would fall back to all sessions
  // and show the internal ones as leases.
  in.Leases = std::move(leases);
  in.IdleTTL = sessions.idleTTL();
  in.AuditDegraded = auditState.Snapshot().first;
  in.PendingApprovals = pendingApprovals;
  in.OldestPendingAgeS = oldestPendingAgeS;
  in.Version = builtInVersion();
  in.HTTPHost = http.host;
  in.HTTPPort = http.port;
  in.HTTPError = http.error;
  in.LastVerifiedAt = auditState.LastVerifiedAt();
  return dashboard::Build(in);
}

}  // namespace

StatusResponse buildStatusResponse(base::Time startedAt, brokerstate::SessionStore& sessions,
                                   const brokerstate::AuditState& auditState,
                                   const httpSideStatus& http, std::int64_t pendingApprovals,
                                   const paths::Paths& paths, std::int64_t oldestPendingAgeS,
                                   const std::pair<bool, std::string>& identity) {
  // One snapshot serves the session list and the dashboard, so their counts agree.
  const std::vector<brokerstate::Session> live = sessions.Snapshot();
  const auto [auditDegraded, degradedAt] = auditState.Snapshot();
  const dashboard::Payload payload =
      payloadOf(startedAt, sessions, live, auditState, http, pendingApprovals, oldestPendingAgeS);

  StatusResponse out;
  out.SocketPath = paths.SocketPath;
  out.PID = static_cast<std::int64_t>(::getpid());
  out.StartedAt = startedAt;
  out.ActiveSessions = static_cast<std::int64_t>(live.size());
  out.LeasesCount = out.ActiveSessions;
  out.Sessions.reserve(live.size());
  for (const brokerstate::Session& s : live) out.Sessions.push_back(s.View());
  out.AuditDegraded = auditDegraded;
  out.AuditDegradedAt = degradedAt;
  out.ProcessIdentityDegraded = identity.first;
  out.ProcessIdentityDegradedReason = identity.second;
  out.ApprovalsPending = pendingApprovals;
  // Taken from the dashboard instead of counted again, so it equals `expiring_soon` in the leases
  // section and likewise leaves out internal sessions.
  out.Expiring30m = payload.Leases.ExpiringSoon;
  out.AuditHealth = auditDegraded ? "degraded" : "ok";
  setSections(out, payload);
  return out;
}

base::Result<StatusResponse> CallStatus(Client& client, const base::Context& ctx) {
  return callRecord<StatusResponse>(client, ctx, "VELK.Status", StatusRequest{});
}

}  // namespace velk::daemonclient
