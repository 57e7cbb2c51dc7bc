/*
 * Answers the HTTP routes that show and change the daemon's state: dashboard, leases, approvals
 * and the access matrix. A handler turns path, query and lenient body into a broker request, calls
 * the broker in process and writes the reply as JSON or a public error envelope. Helpers that
 * return an empty optional or false have already written the answer, so the handler must return at
 * once. Nothing is kept between requests here; the server reached through `side` holds the shared
 * state, and parts of it may be absent, so they are checked before use.
 */
#include "httproutes/http_state_routes.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/quote.hpp"
#include "base/text.hpp"
#include "broker/access_matrix_methods.hpp"
#include "broker/approval_store.hpp"
#include "broker/daemon_state.hpp"
#include "broker/lease_methods.hpp"
#include "broker/rpc_server.hpp"
#include "dashboard/dashboard.hpp"
#include "httproutes/http_route_support.hpp"
#include "httproutes/http_side.hpp"

namespace velk::httproutes {
namespace {

using httpapi::Request;
using httpapi::Response;

// Counts matching audit events, not events read: the search goes on until this many have matched
// or the log is exhausted.
constexpr std::size_t kApprovalTrailLimit = 20;
// The names accepted after "/v1/dashboard/". Each must also be a key of the object that
// `dashboard::ToJson` builds, because `handleDashboardSection` indexes that object with it.
constexpr std::string_view kDashboardSections[] = {"vault", "leases", "approvals", "audit",
                                                   "integrations"};

// The text between `prefix` and `suffix` of the decoded path with every leading and trailing
// "/" removed; "" when the path does not have that form.
std::string idBetween(const Request& r, std::string_view prefix, std::string_view suffix) {
  const std::string path = r.path();
  // The length test keeps prefix and suffix from sharing a character. "/v1/leases/revoke" has 17
  // bytes, starts with "/v1/leases/" (11) and ends with "/revoke" (7); without the test the length
  // 17 - 11 - 7 would wrap around and "revoke" would come out as a lease id.
  if (path.size() < prefix.size() + suffix.size() || !base::HasPrefix(path, prefix) ||
      !base::HasSuffix(path, suffix)) {
    return "";
  }
  std::string_view id(path);
  // Slashes are removed only at the ends: "/abc/" gives "abc", while "a/b" stays whole. A caller
  // that wants a single path segment must check for that itself.
  id = id.substr(prefix.size(), id.size() - prefix.size() - suffix.size());
  while (!id.empty() && id.front() == '/') id.remove_prefix(1);
  while (!id.empty() && id.back() == '/') id.remove_suffix(1);
  // The view points into the local `path`, so the result has to be a copy.
  return std::string(id);
}

// `consumer`, or `consumer_id` when that is blank.
std::string consumerQuery(const Request& r) {
  std::string consumer = r.query("consumer");
  // `consumer` wins when both are given. Only an empty value falls through to `consumer_id`; one
  // made of spaces is kept.
  return consumer.empty() ? r.query("consumer_id") : consumer;
}

// Builds the whole status response and keeps the parts the dashboard shows. Sessions and audit
// state are dereferenced below, so their absence is an error, while a missing daemon state only
// leaves the default HTTP status and passes a null approval store on.
base::Result<dashboard::Payload> dashboardSnapshot(const broker::rpcServer& server) {
  if (!server.sessions || !server.auditState) {
    return base::Fail(base::Error::New("vault state source is unavailable"));
  }
  const auto& state = server.daemon;
  daemonclient::httpSideStatus http;
  if (state) http = state->http();
  const auto [pending, oldest] = broker::approvalStats(state ? state->approvals().get() : nullptr);
  daemonclient::StatusResponse s =
      daemonclient::buildStatusResponse(server.startedAt, *server.sessions, *server.auditState,
                                        http, pending, server.paths, oldest, {});
  // The values are matched by position, so their order must follow that of `dashboard::Payload`.
  return dashboard::Payload{s.Vault, s.Leases, s.Approvals, s.Audit, s.Integrations, s.Daemon};
}

// Status and cursor are passed on as written; only the limit and the duration are parsed here. An
// empty parameter counts as absent and leaves the field at its default.
base::Result<daemonclient::ListLeasesRequest> listLeasesRequestFromHTTP(const Request& r) {
  daemonclient::ListLeasesRequest out;
  out.ConsumerID = consumerQuery(r);
  out.Status = r.query("status");
  out.Cursor = r.query("cursor");
  if (const std::string text = r.query("limit"); !text.empty()) {
    auto limit = parseNonNegativeInt(text);
    if (!limit) return base::Fail(base::NewError("invalid limit {}", base::Quote(text)));
    out.Limit = *limit;
  }
  if (const std::string text = r.query("expiring_in"); !text.empty()) {
    auto within = base::ParseDuration(text);
    if (!within) return base::Fail(base::NewError("invalid expiring_in {}", base::Quote(text)));
    // The cast drops fractions of a second: 1500 ms becomes 1 and 999 ms becomes 0. Negative
    // durations are raised to 0 below instead of being refused.
    out.ExpiringInS = std::chrono::duration_cast<std::chrono::seconds>(*within).count();
    if (out.ExpiringInS < 0) out.ExpiringInS = 0;
  }
  return out;
}

// The optional body of a revoke: only its first JSON value counts, unknown keys are ignored.
std::optional<daemonclient::RevokeLeaseRequest> revokeBody(std::ostream* log, const Request& r,
                                                           Response& w) {
  daemonclient::RevokeLeaseRequest out;
  auto body = readLenientBody(r);
  // `FromJson` runs only when the body could be parsed, so a syntax error and a member that does
  // not convert end in the same 400.
  base::Error err = body ? FromJson(*body, out) : body.error();
  if (err) {
    writeRedactedHTTPError(log, w, 400, "bad_request", "Bad request", err);
    return std::nullopt;
  }
  return out;
}

// The common end of the single and the bulk revoke. Checks on what the request may name belong in
// the callers, since the request goes to the broker here as it stands.
void revokeAndAnswer(const broker::rpcServer& server, std::ostream* log,
                     const daemonclient::RevokeLeaseRequest& request, Response& w) {
  daemonclient::RevokeLeaseResponse reply;
  if (base::Error err = broker::revokeLeaseMethod(inProcessBroker(server), request, reply)) {
    return writeRedactedHTTPError(log, w, 400, "lease_revoke_failed", "Lease revoke failed", err);
  }
  writeJSON(w, ToJson(reply));
}

// A single revoke whose body names any lease but the path's (another lease_id, other
// lease_ids, or every lease of a consumer) is refused: it would revoke what the path does not
// name and report the path's lease as revoked.
bool namesOtherLeases(const daemonclient::RevokeLeaseRequest& body, std::string_view id) {
  // Trimmed before comparing, so a body lease_id of " L1 " agrees with the path id "L1". A blank
  // one names nothing and passes.
  const std::string leaseID = base::TrimSpace(body.LeaseID);
  if (!leaseID.empty() && leaseID != id) return true;
  if (!base::TrimSpace(body.AllForConsumer).empty()) return true;
  const std::vector<std::string> ids = broker::uniqueNonEmptyStrings(body.LeaseIDs);
  // The path's own lease may be repeated in the list: for path "L1", ["L1", "L1"] passes and
  // ["L1", "L2"] is refused. An empty list passes too.
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& x) { return x != id; });
}

