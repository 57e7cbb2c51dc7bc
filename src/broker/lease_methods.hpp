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
#include "daemonclient/lease_calls.hpp"
#include "leases/leases.hpp"

namespace velk::broker {


// The trimmed, non-empty texts without repeats, in first-seen order.
std::vector<std::string> uniqueNonEmptyStrings(const std::vector<std::string>& texts);

// `VELK.ListLeases`. Error: "session store unavailable".
base::Error listLeasesMethod(const brokerRPC& broker, const daemonclient::ListLeasesRequest& request,
                             leases::Response& reply);
// `VELK.RevokeLease`: by `lease_ids`, else `all_for_consumer`, else `lease_id`. Errors:
// "session store unavailable", "lease_id is required". Each lease revoked now is audited.
base::Error revokeLeaseMethod(const brokerRPC& broker, const daemonclient::RevokeLeaseRequest& request,
                              daemonclient::RevokeLeaseResponse& reply);

}  // namespace velk::broker
