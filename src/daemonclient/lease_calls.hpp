// The records of the daemon's lease methods (`VELK.ListLeases`, `VELK.RevokeLease`) as client
// and daemon exchange them, and their client stubs. Plain values and stateless calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "leases/leases.hpp"

namespace velk::daemonclient {

class Client;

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

// Client stubs.
base::Result<leases::Response> CallListLeases(Client& client,
                                              const base::Context& ctx,
                                              const ListLeasesRequest& request);
base::Result<RevokeLeaseResponse> CallRevokeLease(Client& client,
                                                  const base::Context& ctx,
                                                  const RevokeLeaseRequest& request);

}  // namespace velk::daemonclient
