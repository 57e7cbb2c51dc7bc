// project requirements and project targets, and the target selection and requirement state
// that the example files and the doctor share.
#include <algorithm>
#include <map>

#include "app/cli/json_output.hpp"
#include "app/cli/vault_access.hpp"
#include "app/projectops/commands.hpp"
#include "app/projectops/render.hpp"
#include "base/flags.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/shell.hpp"
#include "base/text.hpp"

namespace velk::app::projectops {
namespace {

// Answers which credentials a project's manifest asks for and what each of its targets delivers.
// Both commands parse flags, load the manifest, turn its entries into view structs, and then print
// those views as JSON or as text. The requirements listing also consults the vault, and still
// works when the vault cannot be opened; the targets listing uses the manifest alone. Target
// selection and requirement state are kept outside the anonymous namespace for use by other
// commands.
base::OrderedJson requirementJSON(const projectRequirementView& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["ref"] = v.Ref;
  j["kind"] = v.Kind;
  j["classification"] = v.Classification;
  j["required"] = v.Required;
  j["present"] = v.Present;
  j["exposed"] = v.Exposed;
  j["vault_available"] = v.VaultAvailable;
  if (!v.Targets.empty()) j["targets"] = v.Targets;
  if (!v.SuggestedCommand.empty()) j["suggested_command"] = v.SuggestedCommand;
  return j;
}

// The `has_` flags are written even when false, while the two lists are left out when empty.
base::OrderedJson targetJSON(const projectTargetView& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["name"] = v.Name;
  if (!v.Refs.empty()) j["refs"] = v.Refs;
  if (!v.CredentialSets.empty()) j["credential_sets"] = v.CredentialSets;
  j["has_command"] = v.HasCommand;
  j["has_env"] = v.HasEnv;
  j["has_files"] = v.HasFiles;
  j["has_xcconfig"] = v.HasXCConfig;
  j["has_examples"] = v.HasExamples;
  j["has_env_example"] = v.HasEnvExample;
  j["has_xcconfig_example"] = v.HasXCConfigExample;
  return j;
}

// Keeps the order of first appearance. The search is linear, so the cost grows with the length of
// the list.
void addOnce(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// `targetName` must already be trimmed: the selection trims its own copy, but the filter below
// tests the name as given, so a name of blanks would select every target and still drop
// undelivered requirements.
base::Result<std::vector<projectRequirementView>> projectRequirementViews(
    const base::Context& ctx, std::string_view root, std::string_view targetName,
    const store::RepoManifest& manifest, const base::Environment& env) {
  auto selected = selectedManifestTargets(targetName, manifest);
  // An unknown target ends the listing here, before the vault is opened.
  if (!selected) return base::Fail(selected.error());
  std::map<std::string, std::vector<std::string>> targetsByRef;
  for (const store::ManifestTarget& t : *selected) {
    for (const store::ManifestDelivery& d : t.delivery) {
      // A target that delivers the same ref twice, say as "env" and as "file", is named once.
      // Target names stay in manifest order.
      if (auto ref = manifest.DeliveryRef(d)) addOnce(targetsByRef[*ref], t.name);
    }
  }
  auto handle = cli::openVaultHandle(ctx, env);
  // Failure to open the vault is not returned as an error; the null pointer carries it into each
  // view. The pointer refers into `handle`, which has to live through the loop.
  const store::Handle* vault = handle ? &*handle : nullptr;
  std::vector<projectRequirementView> views;
  for (const store::ManifestRequirement& r : manifest.requirements) {
    auto delivered = targetsByRef.find(r.ref);
    // Only a named target narrows the list. Without one, requirements that no target delivers are
    // shown too, with no targets.
    if (!targetName.empty() && delivered == targetsByRef.end()) continue;
    auto item = manifest.ItemNameForRef(r.ref);
    requirementState state = projectRequirementState(ctx, vault, root, r.ref, item);
    projectRequirementView v;
    v.Ref = r.ref;
    v.Kind = r.kind;
    v.Classification = r.classification;
    v.Required = r.required;
    v.Present = state.Present;
    v.Exposed = state.Exposed;
    // Lets a reader distinguish an item the vault lacks from one that could not be looked up,
    // since `Present` is false in both cases.
    v.VaultAvailable = vault != nullptr;
    if (delivered != targetsByRef.end()) v.Targets = delivered->second;
    // The suggestion needs a known item name, and it also appears when the vault is unavailable.
    // For kind "file" it reads `velk secret add --kind file` followed by the item name; other
    // kinds leave the option out. The name passes through ShellWord because the line is meant for
    // a shell.
    if (item && !state.Present) {
      v.SuggestedCommand = std::string("velk secret add") +
                           (r.kind == "file" ? " --kind file" : "") + " " + base::ShellWord(*item);
    }
    views.push_back(std::move(v));
  }
  return views;
}

// Builds one view per target in manifest order, without touching the vault or the disk.
std::vector<projectTargetView> projectTargetViews(const store::RepoManifest& manifest) {
  std::vector<projectTargetView> views;
  for (const store::ManifestTarget& t : manifest.targets) {
    projectTargetView v;
    v.Name = t.name;
    v.HasCommand = t.command.has_value() && !t.command->empty();
    v.HasExamples = !t.examples.empty();
    for (const store::ManifestDelivery& d : t.delivery) {
      const std::string as = base::TrimSpace(d.as);
      // Each flag accumulates over the deliveries, so one match is enough and later deliveries
      // cannot clear it. Deliveries "env" and "file" set HasEnv and HasFiles and leave HasXCConfig
      // unset.
      v.HasEnv = v.HasEnv || as == "env";
      v.HasFiles = v.HasFiles || as == "file";
      v.HasXCConfig = v.HasXCConfig || as == "xcconfig";
      // The credential set and the ref are looked up independently, so a delivery can add to
      // either list.
      if (const store::ManifestCredentialSet* set = manifest.DeliveryCredentialSet(d)) {
        addOnce(v.CredentialSets, set->name);
      }
      if (auto ref = manifest.DeliveryRef(d)) addOnce(v.Refs, *ref);
    }
    for (const store::ManifestExample& e : t.examples) {
      const std::string format = base::TrimSpace(e.format);
      v.HasEnvExample = v.HasEnvExample || format == "env";
      v.HasXCConfigExample = v.HasXCConfigExample || format == "xcconfig";
    }
    // Sorting makes both lists independent of the order in which the deliveries are written.
    std::sort(v.Refs.begin(), v.Refs.end());
    std::sort(v.CredentialSets.begin(), v.CredentialSets.end());
    views.push_back(std::move(v));
  }
  return views;
}

}  // namespace

base::Result<std::vector<store::ManifestTarget>> selectedManifestTargets(
    std::string_view name, const store::RepoManifest& manifest) {
  const std::string wanted = base::TrimSpace(name);
  // A blank name yields a copy of all targets, so an empty manifest gives an empty list rather
  // than an error.
  if (wanted.empty()) return manifest.targets;
  for (const store::ManifestTarget& t : manifest.targets) {
    // The first match wins. The manifest's name is compared untrimmed, so only the requested name
    // may carry surrounding blanks.
    if (t.name == wanted) return std::vector<store::ManifestTarget>{t};
  }
  return base::Fail(base::NewError("unknown manifest target {}", base::Quote(wanted)));
}

requirementState projectRequirementState(const base::Context& ctx, const store::Handle* handle,
                                         std::string_view root, std::string_view ref,
                                         const std::optional<std::string>& itemName) {
  requirementState state;
  if (handle == nullptr) return state;
  // The two answers are independent: without an item name `Present` stays false, yet the reference
  // may still resolve. A lookup that fails for whatever reason counts as false, and the error
  // itself is dropped.
  state.Present = itemName.has_value() && handle->GetItem(*itemName).has_value();
  state.Exposed = handle->ResolveReference(ctx, root, ref).has_value();
  return state;
}

base::Error projectRequirementsCommand(const base::Context& ctx,
                                       const std::vector<std::string>& args, std::ostream& out,
                                       const base::Environment& env) {
  base::FlagSet fs("project requirements");
  bool* json = fs.Bool("json", false, "print JSON");
  std::string* rootFlag = fs.String("project-root", ".", "project root");
  std::string* target = fs.String("target", "", "only this target's requirements");
  if (auto err = fs.Parse(args)) return err;
  if (fs.NArg() > 0) {
    return base::Error::New(
        "usage: velk project requirements --project-root <path> [--target <name>] [--json]");
  }
  auto loaded = loadProjectManifest(*rootFlag, env);
  if (!loaded) return loaded.error();
  // Trimmed once here, so that the filter and the text output agree on whether a target was named.
  const std::string targetName = base::TrimSpace(*target);
  auto views = projectRequirementViews(ctx, loaded->Root, targetName, loaded->Manifest, env);
  if (!views) return views.error();
  base::OrderedJson list = base::OrderedJson::array();
  // Both forms of output come from the same views, so they cannot disagree about a requirement's
  // state.
  for (const projectRequirementView& v : *views) list.push_back(requirementJSON(v));
  base::OrderedJson payload = base::OrderedJson::object();
  payload["requirements"] = std::move(list);
  return cli::renderJSONOrHuman(ctx, out, *json, payload, [&](std::ostream& w) {
    return renderProjectRequirements(w, loaded->Root, targetName, *views);
  });
}

// Takes no target filter and needs no vault, so it gives the same answer whether or not one can be
// opened.
base::Error projectTargetsCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                  std::ostream& out, const base::Environment& env) {
  base::FlagSet fs("project targets");
  bool* json = fs.Bool("json", false, "print JSON");
  std::string* rootFlag = fs.String("project-root", ".", "project root");
  if (auto err = fs.Parse(args)) return err;
  if (fs.NArg() > 0) {
    return base::Error::New("usage: velk project targets --project-root <path> [--json]");
  }
  auto loaded = loadProjectManifest(*rootFlag, env);
  if (!loaded) return loaded.error();
  std::vector<projectTargetView> views = projectTargetViews(loaded->Manifest);
  base::OrderedJson list = base::OrderedJson::array();
  for (const projectTargetView& v : views) list.push_back(targetJSON(v));
  base::OrderedJson payload = base::OrderedJson::object();
  payload["targets"] = std::move(list);
  return cli::renderJSONOrHuman(ctx, out, *json, payload, [&](std::ostream& w) {
    return renderProjectTargets(w, loaded->Root, views);
  });
}

}  // namespace velk::app::projectops
