#include "runtime/status.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "runtime/protocol.hpp"
#include "runtime/record_codec.hpp"
#include "runtime/version.hpp"

namespace velk::runtime {
namespace {

using base::Error;
using base::Json;
using base::OrderedJson;

app::dashboard::Session dashboardSession(base::Time opened, base::Time lastSeen,
                                         base::Time expires) {
  return app::dashboard::Session{opened, lastSeen, expires};
}

// The version built into the executable: the release version, else the development
// fallback. Neither VELK_VERSION nor a VERSION file is consulted.
std::string builtInVersion() {
  std::string built = base::TrimSpace(BuildVersionFunc());
  return built.empty() || built == "dev" ? "0.0.0-dev" : built;
}

void setSections(StatusResponse& out, const app::dashboard::Payload& payload) {
  out.Vault = payload.Vault;
  out.Leases = payload.Leases;
  out.Approvals = payload.Approvals;
  out.Audit = payload.Audit;
  out.Integrations = payload.Integrations;
  out.Daemon = payload.Daemon;
}

app::dashboard::Payload sections(const StatusResponse& v) {
  return app::dashboard::Payload{v.Vault, v.Leases, v.Approvals, v.Audit, v.Integrations, v.Daemon};
}

}  // namespace

OrderedJson ToJson(const StatusRequest&) { return OrderedJson::object(); }

OrderedJson ToJson(const StatusResponse& v) {
  OrderedJson j = OrderedJson::object();
  j["socket_path"] = v.SocketPath;
  j["pid"] = v.PID;
  j["started_at"] = base::FormatRFC3339Nano(v.StartedAt);
  j["active_sessions"] = v.ActiveSessions;
  OrderedJson list = OrderedJson::array();
  for (const SessionView& s : v.Sessions) list.push_back(ToJson(s));
  j["sessions"] = std::move(list);
  j["audit_degraded"] = v.AuditDegraded;
  if (v.AuditDegradedAt) j["audit_degraded_at"] = base::FormatRFC3339Nano(*v.AuditDegradedAt);
  j["process_identity_degraded"] = v.ProcessIdentityDegraded;
  if (!v.ProcessIdentityDegradedReason.empty()) {
    j["process_identity_degraded_reason"] = v.ProcessIdentityDegradedReason;
  }
  j["leases_count"] = v.LeasesCount;
  j["approvals_pending"] = v.ApprovalsPending;
  j["expiring_30m"] = v.Expiring30m;
  j["audit_health"] = v.AuditHealth;
  OrderedJson payload = app::dashboard::ToJson(sections(v));
  for (auto& [key, value] : payload.items()) j[key] = std::move(value);
  return j;
}

Error FromJson(const Json& j, StatusRequest&) {
  if (j.is_null() || j.is_object()) return {};
  return base::UnmarshalTypeError(base::KindName(j), "Go value of type runtime.StatusRequest");
}

Error FromJson(const Json& j, StatusResponse& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return base::UnmarshalTypeError(base::KindName(j), "Go value of type runtime.StatusResponse");
  }
  Error err = takeMember(base::GetString(j, "socket_path"), out.SocketPath);
  if (!err) err = takeMember(base::GetInt64(j, "pid"), out.PID);
  std::string started;
  if (!err) err = takeMember(base::GetString(j, "started_at"), started);
  if (!err && !started.empty()) err = takeMember(base::ParseRFC3339(started), out.StartedAt);
  if (!err) err = takeMember(base::GetInt64(j, "active_sessions"), out.ActiveSessions);
  if (err) return err;
  out.Sessions.clear();
  if (const Json* list = base::Member(j, "sessions"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) {
      return base::UnmarshalTypeError(base::KindName(*list), "[]runtime.SessionView", "sessions");
    }
    for (const Json& item : *list) {
      SessionView view;
      if (Error e = FromJson(item, view)) return e;
      out.Sessions.push_back(std::move(view));
    }
  }
  err = takeMember(base::GetBool(j, "audit_degraded"), out.AuditDegraded);
  std::string degradedAt;
  if (!err) err = takeMember(base::GetString(j, "audit_degraded_at"), degradedAt);
  if (!err && !degradedAt.empty()) {
    auto t = base::ParseRFC3339(degradedAt);
    if (!t) return t.error();
    out.AuditDegradedAt = *t;
  }
  if (!err)
    err = takeMember(base::GetBool(j, "process_identity_degraded"), out.ProcessIdentityDegraded);
  if (!err) {
    err = takeMember(base::GetString(j, "process_identity_degraded_reason"),
                     out.ProcessIdentityDegradedReason);
  }
  if (!err) err = takeMember(base::GetInt64(j, "leases_count"), out.LeasesCount);
  if (!err) err = takeMember(base::GetInt64(j, "approvals_pending"), out.ApprovalsPending);
  if (!err) err = takeMember(base::GetInt64(j, "expiring_30m"), out.Expiring30m);
  if (!err) err = takeMember(base::GetString(j, "audit_health"), out.AuditHealth);
  if (err) return err;
  app::dashboard::Payload payload;
  if (Error e = app::dashboard::FromJson(j, payload)) return e;
  setSections(out, payload);
  return {};
}

