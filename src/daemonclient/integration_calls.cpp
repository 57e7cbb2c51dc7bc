/*
 * Turns the integration requests into JSON and back, and sends three of them as daemon calls.
 * Writing and reading are separate functions that must agree on every member name, since a key
 * changed on one side would no longer be found on the other. The client stubs hand a request and a
 * method name to `callRecord`, whose template argument picks the reply type. No state is kept
 * between calls.
 */
#include "daemonclient/integration_calls.hpp"

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json_reader.hpp"
#include "base/text.hpp"
#include "daemonclient/client.hpp"
#include "daemonclient/manager.hpp"
#include "daemonclient/record_codec.hpp"
#include "store/config.hpp"
#include "store/store.hpp"

namespace velk::daemonclient {

using base::Empty;
using base::Error;
using base::Json;
using base::OrderedJson;

OrderedJson ToJson(const IntegrationGetRequest&) { return OrderedJson::object(); }

OrderedJson ToJson(const IntegrationProfilesRequest& v) {
  OrderedJson j = OrderedJson::object();
  j["target_id"] = v.TargetID;
  return j;
}

OrderedJson ToJson(const IntegrationDoctorRPCRequest& v) {
  OrderedJson j = OrderedJson::object();
  j["target_id"] = v.TargetID;
  if (!v.ProfileID.empty()) j["profile_id"] = v.ProfileID;
  return j;
}

OrderedJson ToJson(const IntegrationProfileMutationRPCRequest& v) {
  OrderedJson j = OrderedJson::object();
  if (!v.TargetID.empty()) j["target_id"] = v.TargetID;
  if (!v.ProfileID.empty()) j["profile_id"] = v.ProfileID;
  if (!v.IfMatch.empty()) j["if_match"] = v.IfMatch;
  // Written unconditionally, unlike the members above: a request with nothing else set still
  // carries a "body".
  j["body"] = integrations::ToJson(v.Body);
  return j;
}

Error FromJson(const Json& j, IntegrationGetRequest&) {
  // Null counts as an empty request, and members of an object are ignored rather than refused.
  if (j.is_null() || j.is_object()) return {};
  return notAnObject(j, "IntegrationGetRequest");
}

Error FromJson(const Json& j, IntegrationProfilesRequest& out) {
  // Null succeeds without touching `out`, so a caller that reuses a record keeps its old values;
  // pass a fresh one.
  if (j.is_null()) return {};
  if (!j.is_object()) return notAnObject(j, "IntegrationProfilesRequest");
  base::MemberReader r(j);
  r.Str("target_id", out.TargetID);
  return r.err;
}

Error FromJson(const Json& j, IntegrationDoctorRPCRequest& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return notAnObject(j, "IntegrationDoctorRPCRequest");
  // Failures collect in `r.err`, which is why the reads need no check between them.
  base::MemberReader r(j);
  r.Str("target_id", out.TargetID);
  r.Str("profile_id", out.ProfileID);
  return r.err;
}

Error FromJson(const Json& j, IntegrationProfileMutationRPCRequest& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return notAnObject(j, "IntegrationProfileMutationRPCRequest");
  base::MemberReader r(j);
  r.Str("target_id", out.TargetID);
  r.Str("profile_id", out.ProfileID);
  r.Str("if_match", out.IfMatch);
  if (const Json* body = r.Find("body")) {
    // The body is decoded even after a string member has failed, but its error is kept only if
    // none came before, so the first failure is the one reported.
    if (Error err = integrations::FromJson(*body, out.Body); err && !r.err) r.err = err;
  }
  return r.err;
}

base::Result<integrations::ListResponse> CallIntegrations(Client& client,
                                                          const base::Context& ctx) {
  return callRecord<integrations::ListResponse>(client, ctx, "VELK.Integrations",
                                                              IntegrationGetRequest{});
}

base::Result<integrations::ProfilesResponse> CallIntegrationProfiles(
    Client& client, const base::Context& ctx,
    const IntegrationProfilesRequest& request) {
  return callRecord<integrations::ProfilesResponse>(
      client, ctx, "VELK.IntegrationProfiles", request);
}

base::Result<integrations::DoctorResponse> CallDoctorIntegration(
    Client& client, const base::Context& ctx,
    const IntegrationDoctorRPCRequest& request) {
  return callRecord<integrations::DoctorResponse>(client, ctx,
                                                                "VELK.DoctorIntegration", request);
}

}  // namespace velk::daemonclient
