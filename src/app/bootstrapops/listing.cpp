// `velk bootstrap profiles` and `velk bootstrap print-config`.
#include <algorithm>

#include "app/bootstrapops/bootstrap.hpp"
#include "app/cli/stream_write.hpp"
#include "base/quote.hpp"

namespace velk::app::bootstrapops {
namespace {

// A map written with its members in ascending key order, each value kept as it is.
base::OrderedJson sortedObject(std::map<std::string, base::OrderedJson> members) {
  // The map supplies the ascending order and the ordered JSON keeps the order of insertion, so
  // callers may list members in any order. The map is taken by value so that its values can be
  // moved out.
  base::OrderedJson j = base::OrderedJson::object();
  for (auto& [key, value] : members) j[key] = std::move(value);
  return j;
}

base::OrderedJson profileEntry(const profiles::Profile& p, const profiles::ReleaseGate& gate,
                               const profiles::ContractStatus& status) {
  // Tier, label and the first-class flag all derive from this one value, so an entry can't call
  // itself first-class in one member and generic in another.
  const bool ready = status.Ready;
  return sortedObject({
      {"id", p.ID},
      {"name", p.Name},
      {"transport", p.Transport},
      {"command", p.Command},
      {"support_tier", ready ? profiles::kTierFirstClass : profiles::kTierGeneric},
      {"compatibility_label", ready ? profiles::kLabelFirstClass : profiles::kLabelGeneric},
      {"first_class", ready},
      {"project_binding", p.ProjectBindingRecipe},
      {"approval_path", p.ApprovalPath},
      {"safe_inject_path", p.SafeInjectPath},
      {"write_env_path", p.WriteEnvPath},
      {"regression_fixture", p.RegressionFixture},
      {"docs_path", p.DocsPath},
      {"release_gate", profiles::ToJson(gate)},
      {"proof", profiles::ToJson(status)},
      {"doctor_command", "velk bootstrap doctor --profile " + p.ID + " --project-root <repo>"},
  });
}

}  // namespace

base::Result<base::OrderedJson> bootstrapProfileListing(
    const std::function<base::Result<std::vector<profiles::Profile>>()>& loadCatalog,
    const std::function<base::Result<profiles::ReleaseGateManifest>()>& loadReleaseGates,
    const base::Environment& env) {
  auto catalog = loadCatalog();
  if (!catalog) return base::Fail(catalog.error());
  auto gates = loadReleaseGates();
  if (!gates) return base::Fail(gates.error());
  // Sorts a copy by plain text order of the ids, which makes the listing independent of the
  // catalog's order; "p10" comes before "p2".
  std::vector<profiles::Profile> sorted = *catalog;
  std::sort(sorted.begin(), sorted.end(),
            [](const profiles::Profile& a, const profiles::Profile& b) { return a.ID < b.ID; });
  base::OrderedJson entries = base::OrderedJson::array();
  for (const profiles::Profile& p : sorted) {
    auto it = gates->Profiles.find(p.ID);
    // A profile without a gate in the manifest is still listed: it gets a default gate, and its
    // status is worked out from that in the same way.
    const profiles::ReleaseGate gate =
        it == gates->Profiles.end() ? profiles::ReleaseGate{} : it->second;
    entries.push_back(profileEntry(
        p, gate, profiles::ContractStatusForProfile(gate, gates->RequiredDocSections, p, env)));
  }
  // The members come out by key, starting with "convenience_mode" and ending with
  // "required_doc_sections", whatever the order here.
  return sortedObject({
      {"required_doc_sections", gates->RequiredDocSections},
      {"profiles", std::move(entries)},
      {"generic_path", base::OrderedJson(genericCompatibilitySurface())},
      {"convenience_mode", base::OrderedJson(bootstrapConvenienceMode())},
  });
}

// Flags and the target may come in any order. A repeated --format overrides the earlier one, and
// the checks run after all words are read.
base::Error bootstrapPrintConfigCommand(const std::vector<std::string>& args, std::ostream& out) {
  std::string format = "stdio-json";
  std::string target;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--format") {
      if (i + 1 >= args.size()) return base::NewError("print-config: --format requires a value");
      // Stepping over the value keeps it from being read as the target in the next round.
      format = args[++i];
    } else if (arg.starts_with("--format=")) {
      // "--format=" with nothing after it yields an empty format, which does not fall back to the
      // default but is refused at the end.
      format = arg.substr(std::string_view("--format=").size());
    } else if (arg.starts_with("-")) {
      continue;
    } else if (target.empty()) {
      target = arg;
    }
  }
  // Checked before the format, so a call with no target reports the target even when its format is
  // unsupported too.
  if (target != "generic-compatible") return base::NewError("print-config: unknown target");
  // These three names share one snippet; a client that needs a different JSON shape has to get its
  // own branch.
  if (format == "stdio-json" || format == "cursor-json" || format == "claude-json") {
    return cli::writeString(out, genericJSONSnippet());
  }
  if (format == "codex-toml") return cli::writeString(out, genericTOMLSnippet());
  return base::NewError("print-config: unsupported format {}", base::Quote(format));
}

}  // namespace velk::app::bootstrapops
