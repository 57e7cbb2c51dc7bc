// The daemon's HTTP routes over the integrations: the list of targets (`/v1/integrations`), the
// user's profile catalog with its create, update and delete, a target's profiles and the
// integration doctor (every path below `/v1/integrations/`).
//
// The route table tells the resources below `/v1/integrations/` apart with the filters here,
// which read the path as the client escaped it. Changes happen only in
// the broker's methods, after every check here has passed; an If-Match goes to the profile
// store as it came. No state of its own; safe to serve from the HTTP server's threads at once.
#pragma once

#include <iosfwd>
#include <memory>

#include "httpapi/http.hpp"

namespace velk::broker {
class rpcServer;
}  // namespace velk::broker

namespace velk::httproutes {

struct httpSide;

// The resources below /v1/integrations/, told apart by the path as the client escaped it: the
// profile catalog (/v1/integrations/profiles), one profile ({target}/profiles/{profile}, the
// word "profiles" as sent), a target's profiles ({target}/profiles) and its doctor
// ({target}/doctor), each part decodable, not blank-edged and without "/" once decoded.
bool isProfileCatalogPath(const httpapi::Request& r);
bool isProfilePath(const httpapi::Request& r);
bool isTargetProfilesPath(const httpapi::Request& r);
bool isDoctorPath(const httpapi::Request& r);

// GET /v1/integrations: the targets.
void handleIntegrations(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                        httpapi::Response& w);
// GET and POST on the profile catalog: the user's profiles, and a new one.
void listProfileCatalog(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                        httpapi::Response& w);
void createProfile(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                   httpapi::Response& w);
// PUT and DELETE on one profile, under the If-Match sent.
void updateProfile(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                   httpapi::Response& w);
void deleteProfile(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                   httpapi::Response& w);
// GET on a target's profiles; POST on a target's doctor.
void listTargetProfiles(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                        httpapi::Response& w);
void runDoctor(const std::shared_ptr<httpSide>& side, httpapi::Request& r, httpapi::Response& w);
// Every method on any other path below /v1/integrations/: 404 "integration_not_found".
void integrationPathNotFound(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                             httpapi::Response& w);

}  // namespace velk::httproutes
