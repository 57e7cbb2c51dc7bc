/*
 * Wraps the integrations package for the daemon by supplying its options, hiding or refusing
 * targets that the vault's configuration switches off, and announcing the results. Listings are
 * fetched first and filtered afterwards, while requests for a single target are refused before the
 * package is called. Creating, updating and deleting a profile share one path that checks the
 * target, runs the change, fills the reply and then records it in the audit log and on the event
 * hub. A failed operation returns its error before the reply is touched and leaves no record.
 */
#include "broker/integration_methods.hpp"

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json_reader.hpp"
#include "base/text.hpp"
#include "broker/access_matrix_methods.hpp"
#include "daemonclient/manager.hpp"
#include "daemonclient/record_codec.hpp"
#include "store/config.hpp"
#include "store/store.hpp"

namespace velk::broker {
namespace {

using base::Error;
using base::Json;
using base::OrderedJson;
using integrations::ProfileMutationResponse;

constexpr std::string_view kProfileFileName = "integrations.profiles.json";
// Removed from an action by length alone, without checking that it is there, so each action in the
// audit constants below must start with it.
constexpr std::string_view kActionPrefix = "integration.profile.";

// Built anew for each operation, with the environment of the broker's session store. The catalog
// path is empty when the home directory is blank.
integrations::IntegrationOptions optionsFor(const brokerRPC& broker) {
  integrations::IntegrationOptions options(broker.env());
  options.Schema = 1;
  options.CatalogPath = integrationProfileCatalogPath(broker.paths);
  return options;
}

// Uses the package's own not-found error, so the caller is not told that the target exists but is
// switched off.
Error switchedOff(std::string_view targetID) {
  return base::Errorf(integrations::ErrTargetNotFound, "{}: {}", integrations::ErrTargetNotFound,
                      targetID);
}

// The refusal of a switched-off target, tested on the trimmed id and naming it as received.
Error refuseSwitchedOff(const brokerRPC& broker, std::string_view targetID) {
  const auto disabled = disabledIntegrationTargets(broker);
  if (disabled.count(base::TrimSpace(targetID)) != 0) return switchedOff(targetID);
  return {};
}

// The ordered JSON type keeps members in the order they were added, which fixes the layout of the
// published text. Without a hub nothing is sent.
void publish(const brokerRPC& broker, std::string_view name, const OrderedJson& data) {
  if (broker.events) broker.events->publish(std::string(name), base::Encode(data));
}

void publishDashboard(const brokerRPC& broker, std::string_view source) {
  publish(broker, "dashboard.changed", OrderedJson{{"source", source}});
}

// The audit event and hub events of one successful change of a user profile.
void recordIntegrationProfileMutation(const brokerRPC& broker, std::string_view auditType,
                                      std::string_view action,
                                      const integrations::Profile& profile) {
  // The audit entry comes before the events, and since appendAudit reports no failure, the events
  // go out even when the entry could not be written.
  broker.appendAudit(
      auditType, "daemon",
      Json{{"action", action}, {"target_id", profile.TargetID}, {"profile_id", profile.ID}});
  std::string_view shortAction = action;
  // Drops the 20 characters of the prefix, so "integration.profile.create" is published as
  // "create" while the audit entry keeps the full action.
  shortAction.remove_prefix(kActionPrefix.size());
  OrderedJson changed = OrderedJson::object();
  changed["target_id"] = profile.TargetID;
  changed["profile_id"] = profile.ID;
  changed["action"] = shortAction;
  publish(broker, "integrations.profiles.changed", changed);
  OrderedJson target = OrderedJson::object();
  target["id"] = profile.TargetID;
  target["status"] = "ok";
  publish(broker, "integrations.changed", target);
  publishDashboard(broker, "integration.profile");
}

// How each change is audited.
struct mutationAudit {
  // Both views refer to string literals, which last for the whole run, so copies of this record
  // cannot dangle.
  std::string_view type;
  std::string_view action;
};
constexpr mutationAudit kCreateAudit{"approve", "integration.profile.create"};
// Update and delete share the audit type "override"; only the action tells them apart.
constexpr mutationAudit kUpdateAudit{"override", "integration.profile.update"};
constexpr mutationAudit kDeleteAudit{"override", "integration.profile.delete"};

// Runs one change unless its target is switched off, and records it when it succeeds.
template <class Change>
Error runMutation(const brokerRPC& broker, std::string_view targetID, const mutationAudit& audit,
                  Change change, ProfileMutationResponse& reply) {
  // The test comes before the change, so a refused request neither writes the profile file nor
  // leaves an audit entry.
  if (Error err = refuseSwitchedOff(broker, targetID)) return err;
  base::Result<ProfileMutationResponse> done = change(optionsFor(broker));
  if (!done) return done.error();
  reply = std::move(*done);
  // Reads the profile from the reply because `done` has been moved from. The ids recorded are
  // therefore those the package returned, not those in the request.
  recordIntegrationProfileMutation(broker, audit.type, audit.action, reply.Profile);
  return {};
}

}  // namespace


// Trimming serves only the blank test; the path is built from the home directory exactly as given.
std::string integrationProfileCatalogPath(const paths::Paths& paths) {
  if (base::TrimSpace(paths.HomeDir).empty()) return "";
  return base::JoinPath(paths.HomeDir, kProfileFileName);
}

std::vector<std::string> configStringSlice(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  // One element that is not a text changes how the rest are treated. ["a", " b "] comes back
  // unchanged with its spaces, while [1, " b ", ""] gives just "b": the number and the blank are
  // dropped and the remaining text is trimmed. An empty list counts as all texts and gives
  // nothing.
  const bool allTexts =
      std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); });
  for (const Json& v : value) {
    if (!v.is_string()) continue;
    if (allTexts) {
      out.push_back(v.get<std::string>());
      continue;
    }
    std::string text = base::TrimSpace(v.get_ref<const std::string&>());
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

// Opens the vault on each call, so a configuration change takes effect with the next request.
// Duplicate ids collapse in the set.
std::set<std::string, std::less<>> disabledIntegrationTargets(const brokerRPC& broker) {
  std::set<std::string, std::less<>> out;
  auto vault = openRuntimeVaultHandle(base::Background(), broker);
  // Callers get an empty set rather than the opening error, so they cannot tell a closed vault
  // from a configuration that switches nothing off.
  if (!vault) return out;
  // Kept in a local because the iterator found below points into it.
  const store::ConfigDocument config = vault->GetConfig();
  auto value = config.find(std::string(store::kConfigIntegrationsDisabledTargets));
  if (value == config.end()) return out;
  // The strings can be moved out because the temporary list lives until the loop ends and nobody
  // else holds it.
  for (std::string& id : configStringSlice(value->second)) out.insert(std::move(id));
  return out;
}

Error integrationsMethod(const brokerRPC& broker, const daemonclient::IntegrationGetRequest&,
                         integrations::ListResponse& reply) {
  auto list = integrations::List(optionsFor(broker));
  if (!list) return list.error();
  // Looked up only after the listing succeeded, so a failing listing returns its error without
  // opening the vault.
  const auto disabled = disabledIntegrationTargets(broker);
  std::erase_if(list->Integrations,
                [&](const integrations::Integration& t) { return disabled.count(t.ID) != 0; });
  reply = std::move(*list);
  return {};
}

Error integrationProfileCatalogMethod(const brokerRPC& broker, const daemonclient::IntegrationGetRequest&,
                                      integrations::ProfilesResponse& reply) {
  auto catalog = integrations::ProfileCatalog(optionsFor(broker));
  if (!catalog) return catalog.error();
  const auto disabled = disabledIntegrationTargets(broker);
  std::erase_if(catalog->Profiles, [&](const integrations::Profile& p) {
    // The profile's target id is trimmed before the lookup, so a profile for " x " is hidden too
    // when "x" is switched off.
    return disabled.count(base::TrimSpace(p.TargetID)) != 0;
  });
  reply = std::move(*catalog);
  return {};
}

Error integrationProfilesMethod(const brokerRPC& broker, const daemonclient::IntegrationProfilesRequest& request,
                                integrations::ProfilesResponse& reply) {
  // One check is enough here, with no filtering afterwards, because the request names a single
  // target.
  if (Error err = refuseSwitchedOff(broker, request.TargetID)) return err;
  auto profiles = integrations::Profiles(request.TargetID, optionsFor(broker));
  if (!profiles) return profiles.error();
  reply = std::move(*profiles);
  return {};
}

// A report writes no audit entry, unlike a profile change, but it does publish two events so that
// listeners refresh.
Error doctorIntegrationMethod(const brokerRPC& broker, const daemonclient::IntegrationDoctorRPCRequest& request,
                              integrations::DoctorResponse& reply) {
  if (Error err = refuseSwitchedOff(broker, request.TargetID)) return err;
  auto report = integrations::Doctor(request.TargetID, request.ProfileID, optionsFor(broker));
  if (!report) return report.error();
  reply = std::move(*report);
  OrderedJson changed = OrderedJson::object();
  changed["id"] = base::TrimSpace(request.TargetID);
  // A fixed status, whatever the report found; listeners that want the findings have to ask for
  // them.
  changed["status"] = "metadata_only";
  publish(broker, "integrations.changed", changed);
  publishDashboard(broker, "integration.doctor");
  return {};
}

Error createIntegrationProfileMethod(const brokerRPC& broker,
                                     const daemonclient::IntegrationProfileMutationRPCRequest& request,
                                     ProfileMutationResponse& reply) {
  // The target comes from the body, and only the body is passed on; the request's own target,
  // profile id and match value play no part. Capturing by reference is sound because runMutation
  // calls the function before it returns.
  return runMutation(
      broker, request.Body.TargetID, kCreateAudit,
      [&](const integrations::IntegrationOptions& options) {
        return integrations::CreateProfile(options, request.Body);
      },
      reply);
}

Error updateIntegrationProfileMethod(const brokerRPC& broker,
                                     const daemonclient::IntegrationProfileMutationRPCRequest& request,
                                     ProfileMutationResponse& reply) {
  return runMutation(
      broker, request.TargetID, kUpdateAudit,
      [&](const integrations::IntegrationOptions& options) {
        // The match value is passed on as received, leaving the comparison and any conflict error
        // to the package.
        return integrations::UpdateProfile(request.TargetID, request.ProfileID, request.IfMatch,
                                           request.Body, options);
      },
      reply);
}

Error deleteIntegrationProfileMethod(const brokerRPC& broker,
                                     const daemonclient::IntegrationProfileMutationRPCRequest& request,
                                     ProfileMutationResponse& reply) {
  return runMutation(
      broker, request.TargetID, kDeleteAudit,
      [&](const integrations::IntegrationOptions& options) {
        // The body is not used: the target, the profile id and the match value identify what to
        // delete.
        return integrations::DeleteProfile(request.TargetID, request.ProfileID, request.IfMatch,
                                           options);
      },
      reply);
}

// The rows carry the bare method names, without the "VELK." service prefix. Each method already
// has the form methodRow takes, so no adapters are needed.
void addIntegrationMethods(std::map<std::string, rpcMethod, std::less<>>& table) {
  table.emplace("Integrations", methodRow(&integrationsMethod));
  table.emplace("IntegrationProfileCatalog", methodRow(&integrationProfileCatalogMethod));
  table.emplace("IntegrationProfiles", methodRow(&integrationProfilesMethod));
  table.emplace("DoctorIntegration", methodRow(&doctorIntegrationMethod));
  table.emplace("CreateIntegrationProfile", methodRow(&createIntegrationProfileMethod));
  table.emplace("UpdateIntegrationProfile", methodRow(&updateIntegrationProfileMethod));
  table.emplace("DeleteIntegrationProfile", methodRow(&deleteIntegrationProfileMethod));
}

}  // namespace velk::broker
