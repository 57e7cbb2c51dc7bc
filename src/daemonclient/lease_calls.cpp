/*
 * Lists the JSON members of the lease requests and of the revoke reply, and sends the two lease
 * calls to the daemon. Each `Describe` template fixes the names and order of one record's members,
 * and the codec macro is applied to each of the three records. The reply to listing is a type of
 * the leases module, so it is not described here.
 */
#include "daemonclient/lease_calls.hpp"

#include <nlohmann/json.hpp>
#include <set>

#include "base/record.hpp"
#include "base/text.hpp"
#include "daemonclient/client.hpp"
#include "daemonclient/record_codec.hpp"

namespace velk::daemonclient {

using base::Empty;
using base::Error;
using base::Json;
using base::OrderedJson;

// The members of each record, in order.

template <typename V, base::RecordOf<ListLeasesRequest> R>
void Describe(V& v, R& r) {
  v.Str("consumer_id", r.ConsumerID, Empty::omit);
  v.Str("status", r.Status, Empty::omit);
  v.Int("expiring_in_s", r.ExpiringInS, Empty::omit);
  v.Str("cursor", r.Cursor, Empty::omit);
  v.Int("limit", r.Limit, Empty::omit);
}

template <typename V, base::RecordOf<RevokeLeaseRequest> R>
void Describe(V& v, R& r) {
  // The three ways to name leases are independent members: whatever is filled is sent, and no
  // choice between them is made here.
  v.Str("lease_id", r.LeaseID, Empty::omit);
  v.StrList("lease_ids", r.LeaseIDs, Empty::omit);
  v.Str("reason", r.Reason, Empty::omit);
  v.Str("all_for_consumer", r.AllForConsumer, Empty::omit);
}

template <typename V, base::RecordOf<RevokeLeaseResponse> R>
void Describe(V& v, R& r) {
  // Unlike the request members, these are not marked `Empty::omit`, so a reply that revoked
  // nothing still states false and 0.
  v.Bool("revoked", r.Revoked);
  v.Int("revoked_count", r.RevokedCount);
}

VELK_RUNTIME_RECORD_CODEC(ListLeasesRequest)
VELK_RUNTIME_RECORD_CODEC(RevokeLeaseRequest)
VELK_RUNTIME_RECORD_CODEC(RevokeLeaseResponse)

base::Result<leases::Response> CallListLeases(Client& client,
                                              const base::Context& ctx,
                                              const ListLeasesRequest& request) {
  return callRecord<leases::Response>(client, ctx, "VELK.ListLeases", request);
}

base::Result<RevokeLeaseResponse> CallRevokeLease(Client& client,
                                                  const base::Context& ctx,
                                                  const RevokeLeaseRequest& request) {
  return callRecord<RevokeLeaseResponse>(client, ctx, "VELK.RevokeLease", request);
}

}  // namespace velk::daemonclient