// Gives a borrowed pointer that the caller must not delete. It is null when the server has no
// daemon state or that state has no approval store.
broker::ApprovalStore* approvalStoreOf(const broker::rpcServer& server) {
  const auto& state = server.daemon;
  return state ? state->approvals().get() : nullptr;
}

// Fills what the body left empty from the query; false once the request has been answered.
bool decisionFromQuery(const Request& r, Response& w, daemonclient::DecideApprovalRequest& d) {
  // The pairs hold pointers to the request's fields, so assigning through `field` changes `d`
  // itself.
  for (auto [name, field] :
       {std::pair{"decision", &d.Decision}, std::pair{"scope", &d.Scope},
        std::pair{"reason", &d.Reason}, std::pair{"auth_method", &d.AuthMethod}}) {
    // The body takes precedence; the query fills only fields that are still empty.
    if (field->empty()) *field = r.query(name);
  }
  for (auto [name, field] : {std::pair{"granted_ttl_s", &d.GrantedTTLS},
                             std::pair{"hold_duration_ms", &d.HoldDurationMS}}) {
    const std::string text = r.query(name);
    // Zero in the body counts as not given: with 0 there and granted_ttl_s=300 in the query the
    // result is 300. With 60 in the body the query is not even parsed, so a malformed number there
    // raises no error.
    if (*field != 0 || text.empty()) continue;
    auto n = parseNonNegativeInt(text);
    if (!n) {
      // Answered without a log line, since the message only repeats the parameter's name and its
      // quoted text.
      httpapi::WriteErrorEnvelope(w, 400, "bad_request", "Bad request",
                                  fmt::format("invalid {} {}", name, base::Quote(text)));
      return false;
    }
    *field = *n;
  }
  return true;
}

