/*
 * Lists and revokes leases for the daemon, and holds the JSON forms and client calls that go with
 * it. A request is decoded into a record, the method works on the broker's session store, and the
 * reply record is encoded again. Revoking has three forms, tried in a fixed order; each lease it
 * actually revokes gets an audit entry, and events for listeners follow after the auditing. Both
 * methods fail at once when the broker has no session store, while missing events only mean that
 * nothing is published.
 */
#include "runtime/lease_methods.hpp"

#include <nlohmann/json.hpp>
#include <set>

#include "base/json_reader.hpp"
#include "base/text.hpp"
#include "runtime/record_codec.hpp"

namespace velk::runtime {
namespace {

using base::Error;
using base::Json;
using base::OrderedJson;

void auditRevoked(const brokerRPC& broker, const Session& s, const std::string& reason, bool bulk) {
  Json details{{"action", "lease.revoke"},
               {"lease_id", s.ID},
               {"consumer_id", sessionConsumerID(s)},
               {"reason", reason}};
  // The member is present only for a bulk revocation; a single one has no "bulk": false.
  if (bulk) details["bulk"] = true;
  broker.appendAudit("deny", "daemon", details);
}

void publishRevoked(const brokerRPC& broker, const std::vector<Session>& revoked,
                    std::string_view source) {
  if (!broker.events) return;
  publishLeaseChanged(broker.events, revoked, kLeaseStatusRevoked);
  // `source` is pasted into the JSON without escaping, so it must hold no quotes, backslashes or
  // control characters. The callers here pass fixed literals.
  broker.events->publish("dashboard.changed", "{\"source\":\"" + std::string(source) + "\"}");
}

}  // namespace

// Empty texts and zero numbers are left out, so a request with no filters is written as {}.
OrderedJson ToJson(const ListLeasesRequest& v) {
  OrderedJson j = OrderedJson::object();
  if (!v.ConsumerID.empty()) j["consumer_id"] = v.ConsumerID;
  if (!v.Status.empty()) j["status"] = v.Status;
  if (v.ExpiringInS != 0) j["expiring_in_s"] = v.ExpiringInS;
  if (!v.Cursor.empty()) j["cursor"] = v.Cursor;
  if (v.Limit != 0) j["limit"] = v.Limit;
  return j;
}

OrderedJson ToJson(const RevokeLeaseRequest& v) {
  OrderedJson j = OrderedJson::object();
  if (!v.LeaseID.empty()) j["lease_id"] = v.LeaseID;
  if (!v.LeaseIDs.empty()) j["lease_ids"] = v.LeaseIDs;
  if (!v.Reason.empty()) j["reason"] = v.Reason;
  if (!v.AllForConsumer.empty()) j["all_for_consumer"] = v.AllForConsumer;
  return j;
}

OrderedJson ToJson(const RevokeLeaseResponse& v) {
  OrderedJson j = OrderedJson::object();
  // Both members are written even when false or 0, so a client can tell that nothing was revoked
  // from the reply itself.
  j["revoked"] = v.Revoked;
  j["revoked_count"] = v.RevokedCount;
  return j;
}

Error FromJson(const Json& j, ListLeasesRequest& out) {
  // Null counts as an empty request and returns before `out` is touched. Nothing here resets
  // `out`, so callers should pass a fresh record.
  if (j.is_null()) return {};
  if (!j.is_object()) return notAnObject(j, "ListLeasesRequest");
  base::MemberReader r(j);
  r.Str("consumer_id", out.ConsumerID);
  r.Str("status", out.Status);
  r.Int("expiring_in_s", out.ExpiringInS);
  r.Str("cursor", out.Cursor);
  r.Int("limit", out.Limit);
  return r.err;
}

Error FromJson(const Json& j, RevokeLeaseRequest& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return notAnObject(j, "RevokeLeaseRequest");
  base::MemberReader r(j);
  r.Str("lease_id", out.LeaseID);
  r.StrList("lease_ids", out.LeaseIDs);
  r.Str("reason", out.Reason);
  r.Str("all_for_consumer", out.AllForConsumer);
  return r.err;
}

Error FromJson(const Json& j, RevokeLeaseResponse& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return notAnObject(j, "RevokeLeaseResponse");
  base::MemberReader r(j);
  r.Bool("revoked", out.Revoked);
  r.Int("revoked_count", out.RevokedCount);
  return r.err;
}

std::vector<std::string> uniqueNonEmptyStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& text : texts) {
    std::string trimmed = base::TrimSpace(text);
    // `insert` stores a copy, which leaves `trimmed` free to be moved into the result. The first
    // occurrence sets the order: " a ", "a", "", "b" gives "a", "b".
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

Error listLeasesMethod(const brokerRPC& broker, const ListLeasesRequest& request,
                       leases::Response& reply) {
  if (!broker.sessions) return Error::New("session store unavailable");
  // Zero and negative values both become a window of 0, so a negative number never reaches the
  // listing as a duration.
  const base::Duration window = request.ExpiringInS > 0
                                    ? base::Duration(std::chrono::seconds(request.ExpiringInS))
                                    : base::Duration(0);
  // Read once, so that all leases in one reply are judged against the same moment.
  const base::Time now = base::Now();
  reply = leases::List(broker.sessions->LeaseSnapshot(), base::TrimSpace(request.ConsumerID),
                       base::TrimSpace(request.Status), window, base::TrimSpace(request.Cursor),
                       request.Limit, now);
  return {};
}

// The forms are tried as `LeaseIDs`, `AllForConsumer`, `LeaseID`; the first that is not blank is
// carried out and the others are ignored. A list holding only blank ids counts as not given and
// falls through to the next form.
Error revokeLeaseMethod(const brokerRPC& broker, const RevokeLeaseRequest& request,
                        RevokeLeaseResponse& reply) {
  if (!broker.sessions) return Error::New("session store unavailable");
  std::string reason = base::TrimSpace(request.Reason);
  if (reason.empty()) reason = "operator";

  if (const auto ids = uniqueNonEmptyStrings(request.LeaseIDs); !ids.empty()) {
    std::vector<Session> revoked;
    for (const std::string& id : ids) {
      SessionStore::LeaseRevocation r = broker.sessions->RevokeLeaseID(id);
      // Ids that this call did not revoke are skipped without an error. With three ids of which
      // one is unknown, the count is 2 and two audit entries are written.
      if (!r.revoked) continue;
      // Audited before the session is moved into the list, since the entry needs its id and
      // consumer.
      auditRevoked(broker, r.session, reason, true);
      revoked.push_back(std::move(r.session));
    }
    reply.RevokedCount = static_cast<std::int64_t>(revoked.size());
    reply.Revoked = reply.RevokedCount > 0;
    if (reply.Revoked) publishRevoked(broker, revoked, "lease.bulk_revoke");
    return {};
  }
  if (const std::string consumer = base::TrimSpace(request.AllForConsumer); !consumer.empty()) {
    std::vector<Session> revoked = broker.sessions->RevokeAllForConsumer(consumer);
    for (const Session& s : revoked) auditRevoked(broker, s, reason, true);
    reply.RevokedCount = static_cast<std::int64_t>(revoked.size());
    reply.Revoked = reply.RevokedCount > 0;
    publishRevoked(broker, revoked, "lease.bulk_revoke");
    return {};
  }
  if (const std::string id = base::TrimSpace(request.LeaseID); !id.empty()) {
    SessionStore::LeaseRevocation r = broker.sessions->RevokeLeaseID(id);
    // The two members answer different questions: `Revoked` says the lease was found, the count
    // whether this call revoked it. A lease that is found but not revoked by this call therefore
    // answers true with a count of 0, and is neither audited nor published.
    reply.Revoked = r.found;
    reply.RevokedCount = r.revoked ? 1 : 0;
    if (r.revoked) {
      auditRevoked(broker, r.session, reason, false);
      publishRevoked(broker, {r.session}, "lease.revoke");
    }
    return {};
  }
  // Reached when all three forms are blank after trimming, although the text names only one of
  // them.
  return Error::New("lease_id is required");
}

// The reply is decoded straight into the listing's own response type, so this source needs no
// separate record for it.
base::Result<leases::Response> CallListLeases(Client& client, const base::Context& ctx,
                                              const ListLeasesRequest& request) {
  return callRecord<leases::Response>(client, ctx, "VELK.ListLeases", request);
}

base::Result<RevokeLeaseResponse> CallRevokeLease(Client& client, const base::Context& ctx,
                                                  const RevokeLeaseRequest& request) {
  return callRecord<RevokeLeaseResponse>(client, ctx, "VELK.RevokeLease", request);
}

}  // namespace velk::runtime
