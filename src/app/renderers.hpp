// The human layouts of command results, and the wrappers that pair a result with its JSON
// payload so that one call answers both `--json` and human use.
//
// Every renderer writes to the writer it is given (the command's standard output), builds its
// screen from the output toolkit (stage, key-value blocks, bullets) and returns the first write
// error, writing nothing after it. Missing texts show as dropped rows, blanks or the "  none"
// line; a renderer never fails on its own. Stateless; any thread may call them, one writer at
// a time.
//
// Results whose records belong to commands or packages of their own (the leak scanner, the
// agent profiles, project adoption, bootstrap) are read through small view records: the
// template entry points copy the fields they show out of the caller's record, whatever its
// type, so those records only need the field names used here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/agentops/deps.hpp"
#include "app/appops/deps.hpp"
#include "app/json_output.hpp"
#include "app/secretops/deps.hpp"
#include "app/ui/render.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "hooks/hooks.hpp"
#include "runtime/protocol.hpp"
#include "store/store.hpp"

namespace velk::app {

// --- import ------------------------------------------------------------------------------------

// One planned change of an import.
struct importPlanItem {
  std::string Name;
  std::string Kind;
  std::string Alias;
};

// The preview of a local import.
struct importPreview {
  std::string Source;
  std::string Format;
  std::string CaptureModeLabel;
  bool BindToProject = false;
  std::vector<importPlanItem> PlannedChanges;
  std::vector<std::string> Notes;
};

// "Import complete" (applied) or "Import preview": the source block, the items (the imported
// ones when applied and given, else the planned changes) and the notes.
base::Error renderImportCommandResult(std::ostream& out,
                                      const std::vector<store::ImportedItem>* imported,
                                      bool applied, const importPreview& preview);

// --- secrets -----------------------------------------------------------------------------------

// The stage, a "Results" section of mutation lines and a "No change" section of names.
base::Error renderSecretMutations(std::ostream& out, std::string_view title, std::string_view lead,
                                  const std::vector<secretops::MutationView>& results,
                                  const std::vector<std::string>& unchanged);
// One bullet line (without its line break).
std::string secretMutationLine(const std::ostream& out, const secretops::MutationView& result);

// One secret without its value: details, repo exposures and the brokered example.
base::Error renderSecretMetadata(std::ostream& out, const secretops::MetadataView& view,
                                 bool copied);
base::Error renderSecretExposures(std::ostream& out,
                                  const std::vector<store::ItemExposure>& exposures);
// A command line that checks delivery of the secret without printing its value.
std::string secretBrokeredExample(const secretops::MetadataView& view);

base::Error renderSecretListWithColor(std::ostream& out,
                                      const std::vector<secretops::MetadataView>& secrets,
                                      const ui::ColorOptions& opts);
// "[shared]" (warn tone) for a secret with exposures, else "[vault-only]" (ok tone).
std::string secretStateBadge(const ui::ColorOptions& opts, const secretops::MetadataView& view);

base::Error renderSecretListJSONOrHumanWithColor(
    const base::Context& ctx, std::ostream& out, bool jsonFlag,
    const std::vector<secretops::MetadataView>& secrets, const ui::ColorOptions& opts);
base::Error renderSecretSearchJSONOrHuman(const base::Context& ctx, std::ostream& out,
                                          bool jsonFlag, std::string_view query, long long total,
                                          const std::vector<secretops::MetadataView>& matches,
                                          const ui::ColorOptions& opts);

// The JSON payload of `secret get` (keys in sorted order at every level).
base::OrderedJson secretGetJSONPayload(const secretops::MetadataView& view, bool copied,
                                       bool revealed, base::ByteView value);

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

// --- apps and agents ---------------------------------------------------------------------------

base::Error renderAppConsumerSummary(std::ostream& out, std::string_view title,
                                     std::string_view lead, const store::AppConsumer& app,
                                     const appops::AppPathUpdate& update);
base::Error renderAppConsumerList(std::ostream& out, const std::vector<store::AppConsumer>& apps);

base::Error renderAgentConsumerSummary(std::ostream& out, std::string_view title,
                                       std::string_view lead, const store::AgentConsumer& agent,
                                       const agentops::AgentSetupOutcome& outcome);
base::Error renderAgentConsumerList(std::ostream& out,
                                    const std::vector<store::AgentConsumer>& agents);

// --- brokered execution ------------------------------------------------------------------------

base::Error renderWriteEnvResult(std::ostream& out, std::string_view outputPath, long long entries,
                                 std::string_view warning);

// What the repository check shows of a leak scan.
struct repoScanView {
  struct StatsView {
    long long SourcesEnumerated = 0;
    long long SourcesScanned = 0;
    std::int64_t BytesScanned = 0;
    long long Items = 0;
    long long ConfigurationItems = 0;
    long long Patterns = 0;
    double EnumerationMS = 0, CompileMS = 0, ReadMS = 0, MatchMS = 0, TotalMS = 0;
    double VaultMS = 0, CommandMS = 0;
  };
  struct MatchView {
    std::string Path;
    std::string ItemName;
  };
  struct IssueView {
    std::string Path;
    std::string Reason;
    std::string Detail;
  };
  struct SkippedView {
    std::string Path;
    std::int64_t Size = 0;
    std::string Reason;
  };
  StatsView Stats;
  bool Complete = false;
  std::vector<std::string> Deleted;
  std::vector<IssueView> Issues;
  std::vector<MatchView> Matches;
  std::vector<SkippedView> Skipped;
  std::string Walker;
};
base::Error renderRepoScanView(std::ostream& out, std::string_view projectRoot, bool override,
                               std::string_view warning, const repoScanView& scan);

// The repository check of any scan result record with the leak scanner's field names.
template <class ScanResult>
base::Error renderRepoScanResult(std::ostream& out, std::string_view projectRoot, bool override,
                                 std::string_view warning, const ScanResult& scan) {
  repoScanView view;
  const auto& s = scan.Stats;
  view.Stats = {
      s.SourcesEnumerated, s.SourcesScanned, s.BytesScanned, s.Items,  s.ConfigurationItems,
      s.Patterns,          s.EnumerationMS,  s.CompileMS,    s.ReadMS, s.MatchMS,
      s.TotalMS,           s.VaultMS,        s.CommandMS};
  view.Complete = scan.Complete;
  view.Deleted.assign(scan.Deleted.begin(), scan.Deleted.end());
  for (const auto& i : scan.Issues) view.Issues.push_back({i.Path, i.Reason, i.Detail});
  for (const auto& m : scan.Matches) view.Matches.push_back({m.Path, m.ItemName});
  for (const auto& k : scan.Skipped) view.Skipped.push_back({k.Path, k.Size, k.Reason});
  view.Walker = scan.Walker;
  return renderRepoScanView(out, projectRoot, override, warning, view);
}

// --- administration ----------------------------------------------------------------------------

base::Error renderBackupResult(std::ostream& out, std::string_view title, std::string_view lead,
                               std::string_view path, const store::AuditCheckpoint& checkpoint);
base::Error renderPingResult(std::ostream& out, const runtime::PingResponse& ping);
base::Error renderPingJSONOrHuman(const base::Context& ctx, std::ostream& out, bool jsonFlag,
                                  const runtime::PingResponse& ping);
base::Error renderSessionOpenResult(std::ostream& out, std::string_view sessionID,
                                    std::string_view hostLabel, std::string_view projectRoot,
                                    std::string_view expires);
base::Error renderSessionResolveResult(std::ostream& out,
                                       const runtime::ResolveSessionResponse& response);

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
base::Error renderBootstrapView(std::ostream& out, const bootstrapView& view);

// The bootstrap summary of any result record with the bootstrap result's field names.
template <class BootstrapResult>
base::Error renderBootstrapSummary(std::ostream& out, const BootstrapResult& r) {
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
  return renderBootstrapView(out, view);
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

}  // namespace velk::app