// The text filters go on unchecked; only `limit` and `has_active_lease` can fail here. Unlike the
// lease and approval lists, the consumer is read from `consumer` alone, without `consumer_id`.
base::Result<daemonclient::AccessMatrixRequest> accessMatrixRequestFromHTTP(const Request& r) {
  daemonclient::AccessMatrixRequest out;
  out.Range = r.query("range");
  out.Consumer = r.query("consumer");
  out.Secret = r.query("secret");
  out.Scope = r.query("scope");
  out.Source = r.query("source");
  out.Cursor = r.query("cursor");
  if (const std::string text = r.query("limit"); !text.empty()) {
    auto limit = parseNonNegativeInt(text);
    if (!limit) return base::Fail(base::NewError("invalid limit {}", base::Quote(text)));
    out.Limit = *limit;
  }
  if (const std::string text = r.query("has_active_lease"); !text.empty()) {
    // Only these exact spellings are accepted. "yes" or "tRUE" is an error rather than false, so a
    // mistyped filter cannot silently change the result.
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) {
      out.HasActiveLease = true;
    } else if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) {
      out.HasActiveLease = false;
    } else {
      return base::Fail(base::NewError("invalid has_active_lease {}", base::Quote(text)));
    }
  }
  return out;
}

}  // namespace

// The only failure is a missing state source, answered with 503.
void handleDashboard(const std::shared_ptr<httpSide>& side, Request&, Response& w) {
  const std::shared_ptr<broker::rpcServer>& server = side->server;
  std::ostream* log = side->steps.errorLog;
  auto payload = dashboardSnapshot(*server);
  if (!payload) {
    return writeRedactedHTTPError(log, w, 503, "vault_state_unavailable", "Vault state unavailable",
                                  payload.error());
  }
  writeJSON(w, dashboard::ResponseJson(*payload));
}

// The snapshot is taken before the section name is checked, so while the state is unavailable even
// an unknown section answers 503 instead of 404.
void handleDashboardSection(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  const std::shared_ptr<broker::rpcServer>& server = side->server;
  std::ostream* log = side->steps.errorLog;
  auto payload = dashboardSnapshot(*server);
  if (!payload) {
    return writeRedactedHTTPError(log, w, 503, "vault_state_unavailable", "Vault state unavailable",
                                  payload.error());
  }
  const std::string section = idBetween(r, "/v1/dashboard/", "");
  // This check must come before the indexing below, which expects the key to exist. "daemon" is
  // part of the snapshot but not in the list, so it answers 404.
  if (std::find(std::begin(kDashboardSections), std::end(kDashboardSections), section) ==
      std::end(kDashboardSections)) {
    return httpapi::NotFound(r, w);
  }
  writeJSON(w, dashboard::ToJson(*payload)[section]);
}

// Parameters that cannot be parsed are the client's fault and give 400; a failure of the broker's
// listing gives 500.
void handleLeases(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  const std::shared_ptr<broker::rpcServer>& server = side->server;
  std::ostream* log = side->steps.errorLog;
  auto request = listLeasesRequestFromHTTP(r);
  if (!request)
    return writeRedactedHTTPError(log, w, 400, "bad_request", "Bad request", request.error());
  leases::Response reply;
  if (base::Error err = broker::listLeasesMethod(inProcessBroker(*server), *request, reply)) {
    return writeRedactedHTTPError(log, w, 500, "lease_list_failed", "Lease list failed", err);
  }
  writeJSON(w, leases::ToJson(reply));
}

