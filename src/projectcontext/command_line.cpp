// How the command line wires the binding decision.
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "gitsafe/gitsafe.hpp"
#include "hooks/hooks.hpp"
#include "paths/paths.hpp"
#include "projectcontext/projectcontext.hpp"

namespace velk::projectcontext {

base::Result<Defaults> loadProjectDefaults(const base::Environment& env) {
  auto config = paths::LoadConfig(env);
  if (!config) return base::Fail(config.error());
  // Filled by position, and the first two values are both booleans: swapping them would still
  // compile but exchange auto-protection with hook installation.
  return Defaults{config->AutoProtectReposEnabled(), config->AutoInstallHooksEnabled(),
                  config->EffectiveCapturePolicy()};
}

bool pathLooksLikeGitRepo(std::string_view root, const base::Environment& env) {
  const std::string trimmed = base::TrimSpace(root);
  // A blank root names no project, so it is refused before ".git" is joined to it.
  if (trimmed.empty()) return false;
  auto dotGit = env.files.Stat(base::JoinPath(trimmed, ".git"));
  // An ordinary clone has a ".git" directory, while a linked worktree or a submodule has a regular
  // file there. A failed Stat counts as no repository.
  if (!dotGit || !(dotGit->isDir || dotGit->isRegular)) return false;
  // The cheap Stat comes first, so git is asked only about likely roots. The caller's context does
  // not reach this call, which runs under the background one.
  return gitsafe::TopLevel(base::Context::Background(), trimmed, env).has_value();
}

ProjectContextDeps commandLineDeps(const base::Environment& env) {
  ProjectContextDeps deps;
  deps.ResolveBindingView = [](store::Handle& handle, const base::Context& ctx,
                               std::string_view root) {
    return handle.ResolveBindingView(ctx, root);
  };
  deps.LoadDefaults = [&env] { return loadProjectDefaults(env); };
  deps.CanonicalProjectRoot = [&env](const base::Context& ctx, std::string_view root) {
    return store::CanonicalProjectRoot(ctx, root, env);
  };
  deps.LooksLikeGitRepo = [&env](std::string_view root) { return pathLooksLikeGitRepo(root, env); };
  deps.InstallHooks = [&env](std::string_view root) { return hooks::Install(root, env); };
  deps.UpsertBinding = [](store::Handle& handle, const base::Context& ctx, std::string_view root,
                          const AliasMap& aliases, std::string_view policy, bool hookInstalled) {
    return handle.UpsertBinding(ctx, root, aliases, policy, hookInstalled);
  };
  // Setting this is what sends `EnsureBinding` down the path that needs no rows.
  deps.ResolveBinding = [](store::Handle& handle, const base::Context& ctx, std::string_view root) {
    return handle.CheckBindingView(ctx, root);
  };
  return deps;
}

base::Error requireProjectBinding(const store::Binding& binding, std::string_view root) {
  // `Ensure` hands back an unbound view without error; this check turns that into a failure for
  // commands that cannot go on without a binding.
  if (!binding.ID.empty()) return {};
  return base::NewError(
      "project {} is not managed yet; run inside a git repo with auto-protect enabled or bind it "
      "explicitly",
      base::Quote(root));
}

}  // namespace velk::projectcontext
