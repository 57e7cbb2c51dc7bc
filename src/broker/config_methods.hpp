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
#include "store/state.hpp"

namespace velk::daemonclient {
class Client;
}  // namespace velk::daemonclient

namespace velk::broker {

struct ConfigGetRequest {};
struct PolicyGetRequest {};

struct ConfigResponse {
  std::int64_t Schema = 0;       // "_schema": 1 in a reply
  store::ConfigDocument Config;  // "config": every key of the table
};

struct ConfigSetRequest {
  std::string Key;    // "key"
  base::Json Value;   // "value": any JSON value
  std::string Actor;  // "actor", omitted when empty ("user")
};

struct ConfigValueResponse {
  std::int64_t Schema = 0;  // "_schema": 1 in a reply
  std::string Key;          // "key"
  base::Json Value;         // "value"
};

// "_schema" followed by the document's members at the top level.
struct PolicyResponse {
  std::int64_t Schema = 0;
  store::PolicyDocument Policy;
};

struct PolicySetRequest {
  store::PolicyDocument Policy;  // "policy"
  std::string IfMatch;           // "if_match", omitted when empty
  bool Force = false;            // "force", omitted when false
  std::string UpdatedBy;         // "updated_by", omitted when empty ("user")
  bool ValidateOnly = false;     // "validate_only", omitted when false
  bool ReturnValidated = false;  // "return_validated", omitted when false
};

base::OrderedJson ToJson(const ConfigGetRequest& v);
base::OrderedJson ToJson(const PolicyGetRequest& v);
base::OrderedJson ToJson(const ConfigResponse& v);
base::OrderedJson ToJson(const ConfigSetRequest& v);
base::OrderedJson ToJson(const ConfigValueResponse& v);
base::OrderedJson ToJson(const PolicyResponse& v);
base::OrderedJson ToJson(const PolicySetRequest& v);
base::Error FromJson(const base::Json& j, ConfigGetRequest& out);
base::Error FromJson(const base::Json& j, PolicyGetRequest& out);
base::Error FromJson(const base::Json& j, ConfigResponse& out);
base::Error FromJson(const base::Json& j, ConfigSetRequest& out);
base::Error FromJson(const base::Json& j, ConfigValueResponse& out);
base::Error FromJson(const base::Json& j, PolicyResponse& out);
base::Error FromJson(const base::Json& j, PolicySetRequest& out);

// The verified caller of a request for audit details: `peer_uid` (a socket peer is admitted
// only under the daemon's own user) and `peer_pid` when known; empty for an in-process call
// without a peer.
base::Json callerAuditDetails(const brokerRPC& broker);

// Errors: the vault's opening error; for SetConfig "config key not found: <key>" and the
// rule's refusal (wrapping "config invalid"); for SetPolicy the version conflict and the
// policy-invalid errors, unchanged.
base::Error configMethod(const brokerRPC& broker, const ConfigGetRequest& request,
                         ConfigResponse& reply);
base::Error setConfigMethod(const brokerRPC& broker, const ConfigSetRequest& request,
                            ConfigValueResponse& reply);
base::Error policyMethod(const brokerRPC& broker, const PolicyGetRequest& request,
                         PolicyResponse& reply);
base::Error setPolicyMethod(const brokerRPC& broker, const PolicySetRequest& request,
                            PolicyResponse& reply);

base::Result<ConfigResponse> CallConfig(daemonclient::Client& client, const base::Context& ctx);
base::Result<ConfigValueResponse> CallSetConfig(daemonclient::Client& client,
                                                const base::Context& ctx,
                                                const ConfigSetRequest& request);
base::Result<PolicyResponse> CallPolicy(daemonclient::Client& client, const base::Context& ctx);
base::Result<PolicyResponse> CallSetPolicy(daemonclient::Client& client, const base::Context& ctx,
                                           const PolicySetRequest& request);

}  // namespace velk::broker
