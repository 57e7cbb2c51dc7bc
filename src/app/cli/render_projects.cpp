/*
 * Turns project and bootstrap results into human-readable screens, written piece by piece to one
 * stream. A screen opens with a stage line, continues with key-value blocks and bullet sections,
 * and stops at the first write error, so what was written before it stays on the stream. Project
 * status builds on the binding screen, which itself ends with the alias section. The project,
 * adoption, bootstrap and doctor screens read typed records, while the profile listing is read
 * straight from JSON through `tableText`.
 */
#include "app/cli/render_projects.hpp"

#include <fmt/format.h>

#include "app/cli/json_output.hpp"
#include "app/cli/output.hpp"
#include "app/cli/render_parts.hpp"
#include "app/cli/stream_write.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"

namespace velk::app::cli {
namespace {

// The text member `key` of a table; anything that is not text reads as empty.
std::string tableText(const base::Json& table, std::string_view key) {
  // A value that is no table, a missing key and a member of another type all end the same way:
  // `"id": 7` gives an empty label. The type is checked before `get`, so a malformed listing costs
  // a blank and not the screen.
  if (!table.is_object()) return {};
  auto it = table.find(std::string(key));
  if (it == table.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Shared by the profile list and the generic entry, so both line up in the same columns. A missing
// transport becomes an empty extra instead of "()".
base::Error writeBootstrapProfileBullet(std::ostream& out, const base::Json& profile) {
  return bulletLine(out, tableText(profile, "id"),
                    {setupSummaryValue(out, tableText(profile, "support_tier")),
                     bracketedIfSet(out, tableText(profile, "transport"))});
}

// "  <label> <command>" with the label dim; nothing for a blank command.
base::Error writeCommandLine(std::ostream& out, std::string_view label, std::string_view command) {
  // Trimming only decides whether there is a command; a command that is shown keeps its own
  // blanks. Skipping counts as success, so the caller goes on with its next line.
  if (base::TrimSpace(command).empty()) return {};
  return writeLine(out, fmt::format("  {} {}", cliMuted(out, label), command));
}

}  // namespace

// --- projects ----------------------------------------------------------------------------------

base::Error renderBindingAliases(std::ostream& out,
                                 const std::map<std::string, std::string>& aliases) {
  // A `base::Error` tests true when it holds a failure, and `{}` means success; the same test
  // guards the writes throughout these renderers.
  if (auto err = cliSection(out, "Aliases")) return err;
  if (aliases.empty()) return noneLine(out);
  // A project's aliases include those of the manifest the repository carries.
  for (const auto& [alias, item] : aliases) {
    // Quoting comes before `bracketed` and the label padding: the dim styling must not be quoted
    // as part of the name, and the width has to be that of the text really shown. The map yields
    // the aliases sorted by name.
    if (auto err = bulletLine(out, displayText(alias), {bracketed(out, displayText(item))})) {
      return err;
    }
  }
  return {};
}

// Title and lead come from the caller, so the same block can stand alone or open a longer screen
// such as the project status.
base::Error renderProjectBinding(std::ostream& out, std::string_view title, std::string_view lead,
                                 const store::Binding& binding) {
  if (auto err = cliWriteStage(out, title, lead)) return err;
  if (auto err = cliWriteKeyValues(out, "Project",
                                   {{"Project root", cliDisplayPath(out, binding.CanonicalRoot)},
                                    {"Binding ID", binding.ID},
                                    {"Default policy", binding.DefaultCapturePolicy},
                                    {"Hooks installed", setupYesNo(binding.HookInstalled)}})) {
    return err;
  }
  return renderBindingAliases(out, binding.Aliases);
}

base::Error renderProjectStatus(std::ostream& out,
                                const std::vector<store::VisibleReference>& references,
                                const store::Binding& binding) {
  if (auto err = renderProjectBinding(out, "Project status", "Loaded the current project boundary.",
                                      binding)) {
    return err;
  }
  // The alias section ends without a blank line, whether it wrote bullets or "  none", so the
  // separator is written here.
  if (auto err = emptyLine(out)) return err;
  if (auto err = cliSection(out, "Visible references")) return err;
  if (references.empty()) return noneLine(out);
  for (const store::VisibleReference& r : references) {
    // The alias and the reference may hold unprintable characters and go through `displayText`
    // first. The lease status uses `bracketed`, so an empty one still shows as "()" and keeps its
    // place in the row.
    if (auto err = bulletLine(
            out, displayText(r.Alias),
            {bracketed(out, displayText(r.NamedReference)), setupSummaryValue(out, r.Kind),
             setupSummaryValue(out, r.PolicyLevel), bracketed(out, r.LeaseStatus)})) {
      return err;
    }
  }
  return {};
}

// Both counts are taken from the view and are not recomputed from `Candidates`. With 1 scanned
// root a preview reads "Previewed 1 repo under ..."; with 3 scanned and 2 adopted a real run reads
// "Scanned 3 repos and adopted 2." The preview sentence leaves the adopted count out.
base::Error renderProjectAdoptView(std::ostream& out, const projectAdoptView& view) {
  long long scanned = view.ScannedRoots;
  std::string repos = cliPlural(scanned, "repo", "repos");
  std::string lead = view.Preview ? fmt::format("Previewed {} {} under {}.", scanned, repos,
                                                cliDisplayPath(out, view.Under))
                                  : fmt::format("Scanned {} {} and adopted {}.", scanned, repos,
                                                view.AdoptedCount);
  if (auto err = cliWriteStage(out, "Project adoption", lead)) return err;
  if (auto err = cliWriteKeyValues(out, "Defaults",
                                   {{"Under", cliDisplayPath(out, view.Under)},
                                    {"Preview", setupYesNo(view.Preview)},
                                    {"Default policy", view.DefaultPolicy},
                                    {"Install hooks", setupYesNo(view.AutoInstallHooks)}})) {
    return err;
  }
  if (auto err = cliSection(out, "Candidates")) return err;
  if (view.Candidates.empty()) return noneLine(out);
  for (const projectAdoptCandidateView& c : view.Candidates) {
    // The order decides: `Adopted` wins over `AlreadyManaged`, and `Reason` is used only when both
    // are false. A candidate with both flags set therefore shows "adopted", and its reason is not
    // shown.
    std::string outcome = c.Adopted ? "adopted" : c.AlreadyManaged ? "already managed" : c.Reason;
    if (auto err = bulletLine(out, cliDisplayPath(out, c.ProjectRoot),
                              {cliOutcome(out, outcome),
                               cliMuted(out, "(hooks " + setupYesNo(c.HooksEnabled) + ")")})) {
      return err;
    }
  }
  return {};
}

// --- bootstrap ---------------------------------------------------------------------------------

namespace {

// "." reads badly in a sentence; the absolute path says which directory was meant.
std::string absoluteOrAsGiven(const std::string& path, const base::Environment& env) {
  // A path that cannot be resolved is shown as given, since a wording detail must not fail a
  // finished bootstrap.
  auto abs = env.files.Abs(path);
  return abs ? *abs : path;
}

}  // namespace

// `env` serves only to resolve the path in the lead. For "." in /work/app the lead is built from
// /work/app, while the "Project root" row below is built from "." as the view holds it.
base::Error renderBootstrapView(std::ostream& out, const bootstrapView& view,
                                const base::Environment& env) {
  if (auto err =
          cliWriteStage(out, "Bootstrap complete",
                        fmt::format("Prepared {} for {}; no agent configuration file "
                                    "was written.",
                                    cliDisplayPath(out, absoluteOrAsGiven(view.ProjectRoot, env)),
                                    view.ProfileName))) {
    return err;
  }
  if (auto err = cliWriteKeyValues(out, "Profile",
                                   {{"Profile", view.ProfileName},
                                    {"Support tier", view.SupportTier},
                                    {"Compatibility", view.CompatibilityLabel},
                                    {"First class", setupYesNo(view.FirstClass)},
                                    {"Project root", cliDisplayPath(out, view.ProjectRoot)},
                                    {"Init state", view.InitState},
                                    {"Hooks enabled", setupYesNo(view.HooksEnabled)},
                                    {"Binding ID", view.BindingID}})) {
    return err;
  }
  // Empty sections are dropped here together with their heading, unlike the "  none" line of the
  // project screens. Each optional section writes its own trailing blank line, so any combination
  // of them stays separated from what follows.
  if (!view.BoundAliases.empty()) {
    if (auto err = cliSection(out, "Bound aliases")) return err;
    for (const auto& [alias, item] : view.BoundAliases) {
      if (auto err = bulletLine(out, alias, {bracketed(out, item)})) return err;
    }
    if (auto err = emptyLine(out)) return err;
  }
  if (!view.Imported.empty()) {
    if (auto err = cliSection(out, "Imported items")) return err;
    for (const store::ImportedItem& item : view.Imported) {
      if (auto err =
              bulletLine(out, item.Name,
                         {setupSummaryValue(out, item.Kind), bracketedIfSet(out, item.Alias)})) {
        return err;
      }
    }
    if (auto err = emptyLine(out)) return err;
  }
  if (view.NextSteps.empty()) return {};
  if (auto err = cliSection(out, "Next steps")) return err;
  for (size_t i = 0; i < view.NextSteps.size(); ++i) {
    // Steps are numbered from 1 in list order: index 0 becomes step 1.
    if (auto err =
            writeLine(out, setupSummaryStepLine(out, static_cast<int>(i + 1), view.NextSteps[i]))) {
      return err;
    }
  }
  return {};
}

// Reports the checks without judging them: a failed check is only shown, and the returned error
// speaks of writing alone. A caller that needs an exit status must derive it from the result.
base::Error renderBootstrapDoctorView(std::ostream& out, const bootstrapDoctorView& view) {
  if (auto err = cliWriteStage(out, "Bootstrap doctor",
                               fmt::format("Checked bootstrap readiness for {}.",
                                           cliDisplayPath(out, view.ProjectCanonicalRoot)))) {
    return err;
  }
  if (auto err =
          cliWriteKeyValues(out, "Context",
                            {{"Profile", view.ProfileName},
                             {"Support tier", view.SupportTier},
                             {"Project root", cliDisplayPath(out, view.ProjectCanonicalRoot)},
                             {"Vault status", view.VaultStatus},
                             {"Hooks requested", setupYesNo(view.HooksRequested)},
                             {"Hooks present", setupYesNo(view.HooksPresent)},
                             {"Pre-commit", view.Hooks.PreCommit.State},
                             {"Pre-push", view.Hooks.PrePush.State},
                             {"Repo scan", view.Hooks.ScanState}})) {
    return err;
  }
  if (auto err = cliSection(out, "Checks")) return err;
  // The checks come out sorted by name, because the view keeps them in a map, and not in the order
  // they were run.
  for (const auto& [name, check] : view.Checks) {
    if (auto err = bulletLine(out, name,
                              {cliOutcome(out, check.Status), bracketedIfSet(out, check.Detail)})) {
      return err;
    }
  }
  // Returning before the blank line keeps the screen from ending in an empty row when nothing is
  // planned. The "Checks" heading above, by contrast, is written even without checks.
  if (view.PlannedImportSummary.empty()) return {};
  if (auto err = emptyLine(out)) return err;
  if (auto err = cliSection(out, "Planned imports")) return err;
  for (const base::Json& entry : view.PlannedImportSummary) {
    // An entry that is not a table still gets its bullet, with a blank label, because `tableText`
    // reads it as empty.
    if (auto err = bulletLine(out, tableText(entry, "source"),
                              {bracketedIfSet(out, tableText(entry, "format"))})) {
      return err;
    }
  }
  return {};
}

base::Error renderBootstrapProfilesSummary(std::ostream& out, const base::Json& listing) {
  // Holds pointers into `listing`, which must stay unchanged while they are used. Filtering comes
  // before counting, so the number in the lead matches the bullets: a list of one string and one
  // table gives "1 shipped profile available."
  std::vector<const base::Json*> profiles;
  if (listing.is_object()) {
    auto it = listing.find("profiles");
    if (it != listing.end() && it->is_array()) {
      for (const base::Json& p : *it) {
        if (p.is_object()) profiles.push_back(&p);
      }
    }
  }
  long long n = static_cast<long long>(profiles.size());
  if (auto err = cliWriteStage(
          out, "Bootstrap profiles",
          fmt::format("{} shipped {} available.", n, cliPlural(n, "profile", "profiles")))) {
    return err;
  }
  // Without profiles the generic entry is left out too. Passing this point also proves that
  // `listing` is an object, which the lookup of "generic_path" below relies on.
  if (profiles.empty()) return {};
  if (auto err = cliSection(out, "Profiles")) return err;
  for (const base::Json* p : profiles) {
    if (auto err = writeBootstrapProfileBullet(out, *p)) return err;
  }
  auto generic = listing.find("generic_path");
  if (generic == listing.end() || !generic->is_object()) return {};
  if (auto err = emptyLine(out)) return err;
  if (auto err = cliSection(out, "Generic-compatible first proof")) return err;
  if (auto err = writeBootstrapProfileBullet(out, *generic)) return err;
  if (auto err = writeCommandLine(out, "setup:", tableText(*generic, "setup_command"))) return err;
  return writeCommandLine(out, "first proof:", tableText(*generic, "first_proof_command"));
}

// The same listing is the JSON payload and the source of the human screen. The callback captures
// it by reference, so it must not be kept beyond the life of `listing`.
base::Error renderBootstrapProfileListingMaybeHuman(const base::Context& ctx, std::ostream& out,
                                                    bool jsonFlag, const base::Json& listing) {
  return renderJSONOrHuman(ctx, out, jsonFlag, listing, [&listing](std::ostream& w) {
    return renderBootstrapProfilesSummary(w, listing);
  });
}

}  // namespace velk::app::cli
