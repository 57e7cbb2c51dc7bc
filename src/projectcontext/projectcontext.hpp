// Binding a project to the vault the first time a command needs it, or explicitly.
//
// A project is bound when the vault holds a binding (an id) for its canonical root. `Ensure`
// binds a git working tree on the fly when the saved defaults allow it (auto-protection);
// `EnsureExplicit` is the user's own request and binds regardless, failing outside git. Binding
// installs the git hooks first (when the defaults say so) and only then writes the binding, so a
// project is never bound with hooks that failed to install.
//
// The decision reaches the vault, the configuration, git and the hook installer only through the
// six operations of `ProjectContextDeps`, so the command line and the agent tool server wire
// their own; `commandLineDeps` is the command line's. Everything runs on the calling thread; the
// vault handle is used by that thread alone.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "store/store.hpp"

namespace velk::projectcontext {

// The project defaults of the saved command-line configuration.
struct Defaults {
  bool AutoProtectRepos = false;      // bind a git project on first use
  bool AutoInstallHooks = false;      // install the git hooks when binding
  store::SecretPolicy DefaultPolicy;  // "auto", "access" or "session"

  friend bool operator==(const Defaults&, const Defaults&) = default;
};
// Written with the field names as keys, in the order above.
base::OrderedJson ToJson(const Defaults& v);

using AliasMap = std::map<std::string, std::string>;

// The six operations the binding decision uses, called in this order and at most once per call
// (`ResolveBindingView` twice when a project is bound now), and `ResolveBinding`, which takes
// the place of `ResolveBindingView` for `EnsureBinding`.
struct ProjectContextDeps {
  // The binding of a root and its value-free references; an unbound root has an empty id and
  // the aliases its manifest declares.
  std::function<base::Result<store::BindingView>(store::Handle&, const base::Context&,
                                                 std::string_view root)>
      ResolveBindingView;
  std::function<base::Result<Defaults>()> LoadDefaults;
  std::function<base::Result<std::string>(const base::Context&, std::string_view root)>
      CanonicalProjectRoot;
  std::function<bool(std::string_view root)> LooksLikeGitRepo;
  std::function<base::Error(std::string_view root)> InstallHooks;
  std::function<base::Result<store::Binding>(store::Handle&, const base::Context&,
                                             std::string_view root, const AliasMap& aliases,
                                             std::string_view policy, bool hookInstalled)>
      UpsertBinding;
  // For `EnsureBinding` only: what `ResolveBindingView` decides, without its aliases and rows
  // (same checks, same errors). Left empty, `EnsureBinding` asks `ResolveBindingView`; a
  // caller that replaces `ResolveBindingView` replaces or empties this one too.
  std::function<base::Result<store::Binding>(store::Handle&, const base::Context&,
                                             std::string_view root)>
      ResolveBinding;
};

// A project's view after `Ensure`: bound exactly when `Binding.ID` is not empty.
struct EnsureResult {
  store::Binding Binding;
  std::vector<store::VisibleReference> References;
  bool BoundNow = false;  // this call created the binding
};

// The view of `root` as given when it is bound; otherwise, when auto-protection is on and the
// canonical root is a git repository, binds the canonical root (with the manifest's aliases,
// the default policy and hooks as the defaults say) and returns its fresh view with `BoundNow`.
// With auto-protection off, or outside git, the unbound view comes back without error. Errors of
// the operations are returned unchanged.
base::Result<EnsureResult> Ensure(const base::Context& ctx, store::Handle& handle,
                                  std::string_view root, const ProjectContextDeps& deps);
// `Ensure` for a caller that needs the binding alone (a run): the same decision, calls and
// errors, but the binding comes back without aliases and with no rows, through
// `ResolveBinding` when it is set.
base::Result<EnsureResult> EnsureBinding(const base::Context& ctx, store::Handle& handle,
                                         std::string_view root, const ProjectContextDeps& deps);
// `Ensure` for an explicit user action: auto-protection is not consulted, and a root that is not
// a git repository fails with "project %q is not a git repo" (the root as given).
base::Result<EnsureResult> EnsureExplicit(const base::Context& ctx, store::Handle& handle,
                                          std::string_view root, const ProjectContextDeps& deps);
// What `EnsureExplicit` would fail on before it binds (the same checks in the same order, the
// same errors), with nothing written: a command that must not bind a project it will refuse
// checks this first.
base::Error CheckExplicit(const base::Context& ctx, store::Handle& handle, std::string_view root,
                          const ProjectContextDeps& deps);

enum class WithHooks { no, yes };

// Binds the trimmed `root`: installs the hooks first when asked (their failure leaves the vault
// untouched), then upserts the binding with `aliases`, `policy` and the hook flag.
base::Result<store::Binding> Bind(const base::Context& ctx, store::Handle& handle,
                                  std::string_view root, const AliasMap& aliases,
                                  std::string_view policy, WithHooks hooks,
                                  const ProjectContextDeps& deps);

// A copy of the pairs (empty for an empty map).
AliasMap CloneAliases(const AliasMap& aliases);

// --- The command line's wiring ------------------------------------------------------------------

// The defaults from velk-cli.json (a missing file is an empty configuration): auto-protection
// and hook installation default to true, the policy to "session" unless the saved one, trimmed,
// is exactly "auto", "access" or "session". Errors of reading the file are returned unchanged.
base::Result<Defaults> loadProjectDefaults(const base::Environment& env);
// True when the trimmed `root` holds a ".git" directory or file (links followed) and git can
// tell the top level of its working tree.
bool pathLooksLikeGitRepo(std::string_view root, const base::Environment& env);
// The operations over the vault handle (`ResolveBinding` too), `loadProjectDefaults`, the store's
// canonical project root, `pathLooksLikeGitRepo` and `hooks::Install`, the last three with `env`
// (which must outlive the record).
ProjectContextDeps commandLineDeps(const base::Environment& env);
// Fails with "project %q is not managed yet; run inside a git repo with auto-protect enabled or
// bind it explicitly" when `binding` has no id.
base::Error requireProjectBinding(const store::Binding& binding, std::string_view root);

}  // namespace velk::projectcontext
