#include "httproutes/http_integration_routes.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "broker/integration_methods.hpp"
#include "broker/rpc_server.hpp"
#include "httproutes/http_route_support.hpp"
#include "httproutes/http_side.hpp"
#include "integrations/integrations.hpp"

namespace velk::httproutes {
namespace {

using httpapi::Request;
using httpapi::Response;

constexpr std::string_view kPrefix = "/v1/integrations/";
const jsonShape kProfileBody = {
    {{"target_id"}, {"id"}, {"name"}, {"target_pattern"}, {"scope"}, {"enabled"}}};
const jsonShape kDoctorBody = {{{"profile_id"}}};
constexpr std::string_view kProfileExtra = "profile body must contain exactly one JSON object";

void writeIntegrationNotFound(std::ostream* log, Response& w, const base::Error& err) {
  writeRedactedHTTPError(log, w, 404, "integration_not_found", "Integration not found", err);
}

void writeIntegrationProfileMutationError(std::ostream* log, Response& w, const base::Error& err) {
  if (base::Is(err, integrations::ErrTargetNotFound) ||
      base::Is(err, integrations::ErrProfileNotFound)) {
    return writeIntegrationNotFound(log, w, err);
  }
  if (base::Is(err, integrations::ErrProfileExists)) {
    return writeRedactedHTTPError(log, w, 409, "integration_profile_conflict",
                                  "Integration profile conflict", err);
  }
  if (base::Is(err, integrations::ErrProfileImmutable)) {
    return writeRedactedHTTPError(log, w, 409, "integration_profile_immutable",
                                  "Integration profile immutable", err);
  }
  if (base::Is(err, integrations::ErrVersionMismatch)) {
    return writeRedactedHTTPError(log, w, 412, "integration_profile_version_mismatch",
                                  "Integration profile version mismatch", err);
  }
  if (base::Is(err, integrations::ErrPreconditionRequired)) {
    return httpapi::WriteErrorEnvelope(w, 428, "precondition_required", "Precondition required",
                                       "If-Match is required");
  }
  if (base::Is(err, integrations::ErrProfileInvalid)) {
    return writeRedactedHTTPError(log, w, 422, "integration_profile_invalid",
                                  "Integration profile invalid", err);
  }
  writeRedactedHTTPError(log, w, 500, "integration_profile_failed", "Integration profile failed",
                         err);
}

// The body of a create or update as a mutation record; nothing once answered.
std::optional<integrations::ProfileMutationRequest> profileBody(std::ostream* log, const Request& r,
                                                                Response& w) {
  integrations::ProfileMutationRequest out;
  if (!decodeJSONRecord(log, r, w, kProfileBody, kProfileExtra, out)) return std::nullopt;
  return out;
}

using mutationMethod = base::Error (*)(const broker::brokerRPC&,
                                       const daemonclient::IntegrationProfileMutationRPCRequest&,
                                       integrations::ProfileMutationResponse&);

void mutate(const broker::rpcServer& server, std::ostream* log, mutationMethod method,
            const daemonclient::IntegrationProfileMutationRPCRequest& request, Response& w) {
  integrations::ProfileMutationResponse reply;
  if (base::Error err = method(inProcessBroker(server), request, reply)) {
    return writeIntegrationProfileMutationError(log, w, err);
  }
  writeJSON(w, integrations::ToJson(reply));
}

void handleIntegrations(const std::shared_ptr<broker::rpcServer>& server, std::ostream* log,
                        Request& r, Response& w) {
  if (r.method != "GET") return writeMethodNotAllowed(w, "GET is required");
  integrations::ListResponse reply;
  if (base::Error err = broker::integrationsMethod(inProcessBroker(*server), {}, reply)) {
    return writeRedactedHTTPError(log, w, 500, "integration_list_failed", "Integration list failed",
                                  err);
  }
  writeJSON(w, integrations::ToJson(reply));
}

void catalog(const broker::rpcServer& server, std::ostream* log, Request& r, Response& w) {
  if (r.method == "GET") {
    integrations::ProfilesResponse reply;
    if (base::Error err =
            broker::integrationProfileCatalogMethod(inProcessBroker(server), {}, reply)) {
      return writeRedactedHTTPError(log, w, 500, "integration_profiles_failed",
                                    "Integration profiles failed", err);
    }
    return writeJSON(w, integrations::ToJson(reply));
  }
  if (r.method != "POST") return writeMethodNotAllowed(w, "GET or POST is required");
  auto body = profileBody(log, r, w);
  if (!body) return;
  mutate(server, log, broker::createIntegrationProfileMethod, {"", "", "", std::move(*body)}, w);
}

void oneProfile(const broker::rpcServer& server, std::ostream* log, const std::string& target,
                const std::string& profile, Request& r, Response& w) {
  if (r.method == "PUT") {
    auto body = profileBody(log, r, w);
    if (!body) return;
    return mutate(server, log, broker::updateIntegrationProfileMethod,
                  {target, profile, r.header("If-Match"), std::move(*body)}, w);
  }
  if (r.method == "DELETE") {
    return mutate(server, log, broker::deleteIntegrationProfileMethod,
                  {target, profile, r.header("If-Match"), {}}, w);
  }
  writeMethodNotAllowed(w, "PUT or DELETE is required");
}

void targetProfiles(const broker::rpcServer& server, std::ostream* log, const std::string& target,
                    Response& w) {
  integrations::ProfilesResponse reply;
  if (base::Error err =
          broker::integrationProfilesMethod(inProcessBroker(server), {target}, reply)) {
    if (base::Is(err, integrations::ErrTargetNotFound)) {
      return writeIntegrationNotFound(log, w, err);
    }
    return writeRedactedHTTPError(log, w, 500, "integration_profiles_failed",
                                  "Integration profiles failed", err);
  }
  writeJSON(w, integrations::ToJson(reply));
}

void doctor(const broker::rpcServer& server, std::ostream* log, const std::string& target,
            Request& r, Response& w) {
  integrations::DoctorRequest request;
  if (!decodeJSONRecord(log, r, w, kDoctorBody, "doctor body must contain exactly one JSON object",
                        request, emptyBody::accepted)) {
    return;
  }
  integrations::DoctorResponse reply;
  if (base::Error err = broker::doctorIntegrationMethod(inProcessBroker(server),
                                                        {target, request.ProfileID}, reply)) {
    if (base::Is(err, integrations::ErrTargetNotFound) ||
        base::Is(err, integrations::ErrProfileNotFound)) {
      return writeIntegrationNotFound(log, w, err);
    }
    return writeRedactedHTTPError(log, w, 500, "integration_doctor_failed",
                                  "Integration doctor failed", err);
  }
  writeJSON(w, integrations::ToJson(reply));
}

void handleIntegrationPath(const std::shared_ptr<broker::rpcServer>& server, std::ostream* log,
                           Request& r, Response& w) {
  const std::string escaped = r.escapedPath();
  if (escaped == "/v1/integrations/profiles") return catalog(*server, log, r, w);
  const std::string_view rest =
      base::HasPrefix(escaped, kPrefix) ? std::string_view(escaped).substr(kPrefix.size()) : "";
  if (const std::vector<std::string> raw = base::Split(rest, "/");
      raw.size() == 3 && raw[1] == "profiles") {
    if (auto parts = decodePathSegments(rest, 3)) {
      return oneProfile(*server, log, (*parts)[0], (*parts)[2], r, w);
    }
  }
  if (auto parts = decodePathSegments(rest, 2);
      parts && ((*parts)[1] == "profiles" || (*parts)[1] == "doctor")) {
    const std::string& target = (*parts)[0];
    if (r.method == "GET" && (*parts)[1] == "profiles") {
      return targetProfiles(*server, log, target, w);
    }
    if (r.method == "POST" && (*parts)[1] == "doctor") return doctor(*server, log, target, r, w);
    return writeMethodNotAllowed(w, "GET profiles or POST doctor is required");
  }
  httpapi::WriteErrorEnvelope(w, 404, "integration_not_found", "Integration not found", r.path());
}

}  // namespace

void addIntegrationRoutes(httpapi::Mux& mux, const std::shared_ptr<broker::rpcServer>& server,
                          std::ostream* log) {
  handleRoute(mux, "/v1/integrations", server, log, handleIntegrations);
  handleRoute(mux, "/v1/integrations/", server, log, handleIntegrationPath);
}

}  // namespace velk::httproutes
