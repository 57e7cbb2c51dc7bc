// Manifest authoring: project init, project target add and project target review, and the
// loaders and the writer the other manifest commands share.
#include <algorithm>
#include <set>

#include "app/cli/errors.hpp"
#include "app/cli/json_output.hpp"
#include "app/cli/terminal_helpers.hpp"
#include "app/cli/vault_access.hpp"
#include "app/execops/exec.hpp"
#include "app/projectops/commands.hpp"
#include "app/projectops/projectops.hpp"
#include "app/projectops/render.hpp"
#include "base/flags.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "store/bindings.hpp"
#include "store/targets.hpp"

namespace velk::app::projectops {
namespace {

// Attached by manifestNotFoundError to the missing-manifest error. It names the two commands in
// the order a user runs them, init before target add.
constexpr std::string_view kManifestHint =
    "run `velk project init --project-root .`, then `velk project target add <name> --env "
    "NAME=@REF -- <command>`";

// The paths written and the paths reported in this file both come from here, so the location shown
// to the user is the one that was replaced.
std::string manifestPathOf(std::string_view root) {
  return base::JoinPath(root, store::kRepoManifestFileName);
}

// The manifest of `root`, or a new one named for the root's last path element.
struct manifestOrNew {
  store::RepoManifest Manifest;
  // True only when the root held no manifest file. The target add command reports this value as
  // "created" and its negation as "updated".
  bool Created = false;
};
base::Result<manifestOrNew> loadOrCreateProjectManifest(std::string_view root,
                                                        const base::Environment& env) {
  auto loaded = store::LoadRepoManifest(root, env);
  if (loaded) return manifestOrNew{std::move(*loaded), false};
  // Only a missing file may lead to a fresh manifest. Returning every other error here keeps
  // target add from replacing a manifest that exists but could not be loaded with one that holds
  // just the new target.
  if (!base::Is(loaded.error(), base::ErrNotExist)) return base::Fail(loaded.error());
  manifestOrNew fresh;
  // The same version that init writes. Nothing reaches the disk here: the new manifest exists only
  // in memory until the caller passes it to writeProjectManifest.
  fresh.Manifest.version = "v1";
  fresh.Manifest.project.name = base::Base(root);
  fresh.Created = true;
  return fresh;
}

// The target name of target add and review: the first word, which must not look like a flag.
std::optional<std::string> targetNameArg(const std::vector<std::string>& args) {
  // The name is taken before any flag parsing, because the callers parse only the words after the
  // first. With `target add --env A=@B` the first word starts with "-", so the result is nullopt
  // and the caller answers with its usage text.
  if (args.empty() || base::HasPrefix(args[0], "-")) return std::nullopt;
  return base::TrimSpace(args[0]);
}

// The sorted references of a write result, each once.
std::vector<std::string> sortedUnique(std::vector<std::string> refs) {
  // Sorting has to come first, since std::unique drops only adjacent duplicates: {@B, @A, @B}
  // becomes {@A, @B, @B} and then {@A, @B}.
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  return refs;
}

// The first four members are always present. The target, the references and the command appear
// only when set, so an init result has just the four, and "command" is either true or absent,
// never false.
base::OrderedJson writeResultJSON(const projectManifestWriteView& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["project_root"] = v.ProjectRoot;
  j["manifest_path"] = v.ManifestPath;
  j["created"] = v.Created;
  j["updated"] = v.Updated;
  if (!v.Target.empty()) j["target"] = v.Target;
  if (!v.Refs.empty()) j["refs"] = v.Refs;
  if (v.Command) j["command"] = true;
  return j;
}

// Both output forms are built from the same view, so a field added to the view has to be handled
// in writeResultJSON and in renderProjectManifestWriteResult.
base::Error outputWriteResult(const base::Context& ctx, std::ostream& out, bool json,
                              const projectManifestWriteView& view) {
  return cli::renderJSONOrHuman(ctx, out, json, writeResultJSON(view), [&](std::ostream& w) {
    return renderProjectManifestWriteResult(w, view);
  });
}

}  // namespace

// --- shared helpers ---------------------------------------------------------------------------

base::Result<std::string> expandProjectRootFlag(std::string_view value,
                                                const base::Environment& env) {
  // Blanks around the value are dropped before the user path is expanded. A failure is reported
  // with the flag's name in front, so the user can tell which argument was wrong.
  auto root = cli::expandUserPath(base::TrimSpace(value), env);
  if (!root) return base::Fail(base::Errorf(root.error(), "--project-root: {}", root.error()));
  return root;
}

// The stricter form of expandProjectRootFlag used by init, target add and target review: the root
// must also exist and be a directory. It is checked before a manifest is read or written under it.
base::Result<std::string> prepareManifestProjectRoot(std::string_view value,
                                                     const base::Environment& env) {
  auto root = expandProjectRootFlag(value, env);
  if (!root) return root;
  auto info = env.files.Stat(*root);
  if (!info) return base::Fail(info.error());
  if (!info->isDir) {
    return base::Fail(base::NewError("project root {} is not a directory", base::Quote(*root)));
  }
  return root;
}

// Shared by loadProjectManifest and target review, so both report a missing manifest with the same
// code and hint.
base::Error manifestNotFoundError() {
  return cli::withHint(cli::newAppError(cli::E_NOT_FOUND, "no VELK project manifest found"),
                  std::string(kManifestHint));
}

// The expanded root is returned along with the manifest, so callers can keep using the path the
// manifest was loaded from. Only "does not exist" becomes the hinted error; other failures pass
// through with their own text.
base::Result<loadedProjectManifest> loadProjectManifest(std::string_view value,
                                                        const base::Environment& env) {
  auto root = expandProjectRootFlag(value, env);
  if (!root) return base::Fail(root.error());
  auto loaded = store::LoadRepoManifestWithIdentity(*root, env);
  if (!loaded) {
    if (base::Is(loaded.error(), base::ErrNotExist)) return base::Fail(manifestNotFoundError());
    return base::Fail(loaded.error());
  }
  return loadedProjectManifest{*root, std::move(loaded->manifest)};
}

// Blanks are trimmed around the whole reference and again after the "@", so both " @API_KEY " and
// "@ API_KEY" give "API_KEY". A lone "@", a text without "@" and a name with a blank inside, such
// as "@API KEY", give nullopt.
std::optional<std::string> manifestItemNameFromNamedRef(std::string_view ref) {
  std::string trimmed = base::TrimSpace(ref);
  if (!base::HasPrefix(trimmed, "@")) return std::nullopt;
  std::string name = base::TrimSpace(std::string_view(trimmed).substr(1));
  if (name.empty() || name.find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
  return name;
}

projectcontext::AliasMap manifestAliasMap(const store::RepoManifest& manifest) {
  projectcontext::AliasMap aliases;
  for (const store::ManifestReference& r : manifest.references) {
    std::string alias = base::TrimSpace(r.alias);
    std::string item = base::TrimSpace(r.item);
    // Entries with a blank side are skipped, so they neither occupy an alias nor map one to
    // nothing. When two entries share an alias, the later one wins.
    if (!alias.empty() && !item.empty()) aliases[alias] = item;
  }
  return aliases;
}

// All refusals come before the first change, so a failed call leaves the manifest and the aliases
// as they were. On success the changes are in memory only; `aliases` must describe the same
// manifest and is kept in step with it here.
base::Error ensureManifestRequirementForNamedRef(store::RepoManifest& manifest,
                                                 projectcontext::AliasMap& aliases,
                                                 std::string_view ref, std::string_view kind,
                                                 std::string_view mapping) {
  const std::string trimmed = base::TrimSpace(ref);
  auto item = manifestItemNameFromNamedRef(trimmed);
  if (!item) {
    // Text after "@" is a name; anything else may be a value typed where the reference belongs,
    // and errors end up in logs and agent transcripts, so it is named by its mapping instead.
    if (base::HasPrefix(trimmed, "@")) {
      return base::NewError(
          "manifest authoring refs must be named refs like @OPENAI_API_KEY, got {}",
          base::Quote(trimmed));
    }
    return base::NewError(
        "manifest authoring refs must be named refs like @OPENAI_API_KEY; the reference of {} is "
        "not one (its text is not shown)",
        mapping);
  }
  for (const store::ManifestRequirement& r : manifest.requirements) {
    // A reference is declared once and has one kind. `--env A=@K --env B=@K` therefore yields two
    // deliveries but a single requirement, while `--env A=@K --file B=@K` fails, because @K is
    // already declared as "kv" when the file mapping asks for "file".
    if (base::TrimSpace(r.ref) != trimmed) continue;
    if (r.kind == kind) return {};
    return base::NewError("manifest requirement {} is already declared as {}", base::Quote(trimmed),
                          r.kind);
  }
  // The search goes by item, not by alias, so an item the manifest already refers to keeps the
  // alias it has and gets no second one.
  const bool referenced = std::any_of(
      manifest.references.begin(), manifest.references.end(),
      [&](const store::ManifestReference& r) { return base::TrimSpace(r.item) == *item; });
  if (!referenced) {
    std::string alias = store::GenerateNeutralAlias(kind, aliases);
    // The new alias is recorded at once, so the next mapping of the same command generates its
    // alias with this one already in the map.
    aliases[alias] = *item;
    manifest.references.push_back({alias, *item});
  }
  // The trimmed reference is stored, which is the form the loop above compares with when a later
  // delivery names the same item.
  manifest.requirements.push_back({trimmed, std::string(kind), true, "secret", ""});
  return {};
}

// Lstat looks at the path itself and does not follow a link, which is what makes the refusal below
// possible. The starting mode applies only when no file exists yet.
base::Error replaceRepoFile(const std::string& path, std::string_view data,
                            const base::Environment& env) {
  mode_t mode = 0600;
  auto info = env.files.Lstat(path);
  if (info) {
    if (info->isSymlink) {
      return cli::newAppError(cli::E_USER_INPUT, "refusing to overwrite symbolic link " + base::Quote(path) +
                                           "; replace it with a regular file");
    }
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits: 0100644
    // becomes 0644.
    mode = info->mode & 07777;
  } else if (!base::Is(info.error(), base::ErrNotExist)) {
    // If the existing file cannot be examined, neither its mode nor whether it is a link is known,
    // so nothing is written.
    return info.error();
  }
  return env.files.WriteFile(path, data, mode);
}

namespace {

// The file form of `manifest` as this command writes it: the store's encoding, with an empty
// reference list written as [] (a manifest written here always lists its references). A string
// cannot hold a raw line break, so the line below can only be the top-level member.
std::string manifestFileBytes(const store::RepoManifest& manifest) {
  std::string data = store::EncodeRepoManifest(manifest);
  // The line break and exactly two spaces pin the match to the outermost object, as a nested
  // member would be indented further. A manifest with references does not contain this text, and
  // its encoding is returned unchanged.
  constexpr std::string_view kNullRefs = "\n  \"references\": null";
  if (size_t at = data.find(kNullRefs); at != std::string::npos) {
    data.replace(at, kNullRefs.size(), "\n  \"references\": []");
  }
  return data;
}

}  // namespace

base::Error writeProjectManifest(std::string_view root, const store::RepoManifest& manifest,
                                 const base::Environment& env) {
  const std::string data = manifestFileBytes(manifest);
  // The encoded bytes are decoded again as a check and the decoded value is dropped. The string
  // checked is the very one written below, and a manifest that would not load again is refused
  // while the old file is still in place.
  if (auto decoded = store::DecodeRepoManifest(root, data, env); !decoded) return decoded.error();
  return replaceRepoFile(manifestPathOf(root), data, env);
}

// --- project init ------------------------------------------------------------------------------

base::Error projectManifestInitCommand(const base::Context& ctx,
                                       const std::vector<std::string>& args, std::ostream& out,
                                       const base::Environment& env) {
  // The flag set hands out pointers that Parse fills in, so the values are read only after it has
  // succeeded.
  base::FlagSet fs("project init");
  bool* json = fs.Bool("json", false, "print JSON");
  std::string* rootFlag = fs.String("project-root", ".", "project root");
  std::string* name = fs.String("name", "", "project name");
  std::string* description = fs.String("description", "", "project description");
  if (auto err = fs.Parse(args)) return err;
  // Init takes no plain words. Something like `project init api` ends in the usage text instead of
  // having the word silently ignored; a name has to come through --name.
  if (fs.NArg() > 0) {
    return base::Error::New(
        "usage: velk project init --project-root <path> [--name <name>] [--description <text>] "
        "[--json]");
  }
  auto root = prepareManifestProjectRoot(*rootFlag, env);
  if (!root) return root.error();
  const std::string path = manifestPathOf(*root);
  // Init does not replace a manifest it finds: a successful read is the refusal case. Of the
  // errors, only "does not exist" lets the command go on, so an unreadable manifest is reported
  // and left alone.
  if (auto existing = store::ReadRepoManifestFile(*root); existing) {
    return cli::withHint(cli::newAppError(cli::E_USER_INPUT, "VELK project manifest already exists"),
                    "use `velk project target add <name> ...` or `velk template add <name> ...` "
                    "to add a value-free target");
  } else if (!base::Is(existing.error(), base::ErrNotExist)) {
    return existing.error();
  }

  store::RepoManifest manifest;
  manifest.version = "v1";
  manifest.project.name = base::TrimSpace(*name);
  // Reached when --name is absent or blank. For a root of /work/api the project is then named
  // "api".
  if (manifest.project.name.empty()) manifest.project.name = base::Base(*root);
  manifest.project.description = base::TrimSpace(*description);
  if (auto err = writeProjectManifest(*root, manifest, env)) return err;

  // The view is filled after the write has succeeded. Its target stays empty, which makes the JSON
  // leave that member out and the human layout suggest adding a target.
  projectManifestWriteView view;
  view.Title = "Project manifest created";
  view.Lead = "Created a value-free VELK manifest.";
  view.ProjectRoot = *root;
  view.ManifestPath = path;
  view.Created = true;
  return outputWriteResult(ctx, out, *json, view);
}

// --- project target add ------------------------------------------------------------------------

base::Error projectTargetAddCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                    std::ostream& out, const base::Environment& env) {
  auto name = targetNameArg(args);
  if (!name) {
    return base::Error::New(
        "usage: velk project target add <name> --env NAME=@REF [--file NAME=@REF] [--root "
        "<path>] [-- <command>]");
  }
  base::FlagSet fs("project target add");
  bool* json = fs.Bool("json", false, "print JSON");
  // Two different roots: --project-root locates the manifest on this machine, while --root is
  // stored in the target as text and is not checked here.
  std::string* rootFlag = fs.String("project-root", ".", "project root");
  std::string* targetRoot = fs.String("root", ".", "the target's working directory");
  std::string* description = fs.String("description", "", "the target's description");
  std::string* envExample = fs.String("env-example", "", "env example file to declare");
  execops::mappingFlag envs;
  execops::mappingFlag files;
  fs.Var(&envs, "env", "NAME=@REF environment delivery (repeatable)");
  fs.Var(&files, "file", "NAME=@REF file delivery (repeatable)");
  // Skipping the first word is valid because targetNameArg returns a name only when there is at
  // least one argument.
  if (auto err = fs.Parse(std::vector<std::string>(args.begin() + 1, args.end()))) return err;
  // Unlike init and review, this command accepts leftover words: they are the target's command, so
  // `-- npm start` is stored as the two words "npm" and "start".
  const std::vector<std::string> command = fs.Args();
  if (envs.Values().empty() && files.Values().empty()) {
    return base::Error::New("project target add requires at least one --env or --file mapping");
  }

  auto root = prepareManifestProjectRoot(*rootFlag, env);
  if (!root) return root.error();
  auto loaded = loadOrCreateProjectManifest(*root, env);
  if (!loaded) return loaded.error();
  // A reference into `loaded`, which therefore has to outlive it. The changes below gather in
  // memory, and a refusal at any mapping returns before the write, leaving the file without a
  // half-added target.
  store::RepoManifest& manifest = loaded->Manifest;
  // An existing target is never merged or replaced, so adding the same name twice fails the second
  // time.
  if (manifest.Target(*name) != nullptr) {
    return cli::withHint(
        cli::newAppError(cli::E_USER_INPUT, "manifest target " + base::Quote(*name) + " already exists"),
        "choose a new target name, or edit .velk.manifest.json intentionally");
  }

  projectcontext::AliasMap aliases = manifestAliasMap(manifest);
  store::ManifestTarget target;
  std::vector<std::string> refs;
  // Pairs each delivery form with the requirement kind it needs: "env" deliveries require a "kv"
  // item and "file" deliveries a "file" item. The mappings are held by pointer to avoid copying
  // them into the tuples.
  for (const auto& [as, mappings, kind] :
       {std::tuple{"env", &envs.Values(), "kv"}, std::tuple{"file", &files.Values(), "file"}}) {
    for (const auto& [dest, ref] : *mappings) {
      // Identifies the mapping by flag and destination, so that an error can point at it without
      // quoting the text typed after the "=".
      const std::string mapping = fmt::format("--{} {}", as, base::Quote(dest));
      if (auto err = ensureManifestRequirementForNamedRef(manifest, aliases, ref, kind, mapping)) {
        return err;
      }
      store::ManifestDelivery delivery;
      delivery.as = as;
      delivery.name = dest;
      delivery.ref = ref;
      target.delivery.push_back(std::move(delivery));
      refs.push_back(ref);
    }
  }
  // Orders deliveries by form and then by name, so `--file CERT=@C --env B=@B --env A=@A` is
  // stored as env A, env B, file CERT. Entries equal in both keep their relative order.
  std::stable_sort(target.delivery.begin(), target.delivery.end(),
                   [](const store::ManifestDelivery& a, const store::ManifestDelivery& b) {
                     return std::tie(a.as, a.name) < std::tie(b.as, b.name);
                   });
  // This only declares the example file in the manifest; its content is not produced here. A blank
  // value counts as not given.
  if (std::string example = base::TrimSpace(*envExample); !example.empty()) {
    target.examples.push_back({"env", example});
  }
  target.name = *name;
  target.description = base::TrimSpace(*description);
  target.root = base::TrimSpace(*targetRoot);
  if (!command.empty()) target.command = command;
  // The target is moved from here, which is why the view below takes its values from the arguments
  // and from `refs`.
  manifest.targets.push_back(std::move(target));
  // The single write of the command. Everything before it can fail without touching the disk.
  if (auto err = writeProjectManifest(*root, manifest, env)) return err;

  projectManifestWriteView view;
  view.Title = "Project target added";
  view.Lead = "Added a value-free VELK manifest target.";
  view.ProjectRoot = *root;
  view.ManifestPath = manifestPathOf(*root);
  view.Created = loaded->Created;
  view.Updated = !loaded->Created;
  view.Target = *name;
  // One reference may feed several deliveries, but the report lists it once.
  view.Refs = sortedUnique(std::move(refs));
  view.Command = !command.empty();
  return outputWriteResult(ctx, out, *json, view);
}

// --- project target review ---------------------------------------------------------------------

base::Error projectTargetReviewCommand(const base::Context& ctx,
                                       const std::vector<std::string>& args, std::ostream& out,
                                       const base::Environment& env) {
  const base::Error usage =
      base::Error::New("usage: velk project target review <name> --project-root <path> [--json]");
  auto name = targetNameArg(args);
  if (!name) return usage;
  base::FlagSet fs("project target review");
  bool* json = fs.Bool("json", false, "print JSON");
  std::string* rootFlag = fs.String("project-root", ".", "project root");
  if (auto err = fs.Parse(std::vector<std::string>(args.begin() + 1, args.end()))) return err;
  if (fs.NArg() > 0) return usage;
  auto root = prepareManifestProjectRoot(*rootFlag, env);
  if (!root) return root.error();
  // The target is expanded before the vault is opened, so a missing manifest or a target that
  // cannot be expanded fails without involving the vault.
  auto expansion = store::ExpandManifestTarget(*root, *name, env);
  if (!expansion) {
    if (base::Is(expansion.error(), base::ErrNotExist)) return manifestNotFoundError();
    return expansion.error();
  }
  auto handle = cli::openVaultHandle(ctx, env);
  if (!handle) return handle.error();
  // The review is recorded through the vault handle. The manifest itself is only read by this
  // command, so the view sets neither "created" nor "updated".
  if (auto err = handle->RecordManifestTargetReview(*root, *expansion)) return err;

  projectManifestWriteView view;
  view.Title = "Project target reviewed";
  view.Lead = "Recorded the value-free target signature for local drift checks.";
  view.ProjectRoot = *root;
  view.ManifestPath = manifestPathOf(*root);
  // The report uses the name, references and command of the expansion, that is, of what was
  // recorded, not the words typed.
  view.Target = expansion->Name;
  // An expansion without a reference list is shown as an empty one, which the JSON form then
  // omits.
  view.Refs = expansion->Refs.value_or(std::vector<std::string>{});
  // An absent command and a present but empty one both count as no command.
  view.Command = expansion->Command.has_value() && !expansion->Command->empty();
  return outputWriteResult(ctx, out, *json, view);
}

}  // namespace velk::app::projectops