void handleLeaseRevoke(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  const std::shared_ptr<broker::rpcServer>& server = side->server;
  std::ostream* log = side->steps.errorLog;
  const std::string id = idBetween(r, "/v1/leases/", "/revoke");
  if (id.empty()) return httpapi::NotFound(r, w);
  auto request = revokeBody(log, r, w);
  if (!request) return;
  if (namesOtherLeases(*request, id)) {
    return httpapi::WriteErrorEnvelope(w, 400, "bad_request", "Bad request",
                                       "lease revoke body names other leases than the path");
  }
  // Set after the comparison, which needs the body's own value. From here on the path decides
  // which lease is revoked, even when the body was empty.
  request->LeaseID = id;
  revokeAndAnswer(*server, log, *request, w);
}

void handleBulkRevoke(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  const std::shared_ptr<broker::rpcServer>& server = side->server;
  std::ostream* log = side->steps.errorLog;
  auto request = revokeBody(log, r, w);
  if (!request) return;
  // The body takes precedence over the query. No comparison with the path is needed as in the
  // single revoke, because this route reads no lease id from it.
  if (request->AllForConsumer.empty()) request->AllForConsumer = consumerQuery(r);
  revokeAndAnswer(*server, log, *request, w);
}

// Status and consumer are the only filters, and neither is validated here.
void handleApprovals(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  const std::shared_ptr<broker::rpcServer>& server = side->server;
  std::ostream* log = side->steps.errorLog;
  daemonclient::ListApprovalsRequest request{r.query("status"), consumerQuery(r)};
  approvals::Response reply;
  if (base::Error err = broker::listApprovalsTrusted(approvalStoreOf(*server), request, reply)) {
    return writeRedactedHTTPError(log, w, 500, "approval_list_failed", "Approval list failed", err);
  }
  writeJSON(w, approvals::ToJson(reply));
}

void handleApprovalDecision(const std::shared_ptr<httpSide>& sidePtr, Request& r, Response& w) {
  const httpSide& side = *sidePtr;
  const broker::rpcServer& server = *side.server;
  const std::string id = idBetween(r, "/v1/approvals/", "/decide");
  if (id.empty()) return httpapi::NotFound(r, w);
  daemonclient::DecideApprovalRequest request;
  auto body = readLenientBody(r);
  if (base::Error err = body ? FromJson(*body, request) : body.error()) {
    return writeRedactedHTTPError(side.steps.errorLog, w, 400, "bad_request", "Bad request", err);
  }
  // Set after the body has been read, so an approval id in the body cannot redirect the decision
  // away from the one in the path. The actor below is fixed after both body and query for the same
  // reason.
  request.ApprovalID = id;
  // Must run before the check for a presence proof: hold_duration_ms=800 in the query sets the
  // field to 800 and is then refused just like the same value in the body.
  if (!decisionFromQuery(r, w, request)) return;
  request.Actor = "http";
  // A grant must prove that the user was present (a held touch or the device owner's check);
  // nothing on this platform can verify such a proof, so a decision claiming one is refused.
  if (!base::TrimSpace(request.AuthMethod).empty() || request.HoldDurationMS != 0) {
    return writeRedactedHTTPError(
        side.steps.errorLog, w, 400, "approval_decide_failed", "Approval decide failed",
        base::Error::New("user-presence proof cannot be verified on this platform"));
  }
  daemonclient::DecideApprovalResponse reply;
  const broker::brokerRPC broker = inProcessBroker(server);
  if (base::Error err =
          broker::decideApprovalTrusted(broker, approvalStoreOf(server), request, reply)) {
    // A locked vault gets its own answer, so the client can tell it from a decision that was
    // refused; other errors become a 400.
    if (base::Is(err, broker::errVaultLocked)) return writeVaultLocked(side.steps.errorLog, w, err);
    return writeRedactedHTTPError(side.steps.errorLog, w, 400, "approval_decide_failed",
                                  "Approval decide failed", err);
  }
  writeJSON(w, ToJson(reply));
}

