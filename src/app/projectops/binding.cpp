// project bind, adopt, status, unbind and hooks, and the shared binding step.
#include <dirent.h>

#include <algorithm>
#include <set>

#include "app/cli/json_output.hpp"
#include "app/cli/output.hpp"
#include "app/cli/render_projects.hpp"
#include "app/cli/terminal_helpers.hpp"
#include "app/cli/usage_line.hpp"
#include "app/cli/vault_access.hpp"
#include "app/projectops/commands.hpp"
#include "app/projectops/projectops.hpp"
#include "app/projectops/render.hpp"
#include "base/flags.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "hooks/hooks.hpp"
#include "store/bindings.hpp"

namespace velk::app::projectops {
namespace {

// One adopted or scanned repository.
struct projectAdoptCandidate {
  std::string ProjectRoot;
  // True when the store already has a binding with a non-blank ID for this root.
  bool AlreadyManaged = false;
  // Set only after a successful bind in this run, so it stays false in a preview and for managed
  // roots.
  bool Adopted = false;
  // Worked out from the defaults and the git check for every candidate, including previewed and
  // managed ones; it is not read from the hooks on disk.
  bool HooksEnabled = false;
  std::string DefaultPolicy;
  // One of "already managed", "would adopt" or "adopted".
  std::string Reason;
};

struct projectAdoptResult {
  // The expanded --under path as the user meant it; the candidates below carry canonical roots
  // instead, so the two may be spelled differently.
  std::string Under;
  bool Preview = false;
  projectcontext::Defaults Defaults;
  std::vector<projectAdoptCandidate> Candidates;
  // Counts the repositories found, not the directories walked.
  long long ScannedRoots = 0;
  // Stays 0 in a preview.
  long long AdoptedCount = 0;
};

// The ordered JSON type keeps insertion order, so the order of these assignments is the field
// order that readers of --json see.
base::OrderedJson adoptJSON(const projectAdoptResult& r) {
  base::OrderedJson candidates = base::OrderedJson::array();
  for (const projectAdoptCandidate& c : r.Candidates) {
    base::OrderedJson e = base::OrderedJson::object();
    e["project_root"] = c.ProjectRoot;
    e["already_managed"] = c.AlreadyManaged;
    e["adopted"] = c.Adopted;
    e["hooks_enabled"] = c.HooksEnabled;
    e["default_policy"] = c.DefaultPolicy;
    e["reason"] = c.Reason;
    candidates.push_back(std::move(e));
  }
  base::OrderedJson j = base::OrderedJson::object();
  j["under"] = r.Under;
  j["preview"] = r.Preview;
  j["defaults"] = projectcontext::ToJson(r.Defaults);
  j["candidates"] = std::move(candidates);
  j["scanned_roots"] = r.ScannedRoots;
  j["adopted_count"] = r.AdoptedCount;
  return j;
}

// The trimmed, home-expanded path of a path flag; expansion errors unchanged.
base::Result<std::string> expandTrimmed(std::string_view value, const base::Environment& env) {
  return cli::expandUserPath(base::TrimSpace(value), env);
}

// Walks `dir` without following symbolic links, collecting the parents of ".git" entries.
base::Error walkForRepos(const base::Context& ctx, const std::string& dir,
                         std::set<std::string>& roots, const base::Environment& env) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::PathError("open", dir, errno);
  // The names are collected and the directory is closed before any recursion, so a deep tree does
  // not hold one open descriptor per level.
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // therefore cleared before the first call and again after each entry, because the loop body may
  // change it.
  errno = 0;
  while (dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved at once, since closedir may overwrite errno.
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return base::PathError("readdirent", dir, readErr);
  // Directory order is arbitrary; sorting makes the walk, and so the first error it meets,
  // repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = base::JoinPath(dir, name);
    // Lstat describes a link itself, so a linked directory does not count as a directory here and
    // is not entered. That also keeps link cycles from making the walk endless.
    auto info = env.files.Lstat(path);
    if (!info) return info.error();
    // The entry's type does not matter: a ".git" file, as git worktrees and submodules have, marks
    // a repository just as a directory does.
    if (name == ".git") {
      // The root is the directory that holds the entry, hence `dir` and not `path`.
      auto root = store::CanonicalProjectRoot(ctx, dir, env);
      if (!root) return root.error();
      roots.insert(*root);
      // Git's own directory is not searched. The siblings still are, so nested repositories are
      // found too: with a/.git and a/b/.git both a and a/b are collected.
      if (info->isDir) continue;
    }
    if (info->isDir) {
      if (auto err = walkForRepos(ctx, path, roots, env)) return err;
    }
  }
  return {};
}

}  // namespace

