// `velk bootstrap doctor`: what a bootstrap with the same flags would find and do.
#include "app/bootstrapops/bootstrap.hpp"
#include "app/cli/vault_access.hpp"
#include "app/secretops/import_cmd.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"

namespace velk::app::bootstrapops {
namespace {

// `Handle` is empty exactly when `Status` is "would_create"; the report tests the handle to decide
// whether vault lookups are possible.
struct previewedHandle {
  std::optional<store::Handle> Handle;
  std::string Status;  // "existing" or "would_create"
};

// Opens the vault when it exists; creates nothing.
base::Result<previewedHandle> previewBootstrapHandle(const base::Context& ctx,
                                                     const base::Environment& env) {
  auto opened = cli::openVaultHandle(ctx, env);
  if (opened) return previewedHandle{std::move(*opened), "existing"};
  // Only a vault that was never initialized counts as a normal finding. Any other failure to open
  // is passed on, so that an existing vault that can't be opened is not reported as one still to
  // be created.
  if (base::Is(opened.error(), store::ErrVaultNotInitialized)) {
    return previewedHandle{std::nullopt, "would_create"};
  }
  return base::Fail(opened.error());
}

}  // namespace

// A status other than "fail" or "warn" is counted in neither group, so an empty map gives "pass"
// with 0 failing and 0 warning. One failing and two warning entries give "fail" with "1 failing, 2
// warning". The recovery text is set for failures alone; warnings leave it empty.
profiles::SupportCheck summarizeProof(const std::map<std::string, profiles::SupportCheck>& proof) {
  long long failing = 0;
  long long warning = 0;
  for (const auto& [name, check] : proof) {
    if (check.Status == "fail") ++failing;
    if (check.Status == "warn") ++warning;
  }
  profiles::SupportCheck s;
  s.Status = failing > 0 ? "fail" : warning > 0 ? "warn" : "pass";
  s.Detail = fmt::format("support proof dimensions: {} failing, {} warning", failing, warning);
  if (failing > 0) {
    s.Recovery =
        "fix the failing support-proof dimensions before treating this profile as first-class "
        "shipped support";
  }
  return s;
}

base::OrderedJson ToJson(const bootstrapDoctorResult& v) {
  base::OrderedJson j = base::OrderedJson::object();
  appendTargetJson(j, v);
  j["checks"] = supportChecksJson(v.Checks);
  j["project_root"] = v.ProjectRoot;
  j["project_canonical_root"] = v.ProjectCanonicalRoot;
  j["vault_status"] = v.VaultStatus;
  j["hooks_requested"] = v.HooksRequested;
  j["hooks_present"] = v.HooksPresent;
  j["hooks"] = hooks::ToJson(v.Hooks);
  j["existing_binding"] = store::ToJson(v.ExistingBinding);
  // Null and an empty array differ for the reader: null means there was no vault to ask, an empty
  // array means the vault was asked and the project sees no references.
  if (v.ExistingVisible) {
    j["existing_visible"] = base::OrderedJson::array();
    for (const store::VisibleReference& ref : *v.ExistingVisible) {
      j["existing_visible"].push_back(store::ToJson(ref));
    }
  } else {
    j["existing_visible"] = nullptr;
  }
  if (!v.PlannedImportSummary.empty()) {
    base::OrderedJson entries = base::OrderedJson::array();
    for (const base::Json& e : v.PlannedImportSummary) entries.push_back(base::OrderedJson(e));
    // The same entries go out under two keys, so a change to their shape reaches readers of either
    // one.
    j["planned_import_summary"] = entries;
    j["planned_imports"] = entries;
  }
  if (v.PlannedBindCount != 0) j["planned_bind_count"] = v.PlannedBindCount;
  j["generic_path"] = base::OrderedJson(v.GenericPath);
  j["convenience_mode"] = base::OrderedJson(v.ConvenienceMode);
  j["transport"] = base::OrderedJson(v.Transport);
  if (!v.Notes.empty()) j["notes"] = v.Notes;
  return j;
}

base::Result<bootstrapDoctorResult> buildBootstrapDoctor(const base::Context& ctx, std::istream& in,
                                                         const bootstrapDeps& deps,
                                                         const bootstrapTarget& target,
                                                         const bootstrapOptions& opts,
                                                         const base::Environment& env) {
  // The canonical root is needed for the hook inspection and the report below, so a path that
  // doesn't resolve ends the doctor with an error instead of a failed check.
  auto canonical = deps.CanonicalRoot(ctx, opts.ProjectRoot);
  if (!canonical) return base::Fail(base::Wrap(canonical.error(), "resolve project path"));
  auto vault = previewBootstrapHandle(ctx, env);
  if (!vault) return base::Fail(vault.error());

  bootstrapDoctorResult r;
  // Assigns only the base part of the result: the target's fields are copied in and the doctor's
  // own members stay at their defaults until they are filled below.
  static_cast<bootstrapTarget&>(r) = target;
  r.ProjectRoot = opts.ProjectRoot;
  r.ProjectCanonicalRoot = *canonical;
  r.VaultStatus = vault->Status;
  r.HooksRequested = opts.Hooks;
  r.GenericPath = genericCompatibilitySurface();
  r.ConvenienceMode = bootstrapConvenienceMode();
  r.Transport = base::Json{
      {"command", target.Profile.Command},
      {"declared", !target.Profile.Command.empty()},
      {"operator_confirmation_required", true},
      {"detail",
       "doctor checks local broker state and shipped profile proof; external agent configuration "
       "remains operator-confirmed"},
  };
  r.Notes = bootstrapNotes(target.FirstClass, !opts.Imports.empty(), opts.BindImports);

  r.Hooks = hooks::Inspect(*canonical, env);
  r.HooksPresent = r.Hooks.Installed;

  r.Checks["project_root"] = {"pass", "project root resolves locally", ""};
  // An unset variable and an empty one are treated alike. The failure is recorded as a check and
  // the report goes on, unlike the errors that return early.
  if (!env.processes.Getenv("VELK_MASTER_PASSWORD").value_or("").empty()) {
    r.Checks["master_password"] = {"pass", "master password is present for local vault operations",
                                   ""};
  } else {
    r.Checks["master_password"] = {"fail", "VELK_MASTER_PASSWORD is required for this command",
                                   "set VELK_MASTER_PASSWORD before running local vault commands"};
  }
  r.Checks["vault"] = {"pass", "vault status: " + vault->Status, ""};
  // The generic path carries no release gate, so its report has no such check at all rather than
  // an empty one that passes.
  if (target.ReleaseGate) r.Checks["release_gate"] = summarizeProof(target.Proof);
  r.Checks["hooks"] = {"pass",
                       fmt::format("hooks requested={} installation={} scan={}",
                                   opts.Hooks ? "true" : "false", r.Hooks.State, r.Hooks.ScanState),
                       ""};
  // Replaces the entry set just above. Hooks that aren't ready are a warning when the run asks for
  // them and merely "skip" when it doesn't; neither case is a failure.
  if (!r.Hooks.Ready) {
    r.Checks["hooks"] = {opts.Hooks ? "warn" : "skip",
                         "hook installation: " + r.Hooks.State + "; no scan was run",
                         r.Hooks.Repair};
  }

  // Starts from the aliases the project already has and grows with each import below, so a later
  // source is prepared against the names that earlier ones would bind. With no vault it starts
  // empty.
  std::map<std::string, std::string> aliases;
  if (vault->Handle) {
    auto view = deps.ResolveBindingView(*vault->Handle, ctx, opts.ProjectRoot);
    if (!view) return base::Fail(view.error());
    r.ExistingBinding = view->View;
    r.ExistingVisible = view->References;
    r.Checks["binding_view"] = {
        "pass",
        fmt::format("binding view resolves with {} visible aliases", view->References.size()), ""};
    aliases = view->View.Aliases;
  } else {
    r.Notes.push_back("vault is not initialized yet; doctor preview shows projected changes only");
    r.Checks["binding_view"] = {
        "skip", "binding view is unavailable until the local vault is initialized", ""};
  }

  for (const std::string& path : opts.Imports) {
    auto prepared = secretops::prepareImport(path, "auto", "", &in, opts.BindImports, aliases, env);
    if (!prepared) return base::Fail(prepared.error());
    base::Json kinds = base::Json::object();
    for (const secretops::importPlanItem& item : prepared->Preview.PlannedChanges) {
      // A kind not seen yet reads as 0, so three items of which two share a kind give counts of 2
      // and 1.
      kinds[item.Kind] = kinds.value(item.Kind, 0) + 1;
      // A planned alias that is already in the map is pointed at the new item, and items without
      // an alias leave the map alone.
      if (!item.Alias.empty()) aliases[item.Alias] = item.Name;
    }
    r.PlannedImportSummary.push_back(base::Json{
        {"source", prepared->LocalHygienePath ? "stdin" : "local-file"},
        {"format", prepared->Preview.Format},
        {"capture_mode_label", prepared->Preview.CaptureModeLabel},
        {"bind_to_project", opts.BindImports},
        {"planned_change_count", static_cast<long long>(prepared->Preview.PlannedChanges.size())},
        {"kinds", kinds},
    });
    // Comes after the summary has taken what it needs from the preview, and before the next source
    // is prepared.
    prepared->Cleanup();
  }
  if (!r.PlannedImportSummary.empty()) {
    r.Checks["import_source"] = {
        "pass",
        fmt::format("doctor parsed {} local import sources without exposing values",
                    r.PlannedImportSummary.size()),
        ""};
  }

  for (const std::string& name : opts.BindItems) {
    // With a vault, each name has to be found and the first failed lookup ends the doctor. Without
    // one there is nothing to look in, so the names are counted unchecked. A name given twice
    // counts twice.
    if (vault->Handle) {
      auto item = vault->Handle->GetItem(name);
      if (!item) return base::Fail(item.error());
    }
    ++r.PlannedBindCount;
  }
  return r;
}

}  // namespace velk::app::bootstrapops
