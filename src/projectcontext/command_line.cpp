// How the command line wires the binding decision.
#include "base/fs.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "gitsafe/gitsafe.hpp"
#include "hooks/hooks.hpp"
#include "paths/paths.hpp"
#include "projectcontext/projectcontext.hpp"

namespace velk::projectcontext {

base::Result<Defaults> loadProjectDefaults() {
  auto config = paths::LoadConfig(base::Env());
  if (!config) return base::Fail(config.error());
  return Defaults{config->AutoProtectReposEnabled(), config->AutoInstallHooksEnabled(),
                  config->EffectiveCapturePolicy()};
}

bool pathLooksLikeGitRepo(std::string_view root) {
  const std::string trimmed = base::TrimSpace(root);
  if (trimmed.empty()) return false;
  auto dotGit = base::Stat(base::JoinPath(trimmed, ".git"));
  if (!dotGit || !(dotGit->isDir || dotGit->isRegular)) return false;
  return gitsafe::TopLevel(base::Context::Background(), trimmed).has_value();
}

ProjectContextDeps commandLineDeps() {
  ProjectContextDeps deps;
  deps.ResolveBindingView = [](store::Handle& handle, const base::Context& ctx,
                               std::string_view root) {
    return handle.ResolveBindingView(ctx, root);
  };
  deps.LoadDefaults = loadProjectDefaults;
  deps.CanonicalProjectRoot = store::CanonicalProjectRoot;
  deps.LooksLikeGitRepo = pathLooksLikeGitRepo;
  deps.InstallHooks = [](std::string_view root) { return hooks::Install(root); };
  deps.UpsertBinding = [](store::Handle& handle, const base::Context& ctx, std::string_view root,
                          const AliasMap& aliases, std::string_view policy, bool hookInstalled) {
    return handle.UpsertBinding(ctx, root, aliases, policy, hookInstalled);
  };
  return deps;
}

base::Error requireProjectBinding(const store::Binding& binding, std::string_view root) {
  if (!binding.ID.empty()) return {};
  return base::NewError(
      "project {} is not managed yet; run inside a git repo with auto-protect enabled or bind it "
      "explicitly",
      base::Quote(root));
}

}  // namespace velk::projectcontext
