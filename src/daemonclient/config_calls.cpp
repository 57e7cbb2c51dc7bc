/*
 * Converts the configuration and policy records to and from JSON by hand and sends them through
 * four thin client stubs. The decoders with fields share one pattern: reset the output, accept
 * null as an all-default record, refuse anything else that is not an object, then read the members
 * through a MemberReader whose err is returned. Policy documents themselves are encoded and
 * decoded by the store's own functions.
 */
#include "daemonclient/config_calls.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/json_reader.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "daemonclient/client.hpp"
#include "daemonclient/record_codec.hpp"
#include "store/policy.hpp"
#include "store/store.hpp"

namespace velk::daemonclient {

using base::Empty;
using base::Error;
using base::Json;
using base::OrderedJson;

OrderedJson ToJson(const ConfigGetRequest&) { return OrderedJson::object(); }
OrderedJson ToJson(const PolicyGetRequest&) { return OrderedJson::object(); }

OrderedJson ToJson(const ConfigResponse& v) {
  OrderedJson j = OrderedJson::object();
  j["_schema"] = v.Schema;
  OrderedJson config = OrderedJson::object();
  for (const auto& [key, value] : v.Config) config[key] = OrderedJson(value);
  // Written even when there are no keys, as an empty object.
  j["config"] = std::move(config);
  return j;
}

OrderedJson ToJson(const ConfigSetRequest& v) {
  OrderedJson j = OrderedJson::object();
  j["key"] = v.Key;
  // Written even when null, so a null value is sent explicitly.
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
  // Kept in a named variable because items() only refers to the object it walks; a temporary would
  // be gone before the loop ran.
  const OrderedJson doc = store::ToJson(v.Policy);
  // Puts the policy members beside "_schema" instead of nesting them. A document member also
  // called "_schema" would replace the one set above.
  for (const auto& [key, value] : doc.items()) j[key] = value;
  return j;
}

OrderedJson ToJson(const PolicySetRequest& v) {
  OrderedJson j = OrderedJson::object();
  j["policy"] = store::ToJson(v.Policy);
  if (!v.IfMatch.empty()) j["if_match"] = v.IfMatch;
  // Flags are sent only when true; the decoder starts from a fresh record, so an absent flag reads
  // as false.
  if (v.Force) j["force"] = true;
  if (!v.UpdatedBy.empty()) j["updated_by"] = v.UpdatedBy;
  if (v.ValidateOnly) j["validate_only"] = true;
  if (v.ReturnValidated) j["return_validated"] = true;
  return j;
}

// The request has no fields, so members of an object are ignored and only the kind of value is
// checked.
Error FromJson(const Json& j, ConfigGetRequest&) {
  if (j.is_null() || j.is_object()) return {};
  return notAnObject(j, "ConfigGetRequest");
}

Error FromJson(const Json& j, PolicyGetRequest&) {
  if (j.is_null() || j.is_object()) return {};
  return notAnObject(j, "PolicyGetRequest");
}

Error FromJson(const Json& j, ConfigResponse& out) {
  // Clears what an earlier use left in out, so members absent from j end up with their defaults.
  out = ConfigResponse{};
  if (j.is_null()) return {};
  if (!j.is_object()) return notAnObject(j, "ConfigResponse");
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
  if (!j.is_object()) return notAnObject(j, "ConfigSetRequest");
  base::MemberReader r(j);
  r.Str("key", out.Key);
  // An absent value leaves Value null, so it cannot be told apart from an explicit null.
  if (const Json* value = r.Find("value")) out.Value = *value;
  r.Str("actor", out.Actor);
  return r.err;
}

Error FromJson(const Json& j, ConfigValueResponse& out) {
  out = ConfigValueResponse{};
  if (j.is_null()) return {};
  if (!j.is_object()) return notAnObject(j, "ConfigValueResponse");
  base::MemberReader r(j);
  r.Int("_schema", out.Schema);
  r.Str("key", out.Key);
  if (const Json* value = r.Find("value")) out.Value = *value;
  return r.err;
}

Error FromJson(const Json& j, PolicyResponse& out) {
  out = PolicyResponse{};
  if (j.is_null()) return {};
  if (!j.is_object()) return notAnObject(j, "PolicyResponse");
  base::MemberReader r(j);
  r.Int("_schema", out.Schema);
  // Returned now because the last step reports only the policy decoder's error, and a bad
  // "_schema" would go unnoticed.
  if (r.err) return r.err;
  // The policy members sit at the top level, so the decoder gets the whole object, "_schema"
  // included.
  return store::FromJson(j, out.Policy);
}

Error FromJson(const Json& j, PolicySetRequest& out) {
  out = PolicySetRequest{};
  if (j.is_null()) return {};
  if (!j.is_object()) return notAnObject(j, "PolicySetRequest");
  base::MemberReader r(j);
  if (const Json* policy = r.Find("policy")) {
    // A policy that does not decode ends the read here, before the remaining members are looked
    // at.
    if (Error err = store::FromJson(*policy, out.Policy)) return err;
  }
  r.Str("if_match", out.IfMatch);
  r.Bool("force", out.Force);
  r.Str("updated_by", out.UpdatedBy);
  r.Bool("validate_only", out.ValidateOnly);
  r.Bool("return_validated", out.ReturnValidated);
  return r.err;
}

base::Result<ConfigResponse> CallConfig(Client& client, const base::Context& ctx) {
  return callRecord<ConfigResponse>(client, ctx, "VELK.Config", ConfigGetRequest{});
}

base::Result<ConfigValueResponse> CallSetConfig(Client& client,
                                                const base::Context& ctx,
                                                const ConfigSetRequest& request) {
  return callRecord<ConfigValueResponse>(client, ctx, "VELK.SetConfig", request);
}

base::Result<PolicyResponse> CallPolicy(Client& client, const base::Context& ctx) {
  return callRecord<PolicyResponse>(client, ctx, "VELK.Policy", PolicyGetRequest{});
}

// The reply has the same flattened shape as that of CallPolicy, so both share one decoder.
base::Result<PolicyResponse> CallSetPolicy(Client& client, const base::Context& ctx,
                                           const PolicySetRequest& request) {
  return callRecord<PolicyResponse>(client, ctx, "VELK.SetPolicy", request);
}

}  // namespace velk::daemonclient