namespace {

// The dashboard sections over one snapshot of the live sessions.
app::dashboard::Payload payloadOf(base::Time startedAt, const SessionStore& sessions,
                                  const std::vector<Session>& live, const AuditState& auditState,
                                  const httpSideStatus& http, std::int64_t pendingApprovals,
                                  std::int64_t oldestPendingAgeS) {
  app::dashboard::Input in;
  in.Now = sessions.now();
  in.StartedAt = startedAt;
  in.Sessions.reserve(live.size());
  std::vector<app::dashboard::Session> leases;
  leases.reserve(live.size());
  for (const Session& s : live) {
    in.Sessions.push_back(dashboardSession(s.OpenedAt, s.LastSeenAt, s.ExpiresAt));
    if (!s.Internal) leases.push_back(dashboardSession(s.OpenedAt, s.LastSeenAt, s.ExpiresAt));
  }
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
  return app::dashboard::Build(in);
}

}  // namespace

app::dashboard::Payload buildDashboardPayload(base::Time startedAt, SessionStore& sessions,
                                              const AuditState& auditState,
                                              const httpSideStatus& http,
                                              std::int64_t pendingApprovals,
                                              std::int64_t oldestPendingAgeS) {
  return payloadOf(startedAt, sessions, sessions.Snapshot(), auditState, http, pendingApprovals,
                   oldestPendingAgeS);
}

StatusResponse buildStatusResponse(base::Time startedAt, SessionStore& sessions,
                                   const AuditState& auditState, const httpSideStatus& http,
                                   std::int64_t pendingApprovals, const paths::Paths& paths,
                                   std::int64_t oldestPendingAgeS,
                                   const std::pair<bool, std::string>& identity) {
  // One snapshot serves the session list and the dashboard, so their counts agree.
  const std::vector<Session> live = sessions.Snapshot();
  const auto [auditDegraded, degradedAt] = auditState.Snapshot();
  const app::dashboard::Payload payload =
      payloadOf(startedAt, sessions, live, auditState, http, pendingApprovals, oldestPendingAgeS);

  StatusResponse out;
  out.SocketPath = paths.SocketPath;
  out.PID = static_cast<std::int64_t>(::getpid());
  out.StartedAt = startedAt;
  out.ActiveSessions = static_cast<std::int64_t>(live.size());
  out.LeasesCount = out.ActiveSessions;
  out.Sessions.reserve(live.size());
  for (const Session& s : live) out.Sessions.push_back(s.View());
  out.AuditDegraded = auditDegraded;
  out.AuditDegradedAt = degradedAt;
  out.ProcessIdentityDegraded = identity.first;
  out.ProcessIdentityDegradedReason = identity.second;
  out.ApprovalsPending = pendingApprovals;
  out.Expiring30m = payload.Leases.ExpiringSoon;
  out.AuditHealth = auditDegraded ? "degraded" : "ok";
  setSections(out, payload);
  return out;
}

base::Result<StatusResponse> CallStatus(Client& client, const base::Context& ctx) {
  return callRecord<StatusResponse>(client, ctx, "VELK.Status", StatusRequest{});
}

}  // namespace velk::runtime
