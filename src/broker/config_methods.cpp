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

void publish(const brokerRPC& broker, std::string_view name, const std::string& data) {
  if (broker.events) broker.events->publish(name, data);
}

std::string quotedMember(std::string_view key, std::string_view value) {
  return "{\"" + std::string(key) + "\":" + base::Quote(value) + "}";
}

PolicyResponse policyResponseFromDocument(store::PolicyDocument doc) {
  return PolicyResponse{1, std::move(doc)};
}

}  // namespace

OrderedJson ToJson(const ConfigGetRequest&) { return OrderedJson::object(); }
OrderedJson ToJson(const PolicyGetRequest&) { return OrderedJson::object(); }

OrderedJson ToJson(const ConfigResponse& v) {
  OrderedJson j = OrderedJson::object();
  j["_schema"] = v.Schema;
  OrderedJson config = OrderedJson::object();
  for (const auto& [key, value] : v.Config) config[key] = OrderedJson(value);
  j["config"] = std::move(config);
  return j;
}

OrderedJson ToJson(const ConfigSetRequest& v) {
  OrderedJson j = OrderedJson::object();
  j["key"] = v.Key;
  j["value"] = OrderedJson(v.Value);
  if (!v.Actor.empty()) j["actor"] = v.Actor;
  return j;
}

OrderedJson ToJson(const ConfigValueResponse& v) {
  OrderedJson j = OrderedJson::object();
  j["_schema"] = v.Schema;
  j["key"] = v.Key;
  j["value"] = OrderedJson(v.Value);
  return j;
}

OrderedJson ToJson(const PolicyResponse& v) {
  OrderedJson j = OrderedJson::object();
  j["_schema"] = v.Schema;
  const OrderedJson doc = store::ToJson(v.Policy);
  for (const auto& [key, value] : doc.items()) j[key] = value;
  return j;
}

OrderedJson ToJson(const PolicySetRequest& v) {
  OrderedJson j = OrderedJson::object();
  j["policy"] = store::ToJson(v.Policy);
  if (!v.IfMatch.empty()) j["if_match"] = v.IfMatch;
  if (v.Force) j["force"] = true;
  if (!v.UpdatedBy.empty()) j["updated_by"] = v.UpdatedBy;
  if (v.ValidateOnly) j["validate_only"] = true;
  if (v.ReturnValidated) j["return_validated"] = true;
  return j;
}

Error FromJson(const Json& j, ConfigGetRequest&) {
  if (j.is_null() || j.is_object()) return {};
  return daemonclient::notAnObject(j, "ConfigGetRequest");
}

Error FromJson(const Json& j, PolicyGetRequest&) {
  if (j.is_null() || j.is_object()) return {};
  return daemonclient::notAnObject(j, "PolicyGetRequest");
}

Error FromJson(const Json& j, ConfigResponse& out) {
  out = ConfigResponse{};
  if (j.is_null()) return {};
  if (!j.is_object()) return daemonclient::notAnObject(j, "ConfigResponse");
  base::MemberReader r(j);
  r.Int("_schema", out.Schema);
  if (const Json* config = r.FindObject("config", "store.ConfigDocument")) {
    for (const auto& [key, value] : config->items()) out.Config[key] = value;
  }
  return r.err;
}

Error FromJson(const Json& j, ConfigSetRequest& out) {
  out = ConfigSetRequest{};
  if (j.is_null()) return {};
  if (!j.is_object()) return daemonclient::notAnObject(j, "ConfigSetRequest");
  base::MemberReader r(j);
  r.Str("key", out.Key);
  if (const Json* value = r.Find("value")) out.Value = *value;
  r.Str("actor", out.Actor);
  return r.err;
}

Error FromJson(const Json& j, ConfigValueResponse& out) {
  out = ConfigValueResponse{};
  if (j.is_null()) return {};
  if (!j.is_object()) return daemonclient::notAnObject(j, "ConfigValueResponse");
  base::MemberReader r(j);
  r.Int("_schema", out.Schema);
  r.Str("key", out.Key);
  if (const Json* value = r.Find("value")) out.Value = *value;
  return r.err;
}

Error FromJson(const Json& j, PolicyResponse& out) {
  out = PolicyResponse{};
  if (j.is_null()) return {};
  if (!j.is_object()) return daemonclient::notAnObject(j, "PolicyResponse");
  base::MemberReader r(j);
  r.Int("_schema", out.Schema);
  if (r.err) return r.err;
  return store::FromJson(j, out.Policy);
}

