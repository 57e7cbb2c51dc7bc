/*
 * Builds the dependency records of the command families: each fill returns a record whose
 * callbacks are free functions or lambdas that add what the family does not pass itself, mostly
 * the environment. The lambdas hold `env` by reference, so the Environment must outlive the
 * records built from it. Starters come in two ways: one given by the caller is captured and handed
 * out again, while without one the default maker runs at each request. Opening the vault,
 * connecting and building a daemon manager wait until a callback is called; the fill itself does
 * none of them.
 */
#include "app/wiring.hpp"

#include <streambuf>

#include "agentconfig/atomic_write.hpp"
#include "agentconfig/table.hpp"
#include "app/agent_wiring.hpp"
#include "app/agentops/render.hpp"
#include "app/app_consumers.hpp"
#include "app/appops/appops.hpp"
#include "app/appops/launcher.hpp"
#include "app/appops/render.hpp"
#include "app/cli/command_helpers.hpp"
#include "app/cli/deprecation_notice.hpp"
#include "app/cli/errors.hpp"
#include "app/cli/global_flags.hpp"
#include "app/cli/json_output.hpp"
#include "app/cli/output.hpp"
#include "app/cli/passphrase.hpp"
#include "app/cli/render_projects.hpp"
#include "app/cli/terminal_helpers.hpp"
#include "app/cli/vault_access.hpp"
#include "app/execops/exec.hpp"
#include "app/execops/render.hpp"
#include "app/help.hpp"
#include "app/runtimeops/backup_cmd.hpp"
#include "app/runtimeops/render.hpp"
#include "app/runtimeops/runtimeops.hpp"
#include "app/secretops/plaintext_gate.hpp"
#include "app/secretops/render.hpp"
#include "app/secretops/secret_cmd.hpp"
#include "app/session_consumers.hpp"
#include "app/sessionops/render.hpp"
#include "app/ttyutil/ttyutil.hpp"
#include "app/ui/render.hpp"
#include "app/vaultops/vault_command.hpp"
#include "auditlog/auditlog.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "daemonclient/client.hpp"
#include "daemonclient/lineage_calls.hpp"
#include "daemonclient/manager.hpp"
#include "daemonclient/status.hpp"
#include "mcp/server.hpp"
#include "paths/paths.hpp"
#include "profiles/profiles.hpp"
#include "projectcontext/projectcontext.hpp"
#include "store/bindings.hpp"

namespace velk::app {
namespace {

// The vault family's starter only connects.
class vaultStarter final : public vaultops::Starter {
 public:
  // `inner_` is used without a null test; vaultStarterOf, the one place that creates this class,
  // turns a null starter away first.
  explicit vaultStarter(cli::starterPtr inner) : inner_(std::move(inner)) {}
  base::Result<std::shared_ptr<daemonclient::Client>> Connect(const base::Context& ctx) override {
    return inner_->Connect(ctx);
  }

