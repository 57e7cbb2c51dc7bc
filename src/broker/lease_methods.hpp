// The lease methods of the daemon: `VELK.ListLeases` pages the lease view of the session
// store; `VELK.RevokeLease` ends sessions by lease id, by a list of ids or for a consumer.
// Revoking a lease ends its session in the daemon only; the vault is not touched. Both run on
// any connection thread and rely on the session store's lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "broker/broker.hpp"
#include "leases/leases.hpp"

namespace velk::daemonclient {
class Client;
}  // namespace velk::daemonclient

namespace velk::broker {

struct ListLeasesRequest {
  std::string ConsumerID;        // "consumer_id", omitted when empty
  std::string Status;            // "status", omitted when empty
  std::int64_t ExpiringInS = 0;  // "expiring_in_s", omitted when 0
  std::string Cursor;            // "cursor", omitted when empty
  std::int64_t Limit = 0;        // "limit", omitted when 0
};

struct RevokeLeaseRequest {
  std::string LeaseID;                // "lease_id", omitted when empty
  std::vector<std::string> LeaseIDs;  // "lease_ids", omitted when empty
  std::string Reason;                 // "reason", omitted when empty
  std::string AllForConsumer;         // "all_for_consumer", omitted when empty
};

struct RevokeLeaseResponse {
  bool Revoked = false;           // "revoked"
  std::int64_t RevokedCount = 0;  // "revoked_count"
};

base::OrderedJson ToJson(const ListLeasesRequest& v);
base::OrderedJson ToJson(const RevokeLeaseRequest& v);
base::OrderedJson ToJson(const RevokeLeaseResponse& v);
base::Error FromJson(const base::Json& j, ListLeasesRequest& out);
base::Error FromJson(const base::Json& j, RevokeLeaseRequest& out);
base::Error FromJson(const base::Json& j, RevokeLeaseResponse& out);

// The trimmed, non-empty texts without repeats, in first-seen order.
std::vector<std::string> uniqueNonEmptyStrings(const std::vector<std::string>& texts);

// `VELK.ListLeases`. Error: "session store unavailable".
base::Error listLeasesMethod(const brokerRPC& broker, const ListLeasesRequest& request,
                             leases::Response& reply);
// `VELK.RevokeLease`: by `lease_ids`, else `all_for_consumer`, else `lease_id`. Errors:
// "session store unavailable", "lease_id is required". Each lease revoked now is audited.
base::Error revokeLeaseMethod(const brokerRPC& broker, const RevokeLeaseRequest& request,
                              RevokeLeaseResponse& reply);

// Client stubs.
base::Result<leases::Response> CallListLeases(daemonclient::Client& client,
                                              const base::Context& ctx,
                                              const ListLeasesRequest& request);
base::Result<RevokeLeaseResponse> CallRevokeLease(daemonclient::Client& client,
                                                  const base::Context& ctx,
                                                  const RevokeLeaseRequest& request);

}  // namespace velk::broker
