/*
 * Serves the integration list, the profile routes and the doctor check by calling broker methods
 * and mapping their errors to HTTP statuses. The path predicates decide which route a request
 * belongs to, and handlers that need path parts parse the same path again and use the result
 * unchecked, so each must be reached only after its predicate held. Create, update and delete run
 * through `mutate`, which gives them one reply form and one error mapping.
 */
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

// The first matching error decides the status, and one that matches none becomes a 500. A new
// broker error that clients should tell apart needs its own branch above that last line.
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
  // 412 means the version the client sent does not match; 428 below means that a version was
  // required.
  if (base::Is(err, integrations::ErrVersionMismatch)) {
    return writeRedactedHTTPError(log, w, 412, "integration_profile_version_mismatch",
                                  "Integration profile version mismatch", err);
  }
  // This answer has a fixed text that names the header to send, so the broker's error is not
  // passed on.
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
  // On nothing, the error reply is already in `w`, so callers return at once.
  integrations::ProfileMutationRequest out;
  if (!decodeJSONRecord(log, r, w, kProfileBody, kProfileExtra, out)) return std::nullopt;
  return out;
}

using mutationMethod = base::Error (*)(const broker::brokerRPC&,
                                       const daemonclient::IntegrationProfileMutationRPCRequest&,
                                       integrations::ProfileMutationResponse&);

// The three changes differ only in the method passed in and in how much of the request is filled.
// The reply is encoded only when the method returned no error.
void mutate(const broker::rpcServer& server, std::ostream* log, mutationMethod method,
            const daemonclient::IntegrationProfileMutationRPCRequest& request, Response& w) {
  integrations::ProfileMutationResponse reply;
  if (base::Error err = method(inProcessBroker(server), request, reply)) {
    return writeIntegrationProfileMutationError(log, w, err);
  }
  writeJSON(w, integrations::ToJson(reply));
}

// The part of the escaped path below the prefix ("" when the escaped path lacks it).
std::string escapedRest(const Request& r) {
  // The escaped form keeps an encoded slash inside its part: "a%2Fb/profiles/c" still splits into
  // three parts, where the decoded path would split into four.
  const std::string escaped = r.escapedPath();
  return base::HasPrefix(escaped, kPrefix) ? escaped.substr(kPrefix.size()) : "";
}

// {target, profile} of /v1/integrations/{target}/profiles/{profile}: three parts whose middle
// one is "profiles" as sent, each part decodable.
std::optional<std::vector<std::string>> profilePath(const Request& r) {
  const std::string rest = escapedRest(r);
  // The middle part is compared before decoding, so "t1/profile%73/p2" is not a profile path
  // although it would decode to one.
  if (const std::vector<std::string> raw = base::Split(rest, "/");
      raw.size() != 3 || raw[1] != "profiles") {
    return std::nullopt;
  }
  // Can still give nothing when a part does not decode, so three raw parts alone do not make a
  // match. On success the word "profiles" stays in the middle, which puts the profile at index 2.
  return decodePathSegments(rest, 3);
}

// {target, what} of /v1/integrations/{target}/{what}, both parts decoded.
std::optional<std::vector<std::string>> targetPath(const Request& r) {
  return decodePathSegments(escapedRest(r), 2);
}

// Unlike `profilePath`, this compares the decoded part, so "t1/%64octor" counts as "doctor".
bool targetPathIs(const Request& r, std::string_view what) {
  auto parts = targetPath(r);
  return parts && (*parts)[1] == what;
}

}  // namespace

// Compares the whole escaped path, so a trailing slash or an encoded letter does not match.
bool isProfileCatalogPath(const Request& r) {
  return r.escapedPath() == "/v1/integrations/profiles";
}
bool isProfilePath(const Request& r) { return profilePath(r).has_value(); }
// Excludes the longer profile path first. It cannot hold together with `isDoctorPath`, since each
// wants a different word as the second part.
bool isTargetProfilesPath(const Request& r) {
  return !isProfilePath(r) && targetPathIs(r, "profiles");
}
bool isDoctorPath(const Request& r) { return !isProfilePath(r) && targetPathIs(r, "doctor"); }