 private:
  cli::starterPtr inner_;
};

// Forwarding: the default starter (`newDefault` in `env` at call time) as a family's starter.
template <class FamilyStarterPtr>
std::function<base::Result<FamilyStarterPtr>()> forwardingNewStarter(
    FamilyStarterPtr (*convert)(const cli::starterPtr&), cli::newStarterFunc newDefault,
    const base::Environment& env) {
  // `newDefault` is moved into the function, but `env` is held by reference and must live as long
  // as the function does. Each call runs `newDefault` again, and a failure there goes to the
  // caller before `convert` is reached.
  return [convert, newDefault = std::move(newDefault), &env]() -> base::Result<FamilyStarterPtr> {
    auto st = newDefault(env);
    if (!st) return base::Fail(st.error());
    return convert(*st);
  };
}

// The default starter in `env`, unchanged, as a family's starter.
cli::starterPtr sameStarter(const cli::starterPtr& st) { return st; }

// A function that always gives `st`.
template <class FamilyStarterPtr>
std::function<base::Result<FamilyStarterPtr>()> givingStarter(FamilyStarterPtr st) {
  // Each call returns a copy of the captured pointer, so all callers share one starter and the
  // function keeps it alive.
  return [st = std::move(st)]() -> base::Result<FamilyStarterPtr> { return st; };
}

// Pins the payload to ordered JSON, so that one function fits the RenderJSONOrHuman slot of the
// agent, app and vault records.
base::Error renderOrderedJSONOrHuman(const base::Context& ctx, std::ostream& out, bool jsonFlag,
                                     const base::OrderedJson& payload,
                                     const cli::humanRenderer& human) {
  return cli::renderJSONOrHuman(ctx, out, jsonFlag, payload, human);
}

base::Error writeOrderedJSONResponse(std::ostream& out, const base::OrderedJson& value) {
  return cli::writeJSONResponse(out, value);
}

// A client of a daemon that already answers through `st`, or none; never starts one.
runtimeops::RuntimeClientPtr connectIfRunning(const base::Context& ctx,
                                              const runtimeops::StarterPtr& st) {
  // Both a missing starter and a failed connect give null, and the connect error is dropped, so a
  // caller must test the result and cannot learn the cause from it.
  if (!st) return nullptr;
  auto client = st->Connect(ctx);
  if (!client) return nullptr;
  return runtimeops::WrapClient(std::move(*client));
}

// The secret family's project context as another family's record.
template <class FamilyContext>
base::Result<FamilyContext> projectContextFor(const base::Context& ctx, std::string_view root,
                                              const base::Environment& env) {
  auto found = secretops::secretProjectContext(ctx, root, env);
  if (!found) return base::Fail(found.error());
  // The fields are matched by position, so a family's context record must take the root first and
  // the git flag second.
  return FamilyContext{found->Root, found->LooksLikeGitRepo};
}

bool globalYes(const base::Context& ctx) { return cli::globalFlagsFromContext(ctx).yes; }

base::Error printHelp(std::ostream& out, const std::vector<std::string>& words) {
  return printHelpWords(out, words);
}

}  // namespace

// --- starters ----------------------------------------------------------------------------------

vaultops::StarterPtr vaultStarterOf(const cli::starterPtr& st) {
  // Null stays null rather than becoming a wrapper around nothing, so a caller's null test, such
  // as the one in stopDaemonAfterRekey, still works.
  if (!st) return nullptr;
  return std::make_shared<vaultStarter>(st);
}

// --- fills -------------------------------------------------------------------------------------

agentops::Deps defaultAgentDeps(const base::Environment& env,
                                const cli::newStarterFunc& newDefault) {
  agentops::Deps d;
  d.StoreGetAgent = [](store::Handle& h, std::string_view name) {
    return h.GetAgentConsumer(name);
  };
  d.AgentStatus = [&env](const base::Context& ctx, std::string_view agentID) {
    return agentStatus(ctx, agentID, env);
  };
  d.AgentBuildExecutionEnv = [](const base::Context& ctx, store::Handle& handle,
                                const store::AgentConsumer& consumer,
                                const agentops::StarterPtr& starter, std::string_view hostLabel) {
    // The order changes here: the callback takes the consumer before the starter and host label,
    // the builder takes it last.
    return buildAgentExecutionEnv(ctx, handle, starter, hostLabel, consumer);
  };
  d.AgentRegisterProcess = registerProtectedProcess;
  d.AgentServeMCP = [&env](const base::Context& ctx, std::istream& in, std::ostream& out) {
    return mcp::Serve(ctx, in, out, env);
  };
  d.AgentLoadSupportStatuses = [&env] { return profiles::LoadSupportStatuses(env); };
  d.AgentConfigPaths = [&env] { return agentconfig::supportedAgentConfigPaths(env); };
  d.AgentNewStarter = forwardingNewStarter(sameStarter, newDefault, env);
  d.OpenVault = [&env](const base::Context& ctx) { return cli::openVaultHandle(ctx, env); };
  d.RenderJSONOrHuman = renderOrderedJSONOrHuman;
  d.RenderSimpleAction = cli::renderSimpleActionPairs;
  d.PrintHelpTopic = printHelp;
  return d;
}

bootstrapops::bootstrapDeps defaultBootstrapDeps(const base::Environment& env) {
  bootstrapops::bootstrapDeps d;
  d.Verify = [&env](bool enabled, const profiles::Profile& profile) {
    return bootstrapops::bootstrapVerification(enabled, profile, env);
  };
  // Takes whatever arguments the slot passes and adds `env` as the last one; a slot with two
  // arguments thus makes a call with three.
  d.CanonicalRoot = [&env](const auto&... a) { return store::CanonicalProjectRoot(a..., env); };
  d.ResolveBindingView = [](store::Handle& h, const base::Context& ctx, std::string_view root) {
    return h.ResolveBindingView(ctx, root);
  };
  return d;
}

appops::Deps defaultAppDeps(const base::Environment& env, const cli::starterPtr& st) {
  appops::Deps d;
  d.OpenVault = [&env](const base::Context& ctx) { return cli::openVaultHandle(ctx, env); };
  d.AppendAudit = [&env](const auto&... a) { return auditlog::Append(a..., env); };
  d.RenderJSONOrHuman = renderOrderedJSONOrHuman;
  d.PrintHelpTopic = printHelp;
  d.ResolveProjectRoot = [&env](const base::Context& ctx, std::string_view root) {
    return projectContextFor<appops::ProjectContext>(ctx, root, env);
  };
  d.ConnectConsumer = [](const base::Context& ctx, store::Handle& h,
                         const appops::AppConnectConfig& config, std::istream& in,
                         std::ostream& out,
                         std::ostream& err) -> base::Result<appops::ConsumerOutcome> {
    auto connected =
        appops::connectAppConsumerWithHandle(ctx, h, config, &in, out, err, globalYes(ctx));
    // An item the app's project cannot use is refused as `velk run` refuses it.
    if (!connected && base::As<store::ReferenceNotExposedError>(connected.error())) {
      // Only this error type is rewritten; other failures leave through the return below
      // unchanged.
      return base::Fail(execops::wrapAuthorizeReferenceError(connected.error()));
    }
    return connected;
  };
  // `st` is captured by copy, which keeps the starter alive with the record, while the exec
  // dependencies are built again at each run. A null `st` is passed on untested.
  d.AppExecuteConsumer = [&env, st](const base::Context& ctx, store::Handle& h,
                                    const store::AppConsumer& app,
                                    const std::vector<std::string>& args, std::ostream& out,
                                    std::ostream& err, std::string_view mode) {
    return executeAppConsumer(ctx, h, app, args, out, err, st, mode, execops::defaultExecDeps(env));
  };
  d.RefuseProtectedContext = [&env](const base::Context& ctx, store::Handle& h) {
    return refuseProtectedAppCommand(ctx, h, secretops::defaultPlaintextGateDeps(env));
  };
  return d;
}

runtimeops::Deps defaultRuntimeDeps(const base::Environment& env,
                                    const cli::newStarterFunc& newDefault) {
  runtimeops::Deps d;
  d.OpenVault = [&env](const base::Context& ctx) { return cli::openVaultHandle(ctx, env); };
  d.NewVaultStore = [&env] { return store::Store::New(env); };
  d.NewStarter = forwardingNewStarter(sameStarter, newDefault, env);
  d.WriteJSONResponse = writeOrderedJSONResponse;
  d.ConnectIfRunning = connectIfRunning;
  d.ReadPassphrase = [](bool fromStdin, int fd, std::string_view envValue,
                        std::string_view envName) {
    return cli::readPassphrase(fromStdin, fd, envValue, envName);
  };
  d.PrintHelpTopic = printHelp;
  d.ErrArgvPassphrase = ErrArgvPassphrase;
  d.ErrArgvMasterPassword = ErrArgvMasterPassword;
  // The family supplies only the text; the E_INTERNAL code is added here.
  d.NewInternalError = [](std::string message) {
    return cli::newAppError(cli::E_INTERNAL, std::move(message));
  };
  // The function itself is stored, so no keyring is created during the fill.
  d.HTTPKeyring = store::NewDefaultKeyring;
  return d;
}

runtimeops::Deps runtimeDepsWithStarter(const base::Environment& env, const cli::starterPtr& st,
                                        const cli::newStarterFunc& newDefault) {
  // Starts from the default record and replaces just the two entries that deal with starters; a
  // null `st` leaves the defaults in place.
  runtimeops::Deps d = defaultRuntimeDeps(env, newDefault);
  if (!st) return d;
  d.NewStarter = givingStarter(st);
  // The starter argument is ignored: this entry and NewStarter both go through the captured `st`,
  // so one command does not mix two starters.
  d.ConnectIfRunning = [st](const base::Context& ctx, const runtimeops::StarterPtr&) {
    return connectIfRunning(ctx, st);
  };
  return d;
}

projectops::projectDeps defaultProjectDeps() {
  projectops::projectDeps d;
  d.PrintHelpTopic = printHelp;
  return d;
}

secretops::Deps defaultSecretDeps(const base::Environment& env) {
  secretops::Deps d;
  d.PrintHelpTopic = printHelp;
  d.OpenVault = [&env](const base::Context& ctx) { return cli::openVaultHandle(ctx, env); };
  d.RevealIsTTY = ui::IsInteractiveWriter;
  d.SecretProjectContext = [&env](const base::Context& ctx, std::string_view root) {
    return secretops::secretProjectContext(ctx, root, env);
  };
  d.EnsureProjectBindingExplicit = secretops::ensureProjectBindingExplicit;
  d.GlobalFlagsYes = globalYes;
  d.ActorLabel = [&env](const auto&... a) { return auditlog::ActorLabel(a..., env); };
  d.AppendAuditCLI = [&env](const auto&... a) { return auditlog::AppendCLI(a..., env); };
  // Built once during the fill and copied into the two lambdas below, so both checks work from the
  // same gate record; the session and app fills build theirs at each call.
  const secretops::PlaintextGateDeps gate = secretops::defaultPlaintextGateDeps(env);
  // No confirmation is offered: the gate only asks inside a protected process, whose terminal
  // the agent itself may drive, and an approval must never come from the agent it would serve.
  // The operator grants from outside with `velk session grant-plaintext`.
  d.EnforceSecretPlaintextPolicyInteractive =
      [gate](const base::Context& ctx, store::Handle& h, std::string_view item,
             const store::PlaintextAction& action, std::istream& in, std::ostream& out) {
        return secretops::enforceSecretPlaintextPolicyInteractive(ctx, h, item, action, in, out,
                                                                  nullptr, gate);
      };
  d.EnforceClassificationChange = [gate](const base::Context& ctx, store::Handle& h,
                                         std::string_view item) {
    return secretops::enforceClassificationChange(ctx, h, item, gate);
  };
  d.ClipboardCopy = [&env](base::ByteView value) {
    return secretops::copySecretToClipboard(value, env);
  };
  return d;
}

sessionops::Deps defaultSessionDeps(const base::Environment& env,
                                    const cli::newStarterFunc& newDefault) {
  sessionops::Deps d;
  d.OpenVault = [&env](const base::Context& ctx) { return cli::openVaultHandle(ctx, env); };
  d.NewStarter = forwardingNewStarter(sameStarter, newDefault, env);
  d.PrintHelpTopic = printHelp;
  d.ParseGrantScope = cli::parseGrantScope;
  d.ParsePlaintextAction = secretops::parsePlaintextAction;
  d.ParseMutationAction = secretops::parseSecretMutationAction;
  d.RefuseProtectedCaller = [&env](const base::Context& ctx, store::Handle& h,
                                   std::string_view grantKind) {
    return refuseProtectedCallerWithDeps(ctx, h, grantKind,
                                         secretops::defaultPlaintextGateDeps(env));
  };
  return d;
}

vaultops::Deps defaultVaultDeps(const base::Environment& env, const cli::starterPtr& st,
                                const cli::newStarterFunc& newDefault) {
  // GrantOps is not assigned here; while it is empty, resolveGrantOpsDeps supplies StoreGrantOps
  // instead.
  vaultops::Deps d;
  d.OpenVaultHandle = [&env](const base::Context& ctx) { return cli::openVaultHandle(ctx, env); };
  // A given starter is wrapped once and that wrapper is returned at each request; otherwise each
  // request makes a default starter and wraps it. Either way the vault family can only connect
  // through it.
  d.NewStarter = st ? givingStarter(vaultStarterOf(st))
                    : forwardingNewStarter(vaultStarterOf, newDefault, env);
  d.LoadMasterPassword = [&env] { return cli::loadMasterPassword(env); };
  d.LoadNewMasterPassword = [&env] { return cli::loadNewMasterPassword(env); };
  // The manager is made when the stop is asked for, and a failure to make it is returned like a
  // failed stop. rekey reports either one after the new password is already in place, unless
  // StopFoundProcessGone accepts the error.
  d.StopDaemon = [&env]() -> base::Error {
    auto manager = daemonclient::NewManager(env);
    if (!manager) return manager.error();
    return (*manager)->StopDaemon();
  };
  d.RenderJSONOrHuman = renderOrderedJSONOrHuman;
  d.RenderSimpleAction = cli::renderSimpleActionPairs;
  d.PrintHelpTopic = printHelp;
  return d;
}

// Returns a stream that accepts output and drops it, one per thread, so two threads calling this
// do not touch the same stream. `sink` is declared before `discard` because the stream holds its
// address: it is built first and destroyed last. Callers on one thread do share its format flags,
// and the reference is valid until that thread ends.
std::ostream& discardWriter() {
  class discardBuf final : public std::streambuf {
   protected:
    // Returning end of file would mark the stream as failed; not_eof gives the character back, or
    // another value when `ch` is itself end of file, so the write succeeds.
    int_type overflow(int_type ch) override { return traits_type::not_eof(ch); }
    // Claims all `n` characters as written: a 10-character write returns 10, so the stream sees no
    // short write.
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  };
  thread_local discardBuf sink;
  thread_local std::ostream discard(&sink);
  return discard;
}

}  // namespace velk::app
