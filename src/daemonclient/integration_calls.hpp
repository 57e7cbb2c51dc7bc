// The requests of the daemon's integration methods as client and daemon exchange them, and the
// client stubs of the three calls the command line makes. Plain values and stateless calls.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "integrations/integrations.hpp"
#include "paths/paths.hpp"

namespace velk::daemonclient {

class Client;

// The request of `VELK.Integrations` and `VELK.IntegrationProfileCatalog`.
struct IntegrationGetRequest {};

struct IntegrationProfilesRequest {
  std::string TargetID;  // "target_id"
};

struct IntegrationDoctorRPCRequest {
  std::string TargetID;   // "target_id"
  std::string ProfileID;  // "profile_id", omitted when empty
};

struct IntegrationProfileMutationRPCRequest {
  std::string TargetID;                       // "target_id", omitted when empty
  std::string ProfileID;                      // "profile_id", omitted when empty
  std::string IfMatch;                        // "if_match", omitted when empty
  integrations::ProfileMutationRequest Body;  // "body"
};

base::OrderedJson ToJson(const IntegrationGetRequest& v);
base::OrderedJson ToJson(const IntegrationProfilesRequest& v);
base::OrderedJson ToJson(const IntegrationDoctorRPCRequest& v);
base::OrderedJson ToJson(const IntegrationProfileMutationRPCRequest& v);
base::Error FromJson(const base::Json& j, IntegrationGetRequest& out);
base::Error FromJson(const base::Json& j, IntegrationProfilesRequest& out);
base::Error FromJson(const base::Json& j, IntegrationDoctorRPCRequest& out);
base::Error FromJson(const base::Json& j, IntegrationProfileMutationRPCRequest& out);

// Client stubs of the three calls the command line makes.
base::Result<integrations::ListResponse> CallIntegrations(Client& client,
                                                          const base::Context& ctx);
base::Result<integrations::ProfilesResponse> CallIntegrationProfiles(
    Client& client, const base::Context& ctx,
    const IntegrationProfilesRequest& request);
base::Result<integrations::DoctorResponse> CallDoctorIntegration(
    Client& client, const base::Context& ctx,
    const IntegrationDoctorRPCRequest& request);

}  // namespace velk::daemonclient
