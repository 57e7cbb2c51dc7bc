// The result screens of projects and of bootstrap.
//
// See app/cli/render_parts.hpp for what every renderer promises.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "hooks/hooks.hpp"
#include "store/store.hpp"

namespace velk::app::cli {

// --- projects ----------------------------------------------------------------------------------

base::Error renderProjectBinding(std::ostream& out, std::string_view title, std::string_view lead,
                                 const store::Binding& binding);
base::Error renderBindingAliases(std::ostream& out,
                                 const std::map<std::string, std::string>& aliases);
base::Error renderProjectStatus(std::ostream& out,
                                const std::vector<store::VisibleReference>& references,
                                const store::Binding& binding);

// What the project adoption screen shows of one candidate and of the whole result.
struct projectAdoptCandidateView {
  std::string ProjectRoot;
  bool AlreadyManaged = false;
  bool Adopted = false;
  bool HooksEnabled = false;
  std::string Reason;
};
struct projectAdoptView {
  std::string Under;
  bool Preview = false;
  bool AutoInstallHooks = false;  // of the project defaults
  std::string DefaultPolicy;      // of the project defaults
  std::vector<projectAdoptCandidateView> Candidates;
  long long ScannedRoots = 0;
  long long AdoptedCount = 0;
};
base::Error renderProjectAdoptView(std::ostream& out, const projectAdoptView& view);

// Project adoption of any result record with the fields `Under`, `Preview`, `Defaults`
// (`AutoInstallHooks`, `DefaultPolicy`), `Candidates`, `ScannedRoots` and `AdoptedCount`.
template <class AdoptResult>
base::Error renderProjectAdoptResult(std::ostream& out, const AdoptResult& result) {
  projectAdoptView view;
  view.Under = result.Under;
  view.Preview = result.Preview;
  view.AutoInstallHooks = result.Defaults.AutoInstallHooks;
  view.DefaultPolicy = result.Defaults.DefaultPolicy;
  view.ScannedRoots = static_cast<long long>(result.ScannedRoots);
  view.AdoptedCount = static_cast<long long>(result.AdoptedCount);
  for (const auto& c : result.Candidates) {
    view.Candidates.push_back(
        {c.ProjectRoot, c.AlreadyManaged, c.Adopted, c.HooksEnabled, c.Reason});
  }
  return renderProjectAdoptView(out, view);
}

// --- bootstrap ---------------------------------------------------------------------------------

// What the bootstrap summary shows.
struct bootstrapView {
  std::string ProfileName;
  std::string SupportTier;
  std::string CompatibilityLabel;
  bool FirstClass = false;
  std::string ProjectRoot;
  std::string InitState;
  bool HooksEnabled = false;
  std::string BindingID;
  std::map<std::string, std::string> BoundAliases;
  std::vector<store::ImportedItem> Imported;
  std::vector<std::string> NextSteps;
};
base::Error renderBootstrapView(std::ostream& out, const bootstrapView& view,
                                const base::Environment& env);

// The bootstrap summary of any result record with the bootstrap result's field names.
template <class BootstrapResult>
base::Error renderBootstrapSummary(std::ostream& out, const BootstrapResult& r,
                                   const base::Environment& env) {
  bootstrapView view;
  view.ProfileName = r.Profile.Name;
  view.SupportTier = r.SupportTier;
  view.CompatibilityLabel = r.CompatibilityLabel;
  view.FirstClass = r.FirstClass;
  view.ProjectRoot = r.ProjectRoot;
  view.InitState = r.InitState;
  view.HooksEnabled = r.HooksEnabled;
  view.BindingID = r.Binding.ID;
  view.BoundAliases.insert(r.BoundAliases.begin(), r.BoundAliases.end());
  view.Imported.assign(r.Imported.begin(), r.Imported.end());
  view.NextSteps.assign(r.NextSteps.begin(), r.NextSteps.end());
  return renderBootstrapView(out, view, env);
}

// What the bootstrap doctor shows.
struct bootstrapDoctorView {
  struct CheckView {
    std::string Status;
    std::string Detail;
  };
  std::string ProfileName;
  std::string SupportTier;
  std::string ProjectCanonicalRoot;
  std::string VaultStatus;
  bool HooksRequested = false;
  bool HooksPresent = false;
  hooks::Diagnostics Hooks;
  std::map<std::string, CheckView> Checks;
  std::vector<base::Json> PlannedImportSummary;  // tables with "source" and "format"
};
base::Error renderBootstrapDoctorView(std::ostream& out, const bootstrapDoctorView& view);

// The bootstrap doctor of any result record with the doctor result's field names.
template <class DoctorResult>
base::Error renderBootstrapDoctorSummary(std::ostream& out, const DoctorResult& r) {
  bootstrapDoctorView view;
  view.ProfileName = r.Profile.Name;
  view.SupportTier = r.SupportTier;
  view.ProjectCanonicalRoot = r.ProjectCanonicalRoot;
  view.VaultStatus = r.VaultStatus;
  view.HooksRequested = r.HooksRequested;
  view.HooksPresent = r.HooksPresent;
  view.Hooks = r.Hooks;
  for (const auto& [name, check] : r.Checks) view.Checks[name] = {check.Status, check.Detail};
  for (const auto& entry : r.PlannedImportSummary) view.PlannedImportSummary.emplace_back(entry);
  return renderBootstrapDoctorView(out, view);
}

// The bootstrap profile listing: "profiles" (a list of tables with "id", "support_tier" and
// "transport") and "generic_path" (a table that adds "setup_command" and
// "first_proof_command").
base::Error renderBootstrapProfilesSummary(std::ostream& out, const base::Json& listing);
base::Error renderBootstrapProfileListingMaybeHuman(const base::Context& ctx, std::ostream& out,
                                                    bool jsonFlag, const base::Json& listing);

}  // namespace velk::app::cli