base::Error aliasFlags::Set(std::string_view text) {
  // Only the first '=' separates, so "db=prod=main" gives the alias "db" for the item "prod=main".
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    return base::Error::New("aliases must be in alias=item form");
  }
  std::string alias = base::TrimSpace(text.substr(0, eq));
  std::string item = base::TrimSpace(text.substr(eq + 1));
  // An empty alias can never be referenced, and an empty item name is missing from every vault,
  // which stops the whole project from resolving until the binding is removed.
  if (alias.empty() || item.empty()) {
    return base::Error::New("aliases must be in alias=item form");
  }
  // The map comes into being with the first valid pair, which keeps "no alias given" distinct from
  // a filled map. A repeated alias replaces the earlier item.
  if (!values_) values_.emplace();
  (*values_)[std::move(alias)] = std::move(item);
  return {};
}

// Gives the collected pairs as a JSON object, so {"db":"prod"} after "db=prod", or an empty string
// when no pair was accepted.
std::string aliasFlags::String() const {
  if (!values_) return "";
  base::Json j = base::Json::object();
  for (const auto& [alias, item] : *values_) j[alias] = item;
  return base::Encode(j);
}

base::Result<store::Binding> bindProject(const base::Context& ctx, store::Handle& handle,
                                         std::string_view root,
                                         const projectcontext::AliasMap* aliases,
                                         std::string_view policy, bool installHooks,
                                         const base::Environment& env) {
  // Stands in for a null `aliases`. Being static and const like the caller's map, it lets the
  // conditional below choose between two references without copying a map.
  static const projectcontext::AliasMap kNone;
  return projectcontext::Bind(
      ctx, handle, root, aliases ? *aliases : kNone, policy,
      installHooks ? projectcontext::WithHooks::yes : projectcontext::WithHooks::no,
      projectcontext::commandLineDeps(env));
}

base::Result<std::vector<std::string>> discoverProjectRoots(const base::Context& ctx,
                                                            std::string_view dir,
                                                            const base::Environment& env) {
  // The walk starts from the canonical directory, so the paths it builds and reports in errors are
  // based on that form.
  auto canonical = store::CanonicalProjectRoot(ctx, dir, env);
  if (!canonical) return base::Fail(canonical.error());
  // A set lists a root once even if several directories resolve to it, and hands the roots back in
  // sorted order.
  std::set<std::string> roots;
  if (auto err = walkForRepos(ctx, *canonical, roots, env)) return base::Fail(err);
  return std::vector<std::string>(roots.begin(), roots.end());
}

