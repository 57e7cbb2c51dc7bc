/*
 * Answers configuration and policy requests by opening a vault handle for the call, working
 * through it and copying the outcome into the reply. Errors from opening the vault or from the
 * operation go straight back, before the reply is filled or an event is published, so listeners
 * hear only of changes that were stored. After a change the specific event goes out first and the
 * dashboard's second. A validate-only policy request is the exception: it is answered without
 * opening the vault, and it neither stores nor publishes.
 */
#include "broker/config_methods.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "broker/access_matrix_methods.hpp"
#include "daemonclient/record_codec.hpp"
#include "store/policy.hpp"
#include "store/store.hpp"

namespace velk::broker {
namespace {

using base::Error;
using base::Json;
using base::OrderedJson;

// Without a hub the event is dropped silently and the change that led to it still succeeds.
void publish(const brokerRPC& broker, std::string_view name, const std::string& data) {
  if (broker.events) broker.events->publish(name, data);
}

// Only the value is escaped; the key goes in raw, so it must be a plain literal. With key
// "version" and value 7 the text is {"version":"7"}.
std::string quotedMember(std::string_view key, std::string_view value) {
  return "{\"" + std::string(key) + "\":" + base::Quote(value) + "}";
}

daemonclient::PolicyResponse policyResponseFromDocument(store::PolicyDocument doc) {
  return daemonclient::PolicyResponse{1, std::move(doc)};
}

}  // namespace


// The two members are decided separately: an in-process copy that has a peer process id still
// yields peer_pid, just without peer_uid. The uid is the daemon's own effective one, not a number
// read from the connection.
Json callerAuditDetails(const brokerRPC& broker) {
  Json details = Json::object();
  if (!broker.inProcess) details["peer_uid"] = static_cast<std::uint32_t>(::geteuid());
  if (broker.peerPID != 0) details["peer_pid"] = broker.peerPID;
  return details;
}

Error configMethod(const brokerRPC& broker, const daemonclient::ConfigGetRequest&, daemonclient::ConfigResponse& reply) {
  auto handle = openRuntimeVaultHandle(base::Context::Background(), broker);
  if (!handle) return handle.error();
  reply = daemonclient::ConfigResponse{1, handle->GetConfig()};
  return {};
}

Error setConfigMethod(const brokerRPC& broker, const daemonclient::ConfigSetRequest& request,
                      daemonclient::ConfigValueResponse& reply) {
  auto handle = openRuntimeVaultHandle(base::Context::Background(), broker);
  if (!handle) return handle.error();
  auto config =
      handle->SetConfigValue(request.Key, request.Value, request.Actor, callerAuditDetails(broker));
  if (!config) return config.error();
  // The vault is given the key as received, while the lookup, the reply and the event use the
  // trimmed one, so " a.b " is reported as "a.b".
  const std::string key = base::TrimSpace(request.Key);
  auto it = config->find(key);
  // A key absent from the document that came back is answered with JSON null rather than an error.
  reply = daemonclient::ConfigValueResponse{1, key, it == config->end() ? Json() : it->second};
  publish(broker, "config.changed", quotedMember("key", key));
  publish(broker, "dashboard.changed", "{\"source\":\"config.update\"}");
  return {};
}

Error policyMethod(const brokerRPC& broker, const daemonclient::PolicyGetRequest&, daemonclient::PolicyResponse& reply) {
  auto handle = openRuntimeVaultHandle(base::Context::Background(), broker);
  if (!handle) return handle.error();
  reply = policyResponseFromDocument(handle->GetPolicy());
  return {};
}

Error setPolicyMethod(const brokerRPC& broker, const daemonclient::PolicySetRequest& request,
                      daemonclient::PolicyResponse& reply) {
  // When the caller does not ask for the validated policy back, success leaves the reply as it was
  // passed in.
  if (request.ValidateOnly) {
    if (Error err = store::ValidatePolicy(request.Policy)) return err;
    if (request.ReturnValidated) {
      // Only the rules are echoed. The other fields, the version among them, keep their defaults
      // because nothing was stored.
      store::PolicyDocument echoed;
      echoed.Rules = request.Policy.Rules;
      reply = policyResponseFromDocument(std::move(echoed));
    }
    return {};
  }
  auto handle = openRuntimeVaultHandle(base::Context::Background(), broker);
  if (!handle) return handle.error();
  const store::ForceReplace force =
      request.Force ? store::ForceReplace::yes : store::ForceReplace::no;
  auto stored = handle->ReplacePolicy(base::TrimSpace(request.IfMatch), force, request.UpdatedBy,
                                      request.Policy, callerAuditDetails(broker));
  if (!stored) return stored.error();
  // The document is copied, not moved, because its version is read again for the event below.
  reply = policyResponseFromDocument(*stored);
  publish(broker, "policy.changed", quotedMember("version", stored->Version));
  publish(broker, "dashboard.changed", "{\"source\":\"policy.update\"}");
  return {};
}

}  // namespace velk::broker