void handleApprovalDetail(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  const std::shared_ptr<broker::rpcServer>& server = side->server;
  const std::string id = idBetween(r, "/v1/approvals/", "");
  // Slashes at the ends are already gone, so "/v1/approvals/a/" finds "a", while
  // "/v1/approvals/a/b" is a 404 and is never looked up as an id.
  if (id.empty() || id.find('/') != std::string::npos) return httpapi::NotFound(r, w);
  auto detail = approvalDetailSnapshot(*server, id);
  if (!detail) {
    return writeRedactedHTTPError(side->steps.errorLog, w, 404, "approval_detail_failed",
                                  "Approval detail failed", detail.error());
  }
  writeJSON(w, ToJson(*detail));
}

void handleAccessMatrix(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  const std::shared_ptr<broker::rpcServer>& server = side->server;
  std::ostream* log = side->steps.errorLog;
  auto request = accessMatrixRequestFromHTTP(r);
  if (!request)
    return writeRedactedHTTPError(log, w, 400, "bad_request", "Bad request", request.error());
  accessmatrix::Response reply;
  if (base::Error err = broker::accessMatrixMethod(inProcessBroker(*server), *request, reply)) {
    // Tested first, so that a closed vault is reported as locked and not as a 500.
    if (isVaultClosedError(err)) return writeVaultLocked(log, w, err);
    return writeRedactedHTTPError(log, w, 500, "access_matrix_failed", "Access matrix failed", err);
  }
  writeJSON(w, accessmatrix::ToJson(reply));
}

// The object keeps insertion order, so the order of these assignments is the order of the members
// in the answer. Both lists are created as arrays up front and therefore appear as [] when they
// have no entries.
base::OrderedJson ToJson(const ApprovalDetailResponse& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["approval"] = approvals::ToJson(v.Approval);
  j["requester_verifier"] = v.RequesterVerifier;
  j["consumer_history"] = base::OrderedJson::array();
  for (const approvals::Approval& a : v.ConsumerHistory) {
    j["consumer_history"].push_back(approvals::ToJson(a));
  }
  j["audit_trail"] = base::OrderedJson::array();
  for (const AuditEntry& e : v.AuditTrail) j["audit_trail"].push_back(ToJson(e));
  j["generated_at"] = base::FormatRFC3339Nano(v.GeneratedAt);
  return j;
}

base::Result<ApprovalDetailResponse> approvalDetailSnapshot(const broker::rpcServer& server,
                                                            std::string_view id) {
  broker::ApprovalStore* store = approvalStoreOf(server);
  if (store == nullptr) return base::Fail(base::Error::New("approval store unavailable"));
  // A local copy of the store's approvals. `found` points into it, so it must stay alive and
  // unchanged to the end, and the approval and its consumer history come from the same moment.
  const std::vector<approvals::Approval> snapshot = store->Snapshot();
  auto found = std::find_if(snapshot.begin(), snapshot.end(),
                            [&](const approvals::Approval& a) { return a.ID == id; });
  if (found == snapshot.end()) return base::Fail(base::Error::New("approval not found"));

  ApprovalDetailResponse out;
  out.Approval = *found;
  const base::Time now = store->Now();
  out.ConsumerHistory = approvals::List(snapshot, "", found->RequesterConsumerID, now).Approvals;
  if (server.audit) {
    // The trail is optional: without an audit log, or when its events cannot be read, it stays
    // empty and the approval is still returned.
    if (auto events = server.audit->Events()) {
      // Walks from the back of the list, so the limit keeps the last matching events and the trail
      // starts with the very last one.
      for (auto it = events->rbegin(); it != events->rend(); ++it) {
        AuditEntry entry = auditEntryFromEvent(*it);
        const auto names = [&](std::string_view s) {
          // The empty test is essential: searching for an empty string succeeds at position 0, so
          // an approval without a secret id would otherwise match every event.
          return !s.empty() && entry.Target.find(s) != std::string::npos;
        };
        if (!names(found->ID) && !names(found->RequesterConsumerID) && !names(found->SecretID)) {
          continue;
        }
        // Moves the entry out, so `names`, which reads it by reference, must not be called after
        // this.
        out.AuditTrail.push_back(std::move(entry));
        if (out.AuditTrail.size() == kApprovalTrailLimit) break;
      }
    }
  }
  out.RequesterVerifier = found->RequesterVerifier;
  out.GeneratedAt = server.env().clock.Now();
  return out;
}

}  // namespace velk::httproutes