base::Error projectBindCommand(const base::Context& ctx, const std::vector<std::string>& args,
                               std::ostream& out, const base::Environment& env) {
  base::FlagSet fs("project bind");
  // The flag calls return pointers to values that Parse fills in, so they are read only after
  // Parse has succeeded.
  bool* json = fs.Bool("json", false, "print JSON");
  std::string* rootFlag = fs.String("project-root", ".", "directory to bind");
  std::string* policy = fs.String("default-policy", "session", "default capture policy");
  bool* withHooks = fs.Bool("hooks", true, "install the git hooks");
  bool* allowNonGit = fs.Bool("allow-non-git", false, "bind a directory outside git");
  aliasFlags aliases;
  fs.Var(&aliases, "alias", "alias=item (repeatable)");
  if (auto err = fs.Parse(args)) return err;
  if (auto err = cli::refuseStrayWords("project bind", fs)) return err;

  auto root = expandTrimmed(*rootFlag, env);
  if (!root) return root.error();
  // Resolved only to report a failure early; the checks and the bind below go on with the expanded
  // path.
  if (auto canonical = store::CanonicalProjectRoot(ctx, *root, env); !canonical) {
    return canonical.error();
  }
  auto info = env.files.Stat(*root);
  if (!info) {
    // A missing directory gets a short message of its own, while other failures, such as denied
    // access, keep their cause wrapped.
    if (base::Is(info.error(), base::ErrNotExist)) {
      return base::NewError("project root {} does not exist", base::Quote(*root));
    }
    return base::Errorf(info.error(), "project root {}: {}", base::Quote(*root), info.error());
  }
  if (!info->isDir) return base::NewError("project root {} is not a directory", base::Quote(*root));
  const bool isGit = projectcontext::pathLooksLikeGitRepo(*root, env);
  // All checks on the directory come before the vault is opened, so a wrong path fails without
  // touching it.
  if (!isGit && !*allowNonGit) {
    return base::NewError(
        "project root {} is not a git repository; pass --allow-non-git to bind anyway",
        base::Quote(*root));
  }
  auto handle = cli::openVaultHandle(ctx, env);
  if (!handle) return handle.error();
  // Hooks need a git repository. With --allow-non-git on a plain directory, --hooks is still true
  // by default, but isGit is false and no hooks are requested.
  auto binding =
      bindProject(ctx, *handle, *root, aliases.Values(), *policy, *withHooks && isGit, env);
  if (!binding) return binding.error();
  // The human renderer is a callback that captures by reference; it uses the same binding as the
  // JSON form, so both report the same state.
  return cli::renderJSONOrHuman(ctx, out, *json, store::ToJson(*binding), [&](std::ostream& w) {
    return cli::renderProjectBinding(w, "Project bound", "Bound the repository to VELK.", *binding);
  });
}

base::Error projectAdoptCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                std::ostream& out, const base::Environment& env) {
  base::FlagSet fs("project adopt");
  bool* json = fs.Bool("json", false, "print JSON");
  std::string* underFlag = fs.String("under", ".", "directory tree to scan");
  bool* preview = fs.Bool("preview", false, "report without binding");
  if (auto err = fs.Parse(args)) return err;
  if (auto err = cli::refuseStrayWords("project adopt", fs)) return err;

  auto under = expandTrimmed(*underFlag, env);
  // The flag name is put in front because the expansion error alone would not say which argument
  // was at fault.
  if (!under) return base::Errorf(under.error(), "--under: {}", under.error());
  auto handle = cli::openVaultHandle(ctx, env);
  if (!handle) return handle.error();
  // Loaded once before the scan, so every root in this run is judged and bound with the same
  // policy and hook setting.
  auto defaults = projectcontext::loadProjectDefaults(env);
  if (!defaults) return defaults.error();
  auto roots = discoverProjectRoots(ctx, *under, env);
  if (!roots) return roots.error();

  projectAdoptResult result;
  result.Under = *under;
  result.Preview = *preview;
  result.Defaults = *defaults;
  result.ScannedRoots = static_cast<long long>(roots->size());
  for (const std::string& root : *roots) {
    // Looked up for each root in previews as well, so that a preview can tell managed repositories
    // from new ones.
    auto view = handle->ResolveBindingView(ctx, root);
    if (!view) return view.error();
    projectAdoptCandidate c;
    c.ProjectRoot = root;
    // A view without an ID means that no binding exists for the root.
    c.AlreadyManaged = !base::TrimSpace(view->View.ID).empty();
    c.HooksEnabled = defaults->AutoInstallHooks && projectcontext::pathLooksLikeGitRepo(root, env);
    c.DefaultPolicy = defaults->DefaultPolicy;
    // The managed check comes before the preview check, so a managed root is never bound again and
    // reads "already managed" in both modes. With three roots, one of them managed, a preview
    // reports 3 scanned and 0 adopted; a real run reports 3 and 2.
    if (c.AlreadyManaged) {
      c.Reason = "already managed";
    } else if (*preview) {
      c.Reason = "would adopt";
    } else {
      // The null alias map means that adopted projects start without aliases; the policy and hooks
      // come from the defaults, not from flags.
      auto bound =
          bindProject(ctx, *handle, root, nullptr, defaults->DefaultPolicy, c.HooksEnabled, env);
      if (!bound) return bound.error();
      c.Adopted = true;
      c.Reason = "adopted";
      ++result.AdoptedCount;
    }
    result.Candidates.push_back(std::move(c));
  }
  return cli::renderJSONOrHuman(ctx, out, *json, adoptJSON(result), [&](std::ostream& w) {
    return cli::renderProjectAdoptResult(w, result);
  });
}

