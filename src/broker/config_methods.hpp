// The configuration and policy methods of the daemon: `VELK.Config`, `VELK.SetConfig`,
// `VELK.Policy` and `VELK.SetPolicy`.
//
// Each call opens the vault for itself (`openRuntimeVaultHandle`), reads or changes the document
// through the vault's own operations, which validate, store and audit it, and after a change
// publishes "config.changed" or "policy.changed" and then "dashboard.changed". The audit event
// of a change names the actor the caller gave and also carries the verified peer (`peer_uid`,
// `peer_pid`), so a caller cannot pass its change off as someone else's. Nothing here ever
// reads an item's value. Calls may run concurrently; the vault serialises the changes.
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "broker/broker.hpp"
#include "daemonclient/config_calls.hpp"
#include "store/state.hpp"

namespace velk::broker {


// The verified caller of a request for audit details: `peer_uid` (a socket peer is admitted
// only under the daemon's own user) and `peer_pid` when known; empty for an in-process call
// without a peer.
base::Json callerAuditDetails(const brokerRPC& broker);

// Errors: the vault's opening error; for SetConfig "config key not found: <key>" and the
// rule's refusal (wrapping "config invalid"); for SetPolicy the version conflict and the
// policy-invalid errors, unchanged.
base::Error configMethod(const brokerRPC& broker, const daemonclient::ConfigGetRequest& request,
                         daemonclient::ConfigResponse& reply);
base::Error setConfigMethod(const brokerRPC& broker, const daemonclient::ConfigSetRequest& request,
                            daemonclient::ConfigValueResponse& reply);
base::Error policyMethod(const brokerRPC& broker, const daemonclient::PolicyGetRequest& request,
                         daemonclient::PolicyResponse& reply);
base::Error setPolicyMethod(const brokerRPC& broker, const daemonclient::PolicySetRequest& request,
                            daemonclient::PolicyResponse& reply);

}  // namespace velk::broker
