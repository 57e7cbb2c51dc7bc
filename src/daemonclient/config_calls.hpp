// The records of the daemon's configuration and policy methods (`VELK.Config`, `VELK.SetConfig`,
// `VELK.Policy`, `VELK.SetPolicy`) as client and daemon exchange them, and their client stubs.
// Plain values and stateless calls.
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "store/state.hpp"

namespace velk::daemonclient {

class Client;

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

base::Result<ConfigResponse> CallConfig(Client& client, const base::Context& ctx);
base::Result<ConfigValueResponse> CallSetConfig(Client& client,
                                                const base::Context& ctx,
                                                const ConfigSetRequest& request);
base::Result<PolicyResponse> CallPolicy(Client& client, const base::Context& ctx);
base::Result<PolicyResponse> CallSetPolicy(Client& client, const base::Context& ctx,
                                           const PolicySetRequest& request);

}  // namespace velk::daemonclient
