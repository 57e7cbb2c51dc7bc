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
#include "daemonclient/integration_calls.hpp"
#include "integrations/integrations.hpp"
#include "paths/paths.hpp"

namespace velk::broker {


// The user profile file of a home: "<home>/integrations.profiles.json", or empty when the home
// directory is blank.
std::string integrationProfileCatalogPath(const paths::Paths& paths);
// The target ids switched off in the vault's configuration; empty when the vault cannot be
// opened with the password the daemon holds.
std::set<std::string, std::less<>> disabledIntegrationTargets(const brokerRPC& broker);
// A configuration value as texts: a list of texts unchanged; of other lists the texts that are
// not blank, trimmed; nothing for anything else.
std::vector<std::string> configStringSlice(const base::Json& value);

// `VELK.Integrations`, `VELK.IntegrationProfileCatalog`, `VELK.IntegrationProfiles`,
// `VELK.DoctorIntegration`, `VELK.CreateIntegrationProfile`, `VELK.UpdateIntegrationProfile`,
// `VELK.DeleteIntegrationProfile`. A switched-off target is refused as
// "integration target not found: <target id as received>"; the integrations package's errors
// are returned unchanged.
base::Error integrationsMethod(const brokerRPC& broker, const daemonclient::IntegrationGetRequest& request,
                               integrations::ListResponse& reply);
base::Error integrationProfileCatalogMethod(const brokerRPC& broker,
                                            const daemonclient::IntegrationGetRequest& request,
                                            integrations::ProfilesResponse& reply);
base::Error integrationProfilesMethod(const brokerRPC& broker,
                                      const daemonclient::IntegrationProfilesRequest& request,
                                      integrations::ProfilesResponse& reply);
base::Error doctorIntegrationMethod(const brokerRPC& broker,
                                    const daemonclient::IntegrationDoctorRPCRequest& request,
                                    integrations::DoctorResponse& reply);
base::Error createIntegrationProfileMethod(const brokerRPC& broker,
                                           const daemonclient::IntegrationProfileMutationRPCRequest& request,
                                           integrations::ProfileMutationResponse& reply);
base::Error updateIntegrationProfileMethod(const brokerRPC& broker,
                                           const daemonclient::IntegrationProfileMutationRPCRequest& request,
                                           integrations::ProfileMutationResponse& reply);
base::Error deleteIntegrationProfileMethod(const brokerRPC& broker,
                                           const daemonclient::IntegrationProfileMutationRPCRequest& request,
                                           integrations::ProfileMutationResponse& reply);

// Adds the seven methods above.
void addIntegrationMethods(std::map<std::string, rpcMethod, std::less<>>& table);

}  // namespace velk::broker
