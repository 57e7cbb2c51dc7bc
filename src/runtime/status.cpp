/*
 * Builds the daemon's status answer, converts it to and from JSON and offers the client call that
 * fetches it. buildStatusResponse takes one snapshot of the live sessions, has payloadOf derive
 * the dashboard sections from it and puts both into a StatusResponse. In JSON the sections are not
 * nested: ToJson merges their members into the top-level object, and FromJson reads them back from
 * that same object.
 */
#include "runtime/status.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/text.hpp"
#include "runtime/protocol.hpp"
#include "runtime/record_codec.hpp"
#include "runtime/version.hpp"

namespace velk::runtime {
namespace {

using base::Error;
using base::Json;
using base::OrderedJson;

// The three parameters share one type, so the compiler cannot catch a swap: the order is opened,
// last seen, expires.
dashboard::Session dashboardSession(base::Time opened, base::Time lastSeen, base::Time expires) {
  return dashboard::Session{opened, lastSeen, expires};
}

// The version built into the executable: the release version, else the development
// fallback. Neither VELK_VERSION nor a VERSION file is consulted.
std::string builtInVersion() {
  std::string built = base::TrimSpace(BuildVersionFunc());
  // An empty build version and "dev" both become "0.0.0-dev"; a version such as "1.4.0" is
  // returned as it is.
  return built.empty() || built == "dev" ? "0.0.0-dev" : built;
}

// The reverse of sections() below. A new dashboard section has to be added to both, or it is lost
// on the way into or out of the response.
void setSections(StatusResponse& out, const dashboard::Payload& payload) {
  out.Vault = payload.Vault;
  out.Leases = payload.Leases;
  out.Approvals = payload.Approvals;
  out.Audit = payload.Audit;
  out.Integrations = payload.Integrations;
  out.Daemon = payload.Daemon;
}

dashboard::Payload sections(const StatusResponse& v) {
  // Filled by position, so this order must match the member order of dashboard::Payload.
  return dashboard::Payload{v.Vault, v.Leases, v.Approvals, v.Audit, v.Integrations, v.Daemon};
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
  // Written only when a time is set, so a reader must accept that the member is absent; the same
  // holds for the reason below when it is empty.
  if (v.AuditDegradedAt) j["audit_degraded_at"] = base::FormatRFC3339Nano(*v.AuditDegradedAt);
  j["process_identity_degraded"] = v.ProcessIdentityDegraded;
  if (!v.ProcessIdentityDegradedReason.empty()) {
    j["process_identity_degraded_reason"] = v.ProcessIdentityDegradedReason;
  }
  j["leases_count"] = v.LeasesCount;
  j["approvals_pending"] = v.ApprovalsPending;
  j["expiring_30m"] = v.Expiring30m;
  j["audit_health"] = v.AuditHealth;
  OrderedJson payload = dashboard::ToJson(sections(v));
  // Section members follow the fixed ones. A section whose key equals one written above would
  // replace that value, so the keys must stay distinct.
  for (auto& [key, value] : payload.items()) j[key] = std::move(value);
  return j;
}

Error FromJson(const Json& j, StatusRequest&) {
  // The request has no members to read, so whatever an object contains is ignored.
  if (j.is_null() || j.is_object()) return {};
  return notAnObject(j, "StatusRequest");
}

Error FromJson(const Json& j, StatusResponse& out) {
  // Null leaves the output exactly as it was, including its session list.
  if (j.is_null()) return {};
  if (!j.is_object()) return notAnObject(j, "StatusResponse");
  base::MemberReader r(j);
  r.Str("socket_path", out.SocketPath);
  r.Int("pid", out.PID);
  r.TimeText("started_at", out.StartedAt);
  r.Int("active_sessions", out.ActiveSessions);
  // Reader errors are collected in r.err and tested in groups. Testing here reports a bad earlier
  // member ahead of a bad session.
  if (r.err) return r.err;
  // Cleared even when the "sessions" member is absent, so a reused output does not keep old
  // entries.
  out.Sessions.clear();
  if (const Json* list = r.FindArray("sessions", "[]runtime.SessionView")) {
    for (const Json& item : *list) {
      SessionView view;
      // One bad entry fails the whole decode, and the output then keeps the members and sessions
      // read so far. A null entry is no error and adds a view as constructed.
      if (Error e = FromJson(item, view)) return e;
      out.Sessions.push_back(std::move(view));
    }
  }
  r.Bool("audit_degraded", out.AuditDegraded);
  r.TimeText("audit_degraded_at", out.AuditDegradedAt);
  r.Bool("process_identity_degraded", out.ProcessIdentityDegraded);
  r.Str("process_identity_degraded_reason", out.ProcessIdentityDegradedReason);
  r.Int("leases_count", out.LeasesCount);
  r.Int("approvals_pending", out.ApprovalsPending);
  r.Int("expiring_30m", out.Expiring30m);
  r.Str("audit_health", out.AuditHealth);
  if (r.err) return r.err;
  dashboard::Payload payload;
  // Decoded from j itself because the sections sit beside the other members. The output's sections
  // are replaced only after this succeeds.
  if (Error e = dashboard::FromJson(j, payload)) return e;
  setSections(out, payload);
  return {};
}

namespace {

// The dashboard sections over one snapshot of the live sessions: every live session, the
// visible ones as leases, the audit health, the pending approvals and the HTTP side as given.
dashboard::Payload payloadOf(base::Time startedAt, const SessionStore& sessions,
                             const std::vector<Session>& live, const AuditState& auditState,
                             const httpSideStatus& http, std::int64_t pendingApprovals,
                             std::int64_t oldestPendingAgeS) {
  dashboard::Input in;
  // The time comes from the session store's clock rather than from a separate reading of the
  // system time.
  in.Now = sessions.now();
  in.StartedAt = startedAt;
  in.Sessions.reserve(live.size());
  std::vector<dashboard::Session> leases;
  leases.reserve(live.size());
  for (const Session& s : live) {
    in.Sessions.push_back(dashboardSession(s.OpenedAt, s.LastSeenAt, s.ExpiresAt));
    // Internal sessions count as sessions but not as leases: of three live sessions with one
    // internal, Sessions gets three entries and Leases two.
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
  return dashboard::Build(in);
}

}  // namespace

StatusResponse buildStatusResponse(base::Time startedAt, SessionStore& sessions,
                                   const AuditState& auditState, const httpSideStatus& http,
                                   std::int64_t pendingApprovals, const paths::Paths& paths,
                                   std::int64_t oldestPendingAgeS,
                                   const std::pair<bool, std::string>& identity) {
  // One snapshot serves the session list and the dashboard, so their counts agree.
  const std::vector<Session> live = sessions.Snapshot();
  // Supplies the flag and the time for the flat audit members; the time is passed on as it is and
  // may be unset.
  const auto [auditDegraded, degradedAt] = auditState.Snapshot();
  const dashboard::Payload payload =
      payloadOf(startedAt, sessions, live, auditState, http, pendingApprovals, oldestPendingAgeS);

  StatusResponse out;
  out.SocketPath = paths.SocketPath;
  out.PID = static_cast<std::int64_t>(::getpid());
  out.StartedAt = startedAt;
  out.ActiveSessions = static_cast<std::int64_t>(live.size());
  // Equals the number of live sessions, internal ones included, whereas the dashboard's lease list
  // leaves those out.
  out.LeasesCount = out.ActiveSessions;
  out.Sessions.reserve(live.size());
  for (const Session& s : live) out.Sessions.push_back(s.View());
  out.AuditDegraded = auditDegraded;
  out.AuditDegradedAt = degradedAt;
  // The pair holds the degraded flag first and its reason second; an empty reason is not written
  // to the JSON.
  out.ProcessIdentityDegraded = identity.first;
  out.ProcessIdentityDegradedReason = identity.second;
  out.ApprovalsPending = pendingApprovals;
  // Taken from the finished dashboard section instead of being counted again, so the two figures
  // cannot differ.
  out.Expiring30m = payload.Leases.ExpiringSoon;
  out.AuditHealth = auditDegraded ? "degraded" : "ok";
  setSections(out, payload);
  return out;
}

base::Result<StatusResponse> CallStatus(Client& client, const base::Context& ctx) {
  // Only the reply type has to be named; the request type is deduced from the StatusRequest, which
  // encodes as {}. A failed call and a reply that does not decode both come back as the error.
  return callRecord<StatusResponse>(client, ctx, "VELK.Status", StatusRequest{});
}

}  // namespace velk::runtime
