// The integration methods of the daemon: the targets and profiles of the integrations package
// over the socket (and in process for the local HTTP API).
//
// Around each operation they add the user profile file's place in the home directory
// ("integrations.profiles.json"), the targets switched off in the vault's configuration
// (`integrations.disabled_targets`, read afresh by every call; a vault the daemon cannot open
// switches nothing off), and after a change one audit event through the broker's `appendAudit`
// (keyed whenever the daemon holds the audit key) and three hub events. The methods keep no
// lock of their own; the integrations package serialises changes of the file. Safe to run on
// any connection thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "broker/broker.hpp"
#include "broker/method_table.hpp"
#include "integrations/integrations.hpp"
#include "paths/paths.hpp"

namespace velk::daemonclient {
class Client;
}  // namespace velk::daemonclient

namespace velk::broker {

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

// The user profile file of a home: "<home>/integrations.profiles.json", or empty when the home
// directory is blank.
std::string integrationProfileCatalogPath(const paths::Paths& paths);
// The target ids switched off in the vault's configuration; empty when the vault cannot be
// opened with the password the daemon holds.
std::set<std::string, std::less<>> disabledIntegrationTargets(const paths::Paths& paths);
// A configuration value as texts: a list of texts unchanged; of other lists the texts that are
// not blank, trimmed; nothing for anything else.
std::vector<std::string> configStringSlice(const base::Json& value);

// `VELK.Integrations`, `VELK.IntegrationProfileCatalog`, `VELK.IntegrationProfiles`,
// `VELK.DoctorIntegration`, `VELK.CreateIntegrationProfile`, `VELK.UpdateIntegrationProfile`,
// `VELK.DeleteIntegrationProfile`. A switched-off target is refused as
// "integration target not found: <target id as received>"; the integrations package's errors
// are returned unchanged.
base::Error integrationsMethod(const brokerRPC& broker, const IntegrationGetRequest& request,
                               integrations::ListResponse& reply);
base::Error integrationProfileCatalogMethod(const brokerRPC& broker,
                                            const IntegrationGetRequest& request,
                                            integrations::ProfilesResponse& reply);
base::Error integrationProfilesMethod(const brokerRPC& broker,
                                      const IntegrationProfilesRequest& request,
                                      integrations::ProfilesResponse& reply);
base::Error doctorIntegrationMethod(const brokerRPC& broker,
                                    const IntegrationDoctorRPCRequest& request,
                                    integrations::DoctorResponse& reply);
base::Error createIntegrationProfileMethod(const brokerRPC& broker,
                                           const IntegrationProfileMutationRPCRequest& request,
                                           integrations::ProfileMutationResponse& reply);
base::Error updateIntegrationProfileMethod(const brokerRPC& broker,
                                           const IntegrationProfileMutationRPCRequest& request,
                                           integrations::ProfileMutationResponse& reply);
base::Error deleteIntegrationProfileMethod(const brokerRPC& broker,
                                           const IntegrationProfileMutationRPCRequest& request,
                                           integrations::ProfileMutationResponse& reply);

// Adds the seven methods above.
void addIntegrationMethods(std::map<std::string, rpcMethod, std::less<>>& table);

// Client stubs of the three calls the command line makes.
base::Result<integrations::ListResponse> CallIntegrations(daemonclient::Client& client,
                                                          const base::Context& ctx);
base::Result<integrations::ProfilesResponse> CallIntegrationProfiles(
    daemonclient::Client& client, const base::Context& ctx,
    const IntegrationProfilesRequest& request);
base::Result<integrations::DoctorResponse> CallDoctorIntegration(
    daemonclient::Client& client, const base::Context& ctx,
    const IntegrationDoctorRPCRequest& request);

}  // namespace velk::broker
