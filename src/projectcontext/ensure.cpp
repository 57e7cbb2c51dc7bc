// The binding decision: bound, may be bound now, or left unbound.
#include <nlohmann/json.hpp>

#include "base/quote.hpp"
#include "base/text.hpp"
#include "projectcontext/projectcontext.hpp"

namespace velk::projectcontext {
namespace {

// `checkOnly`: as `explicitly`, up to the binding itself, which it leaves out.
enum class Request { onFirstUse, explicitly, checkOnly };

EnsureResult viewOf(store::BindingView view, bool boundNow) {
  // Moves from the by-value parameter, so callers that pass `std::move(*view)` must not read their
  // view afterwards.
  return EnsureResult{std::move(view.View), std::move(view.References), boundNow};
}

// How the project's view is asked for: whole, or the binding alone.
enum class Rows { wanted, notWanted };

base::Result<store::BindingView> resolveView(const base::Context& ctx, store::Handle& handle,
                                             std::string_view root, const ProjectContextDeps& deps,
                                             Rows rows) {
  // Without the narrow operation the full one stands in for it, and the aliases and references are
  // then cleared so that the caller gets the same shape either way.
  if (rows == Rows::wanted || !deps.ResolveBinding) {
    auto view = deps.ResolveBindingView(handle, ctx, root);
    if (view && rows == Rows::notWanted) {
      view->View.Aliases.clear();
      view->References.clear();
    }
    return view;
  }
  auto binding = deps.ResolveBinding(handle, ctx, root);
  if (!binding) return base::Fail(binding.error());
  // The references are left empty, matching what the fallback above leaves.
  return store::BindingView{std::move(*binding), {}};
}

// Each step can end the decision, cheapest knowledge first: an existing binding, then the saved
// defaults, then git. The three requests differ only in whether auto-protection counts, whether a
// non-git root is an error, and whether the binding is written.
base::Result<EnsureResult> ensure(const base::Context& ctx, store::Handle& handle,
                                  std::string_view root, const ProjectContextDeps& deps,
                                  Request request, Rows rows = Rows::wanted) {
  auto view = resolveView(ctx, handle, root, deps, rows);
  if (!view) return base::Fail(view.error());
  // A bound project is answered from the vault alone: no configuration, no git.
  if (!view->View.ID.empty()) return viewOf(std::move(*view), false);

  // Loaded for explicit requests and checks as well: binding needs the policy and the hook
  // setting, and a configuration error must show up in the check just as it would in the real
  // call.
  auto defaults = deps.LoadDefaults();
  if (!defaults) return base::Fail(defaults.error());
  // With auto-protection off, a first use stops here with an unbound view, while an explicit
  // request for the same root goes on to the git test.
  if (request == Request::onFirstUse && !defaults->AutoProtectRepos) {
    return viewOf(std::move(*view), false);
  }
  auto canonical = deps.CanonicalProjectRoot(ctx, root);
  if (!canonical) return base::Fail(canonical.error());
  // Tests the canonical root, the one that would be bound, but the error below quotes the root as
  // the user gave it.
  if (!deps.LooksLikeGitRepo(*canonical)) {
    if (request != Request::onFirstUse) {
      return base::Fail(base::NewError("project {} is not a git repo", base::Quote(root)));
    }
    return viewOf(std::move(*view), false);
  }

  if (request == Request::checkOnly) return viewOf(std::move(*view), false);
  // The aliases of an unbound project come from its own manifest alone; binding it must not
  // turn them into exposures the vault never granted, so the new binding starts empty.
  auto bound = Bind(ctx, handle, *canonical, AliasMap{}, defaults->DefaultPolicy,
                    defaults->AutoInstallHooks ? WithHooks::yes : WithHooks::no, deps);
  if (!bound) return base::Fail(bound.error());
  // Asks again by the canonical root, under which the binding was just written. An error from here
  // on does not mean the project is still unbound.
  auto fresh = resolveView(ctx, handle, *canonical, deps, rows);
  if (!fresh) return base::Fail(fresh.error());
  return viewOf(std::move(*fresh), true);
}

}  // namespace

base::Result<EnsureResult> Ensure(const base::Context& ctx, store::Handle& handle,
                                  std::string_view root, const ProjectContextDeps& deps) {
  return ensure(ctx, handle, root, deps, Request::onFirstUse);
}

base::Result<EnsureResult> EnsureBinding(const base::Context& ctx, store::Handle& handle,
                                         std::string_view root, const ProjectContextDeps& deps) {
  return ensure(ctx, handle, root, deps, Request::onFirstUse, Rows::notWanted);
}

base::Result<EnsureResult> EnsureExplicit(const base::Context& ctx, store::Handle& handle,
                                          std::string_view root, const ProjectContextDeps& deps) {
  return ensure(ctx, handle, root, deps, Request::explicitly);
}

base::Error CheckExplicit(const base::Context& ctx, store::Handle& handle, std::string_view root,
                          const ProjectContextDeps& deps) {
  // An already bound project passes without a git test, just as the explicit request would return
  // it at once.
  auto checked = ensure(ctx, handle, root, deps, Request::checkOnly);
  return checked ? base::Error() : checked.error();
}

base::Result<store::Binding> Bind(const base::Context& ctx, store::Handle& handle,
                                  std::string_view root, const AliasMap& aliases,
                                  std::string_view policy, WithHooks hooks,
                                  const ProjectContextDeps& deps) {
  // Only trims. A caller that wants the canonical root bound has to resolve it first, as `ensure`
  // does.
  const std::string trimmed = base::TrimSpace(root);
  if (hooks == WithHooks::yes) {
    if (base::Error err = deps.InstallHooks(trimmed)) return base::Fail(err);
  }
  // The flag is true only once the installer has succeeded, since its failure returns above.
  return deps.UpsertBinding(handle, ctx, trimmed, aliases, policy, hooks == WithHooks::yes);
}

AliasMap CloneAliases(const AliasMap& aliases) { return aliases; }

base::OrderedJson ToJson(const Defaults& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["AutoProtectRepos"] = v.AutoProtectRepos;
  j["AutoInstallHooks"] = v.AutoInstallHooks;
  j["DefaultPolicy"] = v.DefaultPolicy;
  return j;
}

}  // namespace velk::projectcontext
