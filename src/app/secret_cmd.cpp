/*
 * Joins the secret commands to the vault, terminal and project code they run on. secretCommand
 * takes a set of default hooks, fillSecretPromptDeps supplies the ones still empty, and
 * SecretCommand then does the work through them. The two project functions here are such defaults,
 * so a hook that was set earlier takes their place.
 */
#include "app/secret_cmd.hpp"

#include "app/secretops/prompt.hpp"
#include "app/secretops/secretops.hpp"
#include "app/wiring.hpp"
#include "base/text.hpp"
#include "projectcontext/projectcontext.hpp"

namespace velk::app {

// Kept in a variable so that it can be swapped. secretProjectContext calls it without a check, so
// it must not be left empty.
std::function<bool(std::string_view)> secretLooksLikeGitRepoFunc =
    projectcontext::pathLooksLikeGitRepo;

// A blank root means the working directory. The repo check runs on the canonical path, the same
// one handed back as the root.
base::Result<secretops::ProjectContext> secretProjectContext(const base::Context& ctx,
                                                             std::string_view root) {
  std::string dir = base::TrimSpace(root);
  if (dir.empty()) {
    auto wd = getwdFunc();
    if (!wd) return base::Fail(wd.error());
    dir = *wd;
  }
  auto canonical = storeCanonicalProjectRoot(ctx, dir);
  if (!canonical) return base::Fail(canonical.error());
  return secretops::ProjectContext{*canonical, secretLooksLikeGitRepoFunc(*canonical)};
}

// Repacks the result of EnsureExplicit, moving the binding and references out of it.
base::Result<secretops::EnsuredBinding> ensureProjectBindingExplicit(const base::Context& ctx,
                                                                     store::Handle& handle,
                                                                     std::string_view root) {
  auto ensured =
      projectcontext::EnsureExplicit(ctx, handle, root, projectcontext::commandLineDeps());
  if (!ensured) return base::Fail(ensured.error());
  return secretops::EnsuredBinding{std::move(ensured->Binding), std::move(ensured->References),
                                   ensured->BoundNow};
}

void fillSecretPromptDeps(secretops::Deps& deps) {
  if (!deps.NewSecretPrompt) deps.NewSecretPrompt = secretops::NewTerminalPrompt;
  if (!deps.PromptIsInteractive) deps.PromptIsInteractive = secretops::TerminalPromptIsInteractive;
  if (!deps.ResolveSecretAddCollision) {
    // Looks items up through storeGetItem. prompt.get() only lends the prompt: the caller's
    // PromptPtr has to keep it alive during the call.
    deps.ResolveSecretAddCollision = [](store::Handle& handle, std::string_view name,
                                        base::ByteView value, std::string_view onConflict,
                                        const secretops::PromptPtr& prompt) {
      return secretops::ResolveAddCollision(
          handle, name, value, onConflict, prompt.get(),
          [](store::Handle& h, std::string_view n) { return storeGetItem(h, n); });
    };
  }
  if (!deps.SecretProjectContext) deps.SecretProjectContext = secretProjectContext;
  if (!deps.EnsureProjectBindingExplicit) {
    deps.EnsureProjectBindingExplicit = ensureProjectBindingExplicit;
  }
}

base::Error secretCommand(const base::Context& ctx, const std::vector<std::string>& args,
                          std::istream& in, std::ostream& out, std::ostream& err) {
  secretops::Deps deps = defaultSecretDeps();
  fillSecretPromptDeps(deps);
  return secretops::SecretCommand(ctx, args, in, out, deps, err);
}

}  // namespace velk::app