Error FromJson(const Json& j, PolicySetRequest& out) {
  out = PolicySetRequest{};
  if (j.is_null()) return {};
  if (!j.is_object()) return daemonclient::notAnObject(j, "PolicySetRequest");
  base::MemberReader r(j);
  if (const Json* policy = r.Find("policy")) {
    if (Error err = store::FromJson(*policy, out.Policy)) return err;
  }
  r.Str("if_match", out.IfMatch);
  r.Bool("force", out.Force);
  r.Str("updated_by", out.UpdatedBy);
  r.Bool("validate_only", out.ValidateOnly);
  r.Bool("return_validated", out.ReturnValidated);
  return r.err;
}

Json callerAuditDetails(const brokerRPC& broker) {
  Json details = Json::object();
  if (!broker.inProcess) details["peer_uid"] = static_cast<std::uint32_t>(::geteuid());
  if (broker.peerPID != 0) details["peer_pid"] = broker.peerPID;
  return details;
}

Error configMethod(const brokerRPC& broker, const ConfigGetRequest&, ConfigResponse& reply) {
  auto handle = openRuntimeVaultHandle(base::Context::Background(), broker.paths);
  if (!handle) return handle.error();
  reply = ConfigResponse{1, handle->GetConfig()};
  return {};
}

Error setConfigMethod(const brokerRPC& broker, const ConfigSetRequest& request,
                      ConfigValueResponse& reply) {
  auto handle = openRuntimeVaultHandle(base::Context::Background(), broker.paths);
  if (!handle) return handle.error();
  auto config =
      handle->SetConfigValue(request.Key, request.Value, request.Actor, callerAuditDetails(broker));
  if (!config) return config.error();
  const std::string key = base::TrimSpace(request.Key);
  auto it = config->find(key);
  reply = ConfigValueResponse{1, key, it == config->end() ? Json() : it->second};
  publish(broker, "config.changed", quotedMember("key", key));
  publish(broker, "dashboard.changed", "{\"source\":\"config.update\"}");
  return {};
}

Error policyMethod(const brokerRPC& broker, const PolicyGetRequest&, PolicyResponse& reply) {
  auto handle = openRuntimeVaultHandle(base::Context::Background(), broker.paths);
  if (!handle) return handle.error();
  reply = policyResponseFromDocument(handle->GetPolicy());
  return {};
}

Error setPolicyMethod(const brokerRPC& broker, const PolicySetRequest& request,
                      PolicyResponse& reply) {
  if (request.ValidateOnly) {
    if (Error err = store::ValidatePolicy(request.Policy)) return err;
    if (request.ReturnValidated) {
      store::PolicyDocument echoed;
      echoed.Rules = request.Policy.Rules;
      reply = policyResponseFromDocument(std::move(echoed));
    }
    return {};
  }
  auto handle = openRuntimeVaultHandle(base::Context::Background(), broker.paths);
  if (!handle) return handle.error();
  const store::ForceReplace force =
      request.Force ? store::ForceReplace::yes : store::ForceReplace::no;
  auto stored = handle->ReplacePolicy(base::TrimSpace(request.IfMatch), force, request.UpdatedBy,
                                      request.Policy, callerAuditDetails(broker));
  if (!stored) return stored.error();
  reply = policyResponseFromDocument(*stored);
  publish(broker, "policy.changed", quotedMember("version", stored->Version));
  publish(broker, "dashboard.changed", "{\"source\":\"policy.update\"}");
  return {};
}

base::Result<ConfigResponse> CallConfig(daemonclient::Client& client, const base::Context& ctx) {
  return daemonclient::callRecord<ConfigResponse>(client, ctx, "VELK.Config", ConfigGetRequest{});
}

base::Result<ConfigValueResponse> CallSetConfig(daemonclient::Client& client,
                                                const base::Context& ctx,
                                                const ConfigSetRequest& request) {
  return daemonclient::callRecord<ConfigValueResponse>(client, ctx, "VELK.SetConfig", request);
}

base::Result<PolicyResponse> CallPolicy(daemonclient::Client& client, const base::Context& ctx) {
  return daemonclient::callRecord<PolicyResponse>(client, ctx, "VELK.Policy", PolicyGetRequest{});
}

base::Result<PolicyResponse> CallSetPolicy(daemonclient::Client& client, const base::Context& ctx,
                                           const PolicySetRequest& request) {
  return daemonclient::callRecord<PolicyResponse>(client, ctx, "VELK.SetPolicy", request);
}

}  // namespace velk::broker