base::Error projectStatusCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                 std::ostream& out, const base::Environment& env) {
  base::FlagSet fs("project status");
  bool* json = fs.Bool("json", false, "print JSON");
  std::string* rootFlag = fs.String("project-root", ".", "project to show");
  if (auto err = fs.Parse(args)) return err;
  if (auto err = cli::refuseStrayWords("project status", fs)) return err;
  auto root = expandProjectRootFlag(*rootFlag, env);
  if (!root) return root.error();
  auto handle = cli::openVaultHandle(ctx, env);
  if (!handle) return handle.error();
  // One call supplies both the binding and the references, so the two halves of the report come
  // from the same result.
  auto ensured = projectcontext::Ensure(ctx, *handle, *root, projectcontext::commandLineDeps(env));
  if (!ensured) return ensured.error();
  base::OrderedJson visible = base::OrderedJson::array();
  for (const store::VisibleReference& r : ensured->References) visible.push_back(store::ToJson(r));
  base::OrderedJson payload = base::OrderedJson::object();
  payload["binding"] = store::ToJson(ensured->Binding);
  payload["visible"] = std::move(visible);
  return cli::renderJSONOrHuman(ctx, out, *json, payload, [&](std::ostream& w) {
    return cli::renderProjectStatus(w, ensured->References, ensured->Binding);
  });
}

base::Error projectUnbindCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                 std::ostream& out, const base::Environment& env) {
  base::FlagSet fs("project unbind");
  bool* json = fs.Bool("json", false, "print JSON");
  std::string* rootFlag = fs.String("project-root", ".", "project to unbind");
  if (auto err = fs.Parse(args)) return err;
  if (auto err = cli::refuseStrayWords("project unbind", fs)) return err;
  auto root = expandProjectRootFlag(*rootFlag, env);
  if (!root) return root.error();
  auto handle = cli::openVaultHandle(ctx, env);
  if (!handle) return handle.error();
  // Comes before the path is resolved for display, so nothing that only serves the report can stop
  // the removal.
  if (auto err = handle->DeleteBinding(ctx, *root)) return err;
  auto canonical = store::CanonicalProjectRoot(ctx, *root, env);
  // The binding is already gone here. If the path cannot be resolved, the expanded one is shown
  // instead of turning a finished unbind into an error.
  const std::string reported = canonical ? *canonical : *root;
  base::OrderedJson payload = base::OrderedJson::object();
  payload["outcome"] = "unbound";
  payload["project_root"] = reported;
  return cli::renderJSONOrHuman(ctx, out, *json, payload, [&](std::ostream& w) {
    return cli::renderSimpleAction(
        ctx, w, "Project unbound", "Removed the VELK binding for the repository.",
        {{"Project root", cli::cliDisplayPath(w, reported)}, {"Outcome", "unbound"}});
  });
}

base::Error projectHooksCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                std::ostream& out, const base::Environment& env) {
  base::FlagSet fs("project hooks");
  std::string* rootFlag = fs.String("project-root", ".", "repository to inspect");
  bool* install = fs.Bool("install", false, "install or update the hooks first");
  bool* json = fs.Bool("json", false, "print JSON");
  if (auto err = fs.Parse(args)) return err;
  // Leftover words get the usage line here rather than the shared stray-word refusal used by the
  // other commands.
  if (fs.NArg() > 0) {
    return base::Error::New(
        "usage: velk project hooks [--install] [--project-root <path>] [--json]");
  }
  auto root = cli::expandUserPath(*rootFlag, env);
  if (!root) return root.error();
  // Installing comes before inspecting, so the report shows the hooks as they are after the
  // install. A failed install ends the command without a report.
  if (*install) {
    if (auto err = hooks::Install(*root, env)) return err;
  }
  // Inspect returns plain diagnostics rather than a Result, so there is no error to pass on. No
  // vault is opened: the command works from the repository path and the environment.
  hooks::Diagnostics diag = hooks::Inspect(*root, env);
  return cli::renderJSONOrHuman(ctx, out, *json, hooks::ToJson(diag),
                                [&](std::ostream& w) { return renderProjectHooks(w, diag); });
}

}  // namespace velk::app::projectops
