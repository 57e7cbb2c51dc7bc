/*
 * Answers the calls that list and revoke leases, working on the broker's session store, where a
 * lease is a session. Listing filters a snapshot of the store. Revoking takes the first filled
 * selector of three (a list of ids, a consumer, a single id), writes an audit entry for each lease
 * revoked, and then publishes the change for the batch as a whole.
 */
#include "broker/lease_methods.hpp"

#include <nlohmann/json.hpp>
#include <set>

#include "base/record.hpp"
#include "base/text.hpp"
#include "daemonclient/record_codec.hpp"

namespace velk::broker {
namespace {

using base::Empty;
using base::Error;
using base::Json;
using base::OrderedJson;

void auditRevoked(const brokerRPC& broker, const brokerstate::Session& s, const std::string& reason,
                  bool bulk) {
  Json details{{"action", "lease.revoke"},
               {"lease_id", s.ID},
               {"consumer_id", brokerstate::sessionConsumerID(s)},
               {"reason", reason}};
  // The key is left out for a single revocation rather than written as false.
  if (bulk) details["bulk"] = true;
  broker.appendAudit("deny", "daemon", details);
}

void publishRevoked(const brokerRPC& broker, const std::vector<brokerstate::Session>& revoked,
                    std::string_view source) {
  // Events are optional: without them the revocation and its audit entries still stand.
  if (!broker.events) return;
  publishLeaseChanged(broker.events, revoked, brokerstate::kLeaseStatusRevoked);
  // `source` goes into the JSON text unescaped, so it must stay a plain literal such as the
  // callers pass.
  broker.events->publish("dashboard.changed", "{\"source\":\"" + std::string(source) + "\"}");
}

}  // namespace


// Trims each text and keeps the first of equal results in input order: {" a", "b", "a ", ""} gives
// {"a", "b"}.
std::vector<std::string> uniqueNonEmptyStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& text : texts) {
    std::string trimmed = base::TrimSpace(text);
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

Error listLeasesMethod(const brokerRPC& broker, const daemonclient::ListLeasesRequest& request,
                       leases::Response& reply) {
  if (!broker.sessions) return Error::New("session store unavailable");
  // A zero or negative number of seconds becomes a zero window.
  const base::Duration window = request.ExpiringInS > 0
                                    ? base::Duration(std::chrono::seconds(request.ExpiringInS))
                                    : base::Duration(0);
  const base::Time now = broker.env().clock.Now();
  reply = leases::List(broker.sessions->LeaseSnapshot(), base::TrimSpace(request.ConsumerID),
                       base::TrimSpace(request.Status), window, base::TrimSpace(request.Cursor),
                       request.Limit, now);
  return {};
}

Error revokeLeaseMethod(const brokerRPC& broker, const daemonclient::RevokeLeaseRequest& request,
                        daemonclient::RevokeLeaseResponse& reply) {
  if (!broker.sessions) return Error::New("session store unavailable");
  std::string reason = base::TrimSpace(request.Reason);
  if (reason.empty()) reason = "operator";

  // The test is on the cleaned list, so one holding only blanks falls through to the consumer and
  // then to the single id.
  if (const auto ids = uniqueNonEmptyStrings(request.LeaseIDs); !ids.empty()) {
    std::vector<brokerstate::Session> revoked;
    for (const std::string& id : ids) {
      brokerstate::SessionStore::LeaseRevocation r = broker.sessions->RevokeLeaseID(id);
      // Ids that the store did not revoke are skipped without an error, so three ids with one
      // unknown give a count of 2.
      if (!r.revoked) continue;
      // The audit entry has to come before the session is moved into the batch.
      auditRevoked(broker, r.session, reason, true);
      revoked.push_back(std::move(r.session));
    }
    reply.RevokedCount = static_cast<std::int64_t>(revoked.size());
    reply.Revoked = reply.RevokedCount > 0;
    if (reply.Revoked) publishRevoked(broker, revoked, "lease.bulk_revoke");
    return {};
  }
  if (const std::string consumer = base::TrimSpace(request.AllForConsumer); !consumer.empty()) {
    std::vector<brokerstate::Session> revoked = broker.sessions->RevokeAllForConsumer(consumer);
    for (const brokerstate::Session& s : revoked) auditRevoked(broker, s, reason, true);
    reply.RevokedCount = static_cast<std::int64_t>(revoked.size());
    reply.Revoked = reply.RevokedCount > 0;
    publishRevoked(broker, revoked, "lease.bulk_revoke");
    return {};
  }
  if (const std::string id = base::TrimSpace(request.LeaseID); !id.empty()) {
    brokerstate::SessionStore::LeaseRevocation r = broker.sessions->RevokeLeaseID(id);
    // Here `Revoked` reports that the lease was found, while the count reports whether this call
    // revoked it: found but not revoked gives true with 0.
    reply.Revoked = r.found;
    reply.RevokedCount = r.revoked ? 1 : 0;
    if (r.revoked) {
      auditRevoked(broker, r.session, reason, false);
      publishRevoked(broker, {r.session}, "lease.revoke");
    }
    return {};
  }
  return Error::New("lease_id is required");
}

}  // namespace velk::broker
