// project doctor: the manifest checked against the vault, the binding, the file system and git,
// reported as a list of value-free diagnostics.
#include <sys/stat.h>

#include <set>

#include "app/cli/json_output.hpp"
#include "app/cli/vault_access.hpp"
#include "app/projectops/commands.hpp"
#include "app/projectops/projectops.hpp"
#include "app/projectops/render.hpp"
#include "base/flags.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "gitsafe/gitsafe.hpp"
#include "store/targets.hpp"

namespace velk::app::projectops {
namespace {

// Checks a loaded manifest and reports what it finds as a flat list of diagnostics, printed as
// JSON or as text. The command parses its flags and loads the manifest, then one builder walks the
// requirements and after them the targets, asking the vault, the file system and git about each. A
// vault that cannot be opened becomes a diagnostic of its own and the other checks go on. Findings
// do not turn into a returned error, not even those of severity "error".
base::OrderedJson diagnosticJSON(const projectDoctorDiagnostic& d) {
  base::OrderedJson j = base::OrderedJson::object();
  j["code"] = d.Code;
  j["severity"] = d.Severity;
  // Empty texts and false flags are left out of the object, so a reader must take a missing key as
  // empty or false. Only `code` and `severity` are written unconditionally.
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto flag = [&](const char* key, bool v) {
    if (v) j[key] = true;
  };
  text("target", d.Target);
  text("ref", d.Ref);
  text("kind", d.Kind);
  text("classification", d.Classification);
  flag("present", d.Present);
  flag("exposed", d.Exposed);
  flag("ignored", d.Ignored);
  flag("stale", d.Stale);
  return j;
}

projectDoctorDiagnostic targetDiagnostic(std::string code, std::string severity,
                                         const store::ManifestTarget& t) {
  projectDoctorDiagnostic d;
  d.Code = std::move(code);
  d.Severity = std::move(severity);
  d.Target = t.name;
  return d;
}

// The path of `path` below `root` (both clean); nullopt when it lies outside.
std::optional<std::string> relativeInside(const std::string& root, const std::string& path) {
  // An absolute and a relative path cannot be compared by their text alone.
  if (base::IsAbs(root) != base::IsAbs(path)) return std::nullopt;
  if (root == path) return ".";
  std::string rel;
  if (root == ".") {
    rel = path;
  } else if (root == "/") {
    // The root directory needs its own case, because appending a slash to it would give "//",
    // which no clean path starts with.
    rel = path.substr(1);
  } else if (base::HasPrefix(path, root + "/")) {
    // The slash in the prefix keeps siblings out: below "/w/app", "/w/app/out/x" gives "out/x",
    // while "/w/app2/x" does not match.
    rel = path.substr(root.size() + 1);
  } else {
    return std::nullopt;
  }
  // Cleaning keeps the leading ".." of a relative path, so root "." with path "../x" arrives here
  // as "../x" and is rejected as outside.
  if (rel == ".." || base::HasPrefix(rel, "../")) return std::nullopt;
  return rel;
}

// The target's command must be set and not empty, which the caller checks. Only its first word is
// examined: one with a slash is taken as a path, any other is searched for as a program name.
bool projectTargetCommandAvailable(std::string_view root, const store::ManifestTarget& target,
                                   const base::Environment& env) {
  const std::string first = base::TrimSpace(target.command->front());
  if (first.find('/') != std::string::npos) {
    std::string path = first;
    // A relative command path starts at the target's own root: with project root "/w/app", target
    // root "ios" and command "./run.sh", the file is sought under "/w/app/ios".
    if (!base::IsAbs(path)) path = base::JoinPath({root, base::Clean(target.root), first});
    auto info = env.files.Stat(path);
    // An execute bit for owner, group or others is enough; whether the current user holds that
    // right is not tested.
    return info && !info->isDir && (info->mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  }
  return !first.empty() && env.processes.LookPath(first).has_value();
}

// Relies on `git check-ignore` exiting with 0 only when the path is ignored. A path outside the
// root, a command that cannot be built and a failed run also give false, so the caller then
// reports the output as unignored.
bool projectGeneratedOutputIgnored(const base::Context& ctx, std::string_view root,
                                   std::string_view output, const base::Environment& env) {
  std::string path = base::TrimSpace(output);
  if (!base::IsAbs(path)) path = base::JoinPath(root, base::Clean(path));
  auto rel = relativeInside(base::Clean(root), base::Clean(path));
  if (!rel) return false;
  // The "--" keeps an output name that starts with a dash from being read as an option.
  auto cmd = gitsafe::BuildCommand(ctx, root, {"check-ignore", "-q", "--", *rel}, env);
  if (!cmd) return false;
  auto res = cmd->Run();
  return res && res->status.Success();
}

std::vector<projectDoctorDiagnostic> buildProjectDoctorDiagnostics(
    const base::Context& ctx, std::string_view root, const store::RepoManifest& manifest,
    const base::Environment& env) {
  std::vector<projectDoctorDiagnostic> out;
  // The refs delivered by at least one target, gathered before the requirements are judged, so
  // that "unused" takes the whole manifest into account.
  std::set<std::string> used;
  for (const store::ManifestTarget& t : manifest.targets) {
    for (const store::ManifestDelivery& d : t.delivery) {
      if (auto ref = manifest.DeliveryRef(d)) used.insert(*ref);
    }
  }
  auto handle = cli::openVaultHandle(ctx, env);
  // Points into `handle`, which must therefore outlive every use of `vault` below.
  const store::Handle* vault = handle ? &*handle : nullptr;
  if (vault == nullptr) {
    projectDoctorDiagnostic d;
    d.Code = "vault_unavailable";
    d.Severity = "warning";
    d.Ignored = true;
    out.push_back(std::move(d));
  }

  for (const store::ManifestRequirement& r : manifest.requirements) {
    auto item = manifest.ItemNameForRef(r.ref);
    // With a null vault both states come back false, so each requirement is then reported as
    // missing, after the vault_unavailable entry.
    requirementState state = projectRequirementState(ctx, vault, root, r.ref, item);
    projectDoctorDiagnostic d;
    d.Ref = r.ref;
    d.Kind = r.kind;
    d.Classification = r.classification;
    d.Present = state.Present;
    d.Exposed = state.Exposed;
    d.Severity = "warning";
    // The first failing condition names the diagnostic: an item that is absent and also unused is
    // reported as missing only.
    if (!state.Present) {
      d.Code = "requirement_missing";
    } else if (!state.Exposed) {
      d.Code = "requirement_unexposed";
    } else if (used.count(r.ref) > 0) {
      d.Code = "requirement_ok";
      d.Severity = "info";
    } else {
      d.Code = "requirement_unused";
    }
    // A different stored kind replaces whichever code was chosen above, even requirement_ok.
    // `Present` implies a non-null vault and a known item name, which both dereferences here
    // depend on.
    if (state.Present) {
      auto stored = vault->GetItem(*item);
      if (stored && stored->Kind != r.kind) {
        d.Code = "requirement_kind_mismatch";
        d.Severity = "error";
      }
    }
    out.push_back(std::move(d));
  }

  for (const store::ManifestTarget& t : manifest.targets) {
    if (t.command && !t.command->empty() && !projectTargetCommandAvailable(root, t, env)) {
      out.push_back(targetDiagnostic("target_command_unavailable", "warning", t));
    }
    for (const store::ManifestDelivery& delivery : t.delivery) {
      auto ref = manifest.DeliveryRef(delivery);
      if (!ref) continue;
      const store::ManifestRequirement* requirement = manifest.Requirement(*ref);
      if (requirement == nullptr) continue;
      if (base::TrimSpace(delivery.as) == "xcconfig" &&
          base::TrimSpace(requirement->classification) == "secret") {
        projectDoctorDiagnostic d = targetDiagnostic("secret_workspace_delivery", "warning", t);
        d.Ref = *ref;
        d.Kind = requirement->kind;
        d.Classification = requirement->classification;
        out.push_back(std::move(d));
      }
      const std::string output = base::TrimSpace(delivery.output);
      // Runs once per delivery, so a target with two unignored outputs gets two identical entries;
      // the output path is not part of the diagnostic.
      if (!output.empty() && !projectGeneratedOutputIgnored(ctx, root, output, env)) {
        out.push_back(targetDiagnostic("target_output_unignored", "warning", t));
      }
    }
    // Drift is reported only when the expansion and the comparison both succeed and show a change;
    // a failure of either adds no entry.
    if (vault != nullptr) {
      auto expansion = store::ExpandManifestTarget(root, t.name, env);
      if (expansion) {
        auto drift = vault->ManifestTargetDrift(root, *expansion);
        if (drift && drift->Changed) {
          projectDoctorDiagnostic d = targetDiagnostic("target_drift", "warning", t);
          d.Stale = true;
          out.push_back(std::move(d));
        }
      }
    }
    for (const store::ManifestExample& example : t.examples) {
      // The expected text is rendered first, since without it there is nothing to compare the file
      // with.
      auto content = renderProjectExample(example.format, example.path, manifest, t);
      if (!content) {
        projectDoctorDiagnostic d = targetDiagnostic("example_invalid", "error", t);
        d.Stale = true;
        out.push_back(std::move(d));
        continue;
      }
      auto existing = readProjectExample(projectExamplePath(root, example.path));
      projectDoctorDiagnostic d;
      // The missing file must be told apart before the general failure test, which would otherwise
      // report it as unreadable.
      if (!existing && base::Is(existing.error(), base::ErrNotExist)) {
        d = targetDiagnostic("example_missing", "warning", t);
        d.Stale = true;
      } else if (!existing) {
        d = targetDiagnostic("example_unreadable", "warning", t);
        d.Ignored = true;
      } else if (*existing == *content) {
        // The comparison is exact, so a difference in a single space or line ending makes the
        // example stale.
        d = targetDiagnostic("example_ok", "info", t);
        d.Present = true;
      } else {
        d = targetDiagnostic("example_stale", "warning", t);
        d.Present = true;
        d.Stale = true;
      }
      out.push_back(std::move(d));
    }
  }
  return out;
}

}  // namespace

base::Error projectManifestDoctorCommand(const base::Context& ctx,
                                         const std::vector<std::string>& args, std::ostream& out,
                                         const base::Environment& env) {
  base::FlagSet fs("project doctor");
  bool* json = fs.Bool("json", false, "print JSON");
  std::string* rootFlag = fs.String("project-root", ".", "project root");
  if (auto err = fs.Parse(args)) return err;
  if (fs.NArg() > 0)
    return base::Error::New("usage: velk project doctor --project-root <path> [--json]");
  auto loaded = loadProjectManifest(*rootFlag, env);
  if (!loaded) return loaded.error();
  // The diagnostics are gathered before the output format is chosen, so JSON and text show the
  // same findings.
  std::vector<projectDoctorDiagnostic> diagnostics =
      buildProjectDoctorDiagnostics(ctx, loaded->Root, loaded->Manifest, env);
  base::OrderedJson list = base::OrderedJson::array();
  for (const projectDoctorDiagnostic& d : diagnostics) list.push_back(diagnosticJSON(d));
  base::OrderedJson payload = base::OrderedJson::object();
  payload["diagnostics"] = std::move(list);
  return cli::renderJSONOrHuman(ctx, out, *json, payload, [&](std::ostream& w) {
    return renderProjectDoctor(w, loaded->Root, diagnostics);
  });
}

}  // namespace velk::app::projectops
