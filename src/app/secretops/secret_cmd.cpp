/*
 * Supplies the working steps behind the secret commands: project lookup, explicit binding,
 * collision handling and the session lookups of the plaintext gate. One function fills the gaps in
 * a caller's record, another builds the gate's record whole; the closures in both that need the
 * environment hold it by reference. Each session lookup dials the daemon, asks one question and
 * closes the connection before looking at the reply.
 */
#include "app/secretops/secret_cmd.hpp"

#include <unistd.h>

#include "app/cli/vault_access.hpp"
#include "app/secretops/prompt.hpp"
#include "app/secretops/secretops.hpp"
#include "auditlog/auditlog.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "daemonclient/client.hpp"
#include "daemonclient/lineage_calls.hpp"
#include "daemonclient/manager.hpp"
#include "projectcontext/projectcontext.hpp"

namespace velk::app::secretops {

base::Result<secretops::ProjectContext> secretProjectContext(const base::Context& ctx,
                                                             std::string_view root,
                                                             const base::Environment& env) {
  std::string dir = base::TrimSpace(root);
  if (dir.empty()) {
    // A blank root would otherwise reach the canonical lookup as an empty path, so the working
    // directory takes its place first.
    auto wd = env.files.Abs(".");
    if (!wd) return base::Fail(wd.error());
    dir = *wd;
  }
  auto canonical = store::CanonicalProjectRoot(ctx, dir, env);
  if (!canonical) return base::Fail(canonical.error());
  return secretops::ProjectContext{*canonical,
                                   projectcontext::pathLooksLikeGitRepo(*canonical, env)};
}

base::Result<secretops::EnsuredBinding> ensureProjectBindingExplicit(const base::Context& ctx,
                                                                     store::Handle& handle,
                                                                     std::string_view root) {
  // The environment comes from the handle's store because this signature has no parameter for it,
  // which lets the function go straight into the dependency record.
  auto ensured = projectcontext::EnsureExplicit(
      ctx, handle, root, projectcontext::commandLineDeps(handle.store().env()));
  if (!ensured) return base::Fail(ensured.error());
  return secretops::EnsuredBinding{std::move(ensured->Binding), std::move(ensured->References),
                                   ensured->BoundNow};
}

// A field that is already set is kept, so a caller can install its own step before this runs, and
// a second call changes nothing.
void fillSecretPromptDeps(secretops::Deps& deps, const base::Environment& env) {
  if (!deps.PromptIsInteractive) deps.PromptIsInteractive = secretops::TerminalPromptIsInteractive;
  if (!deps.ResolveSecretAddCollision) {
    deps.ResolveSecretAddCollision = [](store::Handle& handle, std::string_view name,
                                        base::ByteView value, std::string_view onConflict,
                                        const secretops::PromptPtr& prompt) {
      // The resolver gets a plain pointer to the prompt; ownership stays with the caller's
      // `prompt`.
      return secretops::ResolveAddCollision(
          handle, name, value, onConflict, prompt.get(),
          [](store::Handle& h, std::string_view n) { return h.GetItem(n); });
    };
  }
  if (!deps.SecretProjectContext) {
    deps.SecretProjectContext = [&env](const base::Context& ctx, std::string_view root) {
      return secretProjectContext(ctx, root, env);
    };
  }
  if (!deps.EnsureProjectBindingExplicit) {
    deps.EnsureProjectBindingExplicit = ensureProjectBindingExplicit;
  }
}

namespace {

// Keeps "could not ask" apart from "asked and found nothing": both carry no session, but only this
// one sets Unreachable.
secretops::secretSessionLookup unreachableDaemon() {
  secretops::secretSessionLookup none;
  none.Unreachable = true;
  return none;
}

// The session the daemon registered for this process; a daemon that cannot be dialled finds
// nothing and says so.
base::Result<secretops::secretSessionLookup> secretSessionFromProcessTree(
    const base::Context& ctx, const base::Environment& env) {
  auto manager = daemonclient::NewManager(env);
  if (!manager) return base::Fail(manager.error());
  auto client = daemonclient::Client::Dial(ctx, (*manager)->SocketPath());
  // Only a failed dial is turned into a result. Failing to create the manager, or a failed call
  // once connected, is returned as an error.
  if (!client) return unreachableDaemon();
  auto reply = daemonclient::CallResolveProcess(**client, ctx, static_cast<std::int64_t>(::getpid()));
  (void)(*client)->Close();  // fails only when already closed
  if (!reply) return base::Fail(reply.error());
  // The daemon answered but knows no session for this process, so the lookup stays empty without
  // the Unreachable mark.
  if (!reply->Found) return secretops::secretSessionLookup{};
  return secretops::secretSessionLookup{true, reply->SessionToken, reply->Session.AgentSafe,
                                        reply->Session.ProjectRoot, reply->Session.ConsumerName};
}

// The session named by VELK_SESSION_TOKEN; with a token set, a daemon that cannot be dialled
// finds nothing and says so (the gate then treats the token as protection), and every other
// daemon failure is an error.
base::Result<secretops::secretSessionLookup> secretSessionFromEnv(const base::Context& ctx,
                                                                  const base::Environment& env) {
  // The trimmed view points into a temporary that lives until this statement ends. Keeping the
  // view in a variable of its own and building the token later would read freed memory.
  base::SecretString token(
      base::TrimSpaceView(cli::secretVariable(env, "VELK_SESSION_TOKEN").view()));
  // Without a token the daemon is not contacted at all, and a blank variable counts as unset.
  if (token.empty()) return secretops::secretSessionLookup{};
  auto manager = daemonclient::NewManager(env);
  if (!manager) return base::Fail(manager.error());
  auto client = daemonclient::Client::Dial(ctx, (*manager)->SocketPath());
  if (!client) return unreachableDaemon();
  auto reply = (*client)->ResolveSession(ctx, token.view());
  (void)(*client)->Close();  // fails only when already closed
  if (!reply) return base::Fail(reply.error());
  // There is no found flag to check here: a reply without an error is the session. The token
  // handed on is the one from the variable, not one from the reply.
  return secretops::secretSessionLookup{true, token, reply->Session.AgentSafe,
                                        reply->Session.ProjectRoot, reply->Session.ConsumerName};
}

}  // namespace

// The closures are matched to the record's fields by position, so their order must follow its
// declaration: process session, token session, project context, actor label, audit append. The
// last one forwards whatever arguments the gate passes and adds the environment at the end.
secretops::PlaintextGateDeps defaultPlaintextGateDeps(const base::Environment& env) {
  return {[&env](const base::Context& ctx) { return secretSessionFromProcessTree(ctx, env); },
          [&env](const base::Context& ctx) { return secretSessionFromEnv(ctx, env); },
          [&env](const base::Context& ctx, std::string_view root) {
            return secretProjectContext(ctx, root, env);
          },
          [&env] { return auditlog::ActorLabel(env); },
          [&env](const auto&... a) { auditlog::AppendCLI(a..., env); }};
}

}  // namespace velk::app::secretops