// The request record is empty because the list takes no parameters; any failure is a 500.
void handleIntegrations(const std::shared_ptr<httpSide>& side, Request&, Response& w) {
  integrations::ListResponse reply;
  if (base::Error err = broker::integrationsMethod(side->broker(), {}, reply)) {
    return writeRedactedHTTPError(side->steps.errorLog, w, 500, "integration_list_failed",
                                  "Integration list failed", err);
  }
  writeJSON(w, integrations::ToJson(reply));
}

void listProfileCatalog(const std::shared_ptr<httpSide>& side, Request&, Response& w) {
  integrations::ProfilesResponse reply;
  if (base::Error err = broker::integrationProfileCatalogMethod(side->broker(), {}, reply)) {
    return writeRedactedHTTPError(side->steps.errorLog, w, 500, "integration_profiles_failed",
                                  "Integration profiles failed", err);
  }
  writeJSON(w, integrations::ToJson(reply));
}

void createProfile(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  std::ostream* log = side->steps.errorLog;
  auto body = profileBody(log, r, w);
  if (!body) return;
  // The target, profile and version slots stay empty: this path names none of them, so what the
  // client wants has to come from the body.
  mutate(*side->server, log, broker::createIntegrationProfileMethod, {"", "", "", std::move(*body)},
         w);
}

void updateProfile(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  std::ostream* log = side->steps.errorLog;
  // Throws nothing and checks nothing if the path does not match, so `isProfilePath` must have
  // held. For "t1/profiles/p2", parts[0] is "t1" and parts[2] is "p2".
  const std::vector<std::string> parts = *profilePath(r);  // the route's filter found them
  auto body = profileBody(log, r, w);
  if (!body) return;
  // `If-Match` is handed over as received. The broker judges it, and its verdict comes back as the
  // 412 or 428 of the shared mapping.
  mutate(*side->server, log, broker::updateIntegrationProfileMethod,
         {parts[0], parts[2], r.header("If-Match"), std::move(*body)}, w);
}

void deleteProfile(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  const std::vector<std::string> parts = *profilePath(r);  // the route's filter found them
  // No body is read, so the mutation record stays empty; the version header is passed on just as
  // for an update.
  mutate(*side->server, side->steps.errorLog, broker::deleteIntegrationProfileMethod,
         {parts[0], parts[2], r.header("If-Match"), {}}, w);
}

void listTargetProfiles(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  std::ostream* log = side->steps.errorLog;
  // Index 0 is the target; index 1 is the word the predicate already compared.
  const std::string target = (*targetPath(r))[0];  // the route's filter found it
  integrations::ProfilesResponse reply;
  if (base::Error err = broker::integrationProfilesMethod(side->broker(), {target}, reply)) {
    // Only an unknown target is the client's mistake here; other errors are reported as a failed
    // listing.
    if (base::Is(err, integrations::ErrTargetNotFound)) {
      return writeIntegrationNotFound(log, w, err);
    }
    return writeRedactedHTTPError(log, w, 500, "integration_profiles_failed",
                                  "Integration profiles failed", err);
  }
  writeJSON(w, integrations::ToJson(reply));
}

void runDoctor(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  std::ostream* log = side->steps.errorLog;
  const std::string target = (*targetPath(r))[0];  // the route's filter found it
  integrations::DoctorRequest request;
  // The body is optional for this route: with none, the request goes on with `ProfileID` at its
  // default.
  if (!decodeJSONRecord(log, r, w, kDoctorBody, "doctor body must contain exactly one JSON object",
                        request, emptyBody::accepted)) {
    return;
  }
  integrations::DoctorResponse reply;
  // The target comes from the path and the profile from the body.
  if (base::Error err =
          broker::doctorIntegrationMethod(side->broker(), {target, request.ProfileID}, reply)) {
    // The body can name a profile, so a missing profile is a 404 here as well as a missing target.
    if (base::Is(err, integrations::ErrTargetNotFound) ||
        base::Is(err, integrations::ErrProfileNotFound)) {
      return writeIntegrationNotFound(log, w, err);
    }
    return writeRedactedHTTPError(log, w, 500, "integration_doctor_failed",
                                  "Integration doctor failed", err);
  }
  writeJSON(w, integrations::ToJson(reply));
}

// Uses the same status and code as an unknown target, with the decoded path as the detail, so
// clients handle both alike.
void integrationPathNotFound(const std::shared_ptr<httpSide>&, Request& r, Response& w) {
  httpapi::WriteErrorEnvelope(w, 404, "integration_not_found", "Integration not found", r.path());
}

}  // namespace velk::httproutes
