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
#include "broker/lineage.hpp"
#include "daemonclient/client.hpp"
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
  explicit vaultStarter(starterPtr inner) : inner_(std::move(inner)) {}
  base::Result<std::shared_ptr<runtime::Client>> Connect(const base::Context& ctx) override {
    return inner_->Connect(ctx);
  }

 private:
  starterPtr inner_;
};

// Forwarding: the default starter (`newDefault` at call time) as a family's starter.
template <class FamilyStarterPtr>
std::function<base::Result<FamilyStarterPtr>()> forwardingNewStarter(
    FamilyStarterPtr (*convert)(const starterPtr&), newStarterFunc newDefault) {
  return [convert, newDefault = std::move(newDefault)]() -> base::Result<FamilyStarterPtr> {
    auto st = newDefault();
    if (!st) return base::Fail(st.error());
    return convert(*st);
  };
}

// A function that always gives `st`.
template <class FamilyStarterPtr>
std::function<base::Result<FamilyStarterPtr>()> givingStarter(FamilyStarterPtr st) {
  return [st = std::move(st)]() -> base::Result<FamilyStarterPtr> { return st; };
}

base::Error renderOrderedJSONOrHuman(const base::Context& ctx, std::ostream& out, bool jsonFlag,
                                     const base::OrderedJson& payload, const humanRenderer& human) {
  return renderJSONOrHuman(ctx, out, jsonFlag, payload, human);
}

base::Error writeOrderedJSONResponse(std::ostream& out, const base::OrderedJson& value) {
  return writeJSONResponse(out, value);
}

base::Error renderSimpleActionPairs(const base::Context& ctx, std::ostream& out,
                                    std::string_view title, std::string_view lead,
                                    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<labelValue> rows;
  rows.reserve(pairs.size());
  for (const auto& [label, value] : pairs) rows.push_back({label, value});
  return renderSimpleAction(ctx, out, title, lead, rows);
}

// A client of a daemon that already answers through `st`, or none; never starts one.
runtimeops::RuntimeClientPtr connectIfRunning(const base::Context& ctx,
                                              const runtimeops::StarterPtr& st) {
  if (!st) return nullptr;
  auto client = st->Connect(ctx);
  if (!client) return nullptr;
  return runtimeops::WrapClient(std::move(*client));
}

// The secret family's project context as another family's record.
template <class FamilyContext>
base::Result<FamilyContext> projectContextFor(const base::Context& ctx, std::string_view root) {
  auto found = secretops::secretProjectContext(ctx, root);
  if (!found) return base::Fail(found.error());
  return FamilyContext{found->Root, found->LooksLikeGitRepo};
}

// The explicit binding of a project, keeping only its error.
base::Error ensureProjectBindingError(const base::Context& ctx, store::Handle& handle,
                                      std::string_view root) {
  auto ensured = secretops::ensureProjectBindingExplicit(ctx, handle, root);
  return ensured ? base::Error() : ensured.error();
}

// First-use binding of a project as the command line does it: binds the canonical root when the
// saved defaults allow, with hooks as they say.
base::Result<runtimeops::EnsuredBinding> ensureProjectBinding(const base::Context& ctx,
                                                              store::Handle& handle,
                                                              std::string_view root) {
  auto ensured = projectcontext::Ensure(ctx, handle, root, projectcontext::commandLineDeps());
  if (!ensured) return base::Fail(ensured.error());
  return runtimeops::EnsuredBinding{std::move(ensured->Binding), std::move(ensured->References),
                                    ensured->BoundNow};
}

bool globalYes(const base::Context& ctx) { return globalFlagsFromContext(ctx).yes; }

ui::ColorOptions globalColorOptions(const base::Context& ctx, const std::ostream& out) {
  globalFlags flags = globalFlagsFromContext(ctx);
  return ui::ColorOptions{.Interactive = ui::IsInteractiveWriter(out),
                          .Disable = flags.noColor,
                          .Quiet = flags.quiet,
                          .Verbose = flags.verbose};
}

base::Result<std::string> resolvedHomeDir() {
  auto resolved = paths::Resolve(base::Env());
  if (!resolved) return base::Fail(resolved.error());
  return resolved->HomeDir;
}

std::string shellFromEnvironment() { return base::Getenv("SHELL").value_or(""); }

base::Result<base::SpawnOptions> spawnOptionsFor(const base::Context&, std::string_view program,
                                                 const std::vector<std::string>& args) {
  return ttyutil::ExecCommand(program, args);
}

base::Error printHelp(std::ostream& out, const std::vector<std::string>& words) {
  return printHelpTopic(out, words);
}

// True when the running executable's base name, trimmed, ends in ".test".
bool runningUnderTest() {
  auto exe = base::EvalSymlinks("/proc/self/exe");
  return exe && base::HasSuffix(base::TrimSpace(base::Base(*exe)), ".test");
}

}  // namespace

// --- starters ----------------------------------------------------------------------------------

vaultops::StarterPtr vaultStarterOf(const starterPtr& st) {
  if (!st) return nullptr;
  return std::make_shared<vaultStarter>(st);
}

// --- fills -------------------------------------------------------------------------------------

agentops::Deps defaultAgentDeps(const newStarterFunc& newDefault) {
  agentops::Deps d;
  d.StoreGetAgent = [](store::Handle& h, std::string_view name) {
    return h.GetAgentConsumer(name);
  };
  d.AgentStatus = agentStatus;
  d.RemoveAgentConsumerConfig = removeAgentConfig;
  d.AgentBuildExecutionEnv = [](const base::Context& ctx, store::Handle& handle,
                                const store::AgentConsumer& consumer,
                                const agentops::StarterPtr& starter, std::string_view hostLabel) {
    return buildAgentExecutionEnv(ctx, handle, starter, hostLabel, consumer);
  };
  d.AgentRegisterProcess = registerProtectedProcess;
  d.AgentServeMCP = mcp::Serve;
  d.AgentLoadSupportStatuses = profiles::LoadSupportStatuses;
  d.SetEnv = setProcessEnv;
  d.WriteAgentConfig = writeAgentConfig;
  d.AgentConfigPaths = agentconfig::supportedAgentConfigPaths;
  d.GenericAgentView = genericAgentSupportedProfileView;
  d.AgentUserShell = shellFromEnvironment;
  d.AgentExecCommandContext = spawnOptionsFor;
  d.AgentNewStarter = newDefault;
  d.OpenVault = openVaultHandle;
  d.ExpandUserPath = expandUserPath;
  d.ResolvePaths = resolvedHomeDir;
  d.ResolveProjectRoot = projectContextFor<agentops::ProjectContext>;
  d.EnsureProjectBinding = ensureProjectBindingError;
  d.AppendAudit = [](const auto&... a) { return auditlog::Append(a..., base::Env()); };
  d.RenderJSONOrHuman = renderOrderedJSONOrHuman;
  d.RenderConnectResult = [](std::ostream& out, const store::AgentConsumer& consumer,
                             const agentops::AgentSetupOutcome& outcome) {
    return agentops::renderAgentConsumerSummary(
        out, "Agent configured",
        "Saved the client configuration. Restart the client and call velk_status to verify its "
        "MCP connection. Use velk agent launch to protect its shell tools.",
        consumer, outcome);
  };
  d.RenderConsumerList = agentops::renderAgentConsumerList;
  d.RenderSimpleAction = renderSimpleActionPairs;
  d.IsHelpArg = isHelpArg;
  d.PrintHelpTopic = printHelp;
  return d;
}

bootstrapops::bootstrapDeps defaultBootstrapDeps() {
  bootstrapops::bootstrapDeps d;
  d.Verify = bootstrapops::bootstrapVerification;
  d.CanonicalRoot = store::CanonicalProjectRoot;
  d.ResolveBindingView = [](store::Handle& h, const base::Context& ctx, std::string_view root) {
    return h.ResolveBindingView(ctx, root);
  };
  return d;
}

appops::Deps defaultAppDeps(const newStarterFunc& newDefault) {
  appops::Deps d;
  d.StoreGetApp = [](store::Handle& h, std::string_view name) { return h.GetAppConsumer(name); };
  d.StoreListApps = [](store::Handle& h) { return h.ListAppConsumers(); };
  d.StoreUpsertApp = [](store::Handle& h, const store::AppConsumer& consumer) {
    return h.UpsertAppConsumer(consumer);
  };
  d.StoreDeleteApp = [](store::Handle& h, std::string_view name) {
    return h.DeleteAppConsumer(name);
  };
  d.AppNewStarter = newDefault;
  d.OpenVault = openVaultHandle;
  d.AppendAudit = [](const auto&... a) { return auditlog::Append(a..., base::Env()); };
  d.RenderJSONOrHuman = renderOrderedJSONOrHuman;
  d.RenderConnectResult = [](std::ostream& out, const store::AppConsumer& consumer,
                             const appops::AppPathUpdate& update) {
    return appops::renderAppConsumerSummary(out, "App connected", "Saved the app configuration.",
                                            consumer, update);
  };
  d.RenderInstallResult = [](std::ostream& out, const store::AppConsumer& consumer,
                             const appops::AppPathUpdate& update) {
    return appops::renderAppConsumerSummary(
        out, "App installed", "Installed or refreshed the launcher for the app.", consumer, update);
  };
  d.RenderConsumerList = appops::renderAppConsumerList;
  d.RenderSimpleAction = renderSimpleActionPairs;
  d.IsHelpArg = isHelpArg;
  d.PrintHelpTopic = printHelp;
  d.ExpandUserPath = expandUserPath;
  d.ResolveProjectRoot = projectContextFor<appops::ProjectContext>;
  d.EnsureProjectBinding = ensureProjectBindingError;
  d.WarnBareEnvRefs = warnBareEnvRefs;
  // A terminal, not merely a character device: a script's /dev/null is never prompted.
  d.StdinIsCharDevice = [](const std::istream& in) {
    return appops::inputIsTerminal(const_cast<std::istream*>(&in));
  };
  d.ValidateAppConsumerName = appops::validateAppConsumerName;
  d.PromptConnectMissing = appops::appConnectPromptMissing;
  d.ConnectConsumer = [](const base::Context& ctx, store::Handle& h,
                         const appops::AppConnectConfig& config, std::istream& in,
                         std::ostream& out, std::ostream& err)
      -> base::Result<appops::ConsumerOutcome> {
    auto connected = appops::connectAppConsumerWithHandle(ctx, h, config, &in, out, err,
                                                          globalYes(ctx), appops::defaultStoreOps());
    // An item the app's project cannot use is refused as `velk run` refuses it.
    if (!connected && base::As<store::ReferenceNotExposedError>(connected.error())) {
      return base::Fail(execops::wrapAuthorizeReferenceError(connected.error()));
    }
    return connected;
  };
  d.InstallConsumer = [](const base::Context& ctx, store::Handle& h, std::string_view name,
                         appops::OptionalBool addToPath, std::istream& in, std::ostream& out,
                         std::ostream& err) {
    return appops::installAppConsumer(ctx, h, name, addToPath, in, out, err, globalYes(ctx),
                                      appops::defaultStoreOps());
  };
  d.AppExecuteConsumer = [](const base::Context& ctx, store::Handle& h,
                            const store::AppConsumer& app, const std::vector<std::string>& args,
                            std::ostream& out, std::ostream& err, const appops::StarterPtr& st,
                            std::string_view mode) {
    return executeAppConsumer(ctx, h, app, args, out, err, st, mode, execops::defaultExecDeps());
  };
  d.RefuseProtectedContext = [](const base::Context& ctx, store::Handle& h) {
    return refuseProtectedAppCommand(ctx, h, secretops::defaultPlaintextGateDeps());
  };
  return d;
}

runtimeops::Deps defaultRuntimeDeps(const newStarterFunc& newDefault) {
  runtimeops::Deps d;
  d.OpenVault = openVaultHandle;
  d.NewVaultStore = [] { return store::Store::New(base::Env()); };
  d.NewStarter = newDefault;
  d.TerminalColumns = defaultTerminalColumns;
  d.RenderJSONOrHuman = renderOrderedJSONOrHuman;
  d.WriteJSONResponse = writeOrderedJSONResponse;
  d.RenderBackupResult = runtimeops::renderBackupResult;
  d.RenderStatusHuman = [](std::ostream& out, const runtime::StatusResponse& status,
                           const std::function<int()>&) { return renderStatusHuman(out, status); };
  d.RenderPingJSONOrHuman = runtimeops::renderPingJSONOrHuman;
  d.RenderNotRunning = renderNotRunning;
  d.ConnectIfRunning = connectIfRunning;
  d.EnsureProjectBinding = ensureProjectBinding;
  d.ExpandUserPath = expandUserPath;
  d.LoadMasterPassword = loadMasterPassword;
  d.ReadPassphrase = [](bool fromStdin, int fd, std::string_view envValue,
                        std::string_view envName) {
    return readPassphrase(fromStdin, fd, envValue, envName);
  };
  d.IsHelpArg = isHelpArg;
  d.PrintHelpTopic = printHelp;
  d.ErrArgvPassphrase = ErrArgvPassphrase;
  d.ErrArgvMasterPassword = ErrArgvMasterPassword;
  d.NewInternalError = [](std::string message) {
    return newAppError(E_INTERNAL, std::move(message));
  };
  d.HTTPKeyring = store::NewDefaultKeyring;
  return d;
}

runtimeops::Deps runtimeDepsWithStarter(const starterPtr& st, const newStarterFunc& newDefault) {
  runtimeops::Deps d = defaultRuntimeDeps(newDefault);
  if (!st) return d;
  d.NewStarter = givingStarter(st);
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

secretops::Deps defaultSecretDeps() {
  secretops::Deps d;
  d.OpenVault = openVaultHandle;
  d.RevealIsTTY = ui::IsInteractiveWriter;
  d.CanonicalProjectRoot = store::CanonicalProjectRoot;
  d.SecretProjectContext = secretops::secretProjectContext;
  d.EnsureProjectBindingExplicit = secretops::ensureProjectBindingExplicit;
  d.GlobalFlagsYes = globalYes;
  d.GlobalFlagsColorOptions = globalColorOptions;
  d.ActorLabel = [](const auto&... a) { return auditlog::ActorLabel(a..., base::Env()); };
  d.AppendAuditCLI = [](const auto&... a) { return auditlog::AppendCLI(a..., base::Env()); };
  d.WriteJSONResponse = writeOrderedJSONResponse;
  d.RenderJSONOrHuman = renderOrderedJSONOrHuman;
  d.CLIPlural = cliPlural;
  d.SecretGetJSONPayload = secretops::secretGetJSONPayload;
  d.RenderSecretMetadata = secretops::renderSecretMetadata;
  d.RenderSecretMutations = secretops::renderSecretMutations;
  d.RenderSecretListJSONOrHumanWithColor = secretops::renderSecretListJSONOrHumanWithColor;
  d.RenderSecretSearchJSONOrHuman = secretops::renderSecretSearchJSONOrHuman;
  d.ExpandUserPath = expandUserPath;
  d.NewNotFoundError = [](std::string message, std::string hint) {
    return withHint(newAppError(E_NOT_FOUND, std::move(message)), std::move(hint));
  };
  d.NewFlagSet = [](std::string_view name, base::ErrorHandling handling) {
    return base::FlagSet(std::string(name), handling);
  };
  const secretops::PlaintextGateDeps gate = secretops::defaultPlaintextGateDeps();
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
  d.ClipboardCopy = [](base::ByteView value) { return secretops::copySecretToClipboard(value); };
  return d;
}

adminops::Deps defaultAdminDeps(const starterPtr& st, const newStarterFunc& newDefault) {
  adminops::Deps d;
  d.EnsureClient =
      [st, newDefault](const base::Context& ctx) -> base::Result<std::shared_ptr<runtime::Client>> {
    if (st) return ensureClient(ctx, st);
    auto fresh = newDefault();
    if (!fresh) return base::Fail(fresh.error());
    return ensureClient(ctx, *fresh);
  };
  d.IsHelpArg = isHelpArg;
  d.WriteJSON = [](std::ostream& out, const base::OrderedJson& value) {
    return writeJSONResponse(out, value);
  };
  return d;
}

sessionops::Deps defaultSessionDeps(const newStarterFunc& newDefault) {
  sessionops::Deps d;
  d.OpenVault = openVaultHandle;
  d.CanonicalProjectRoot = store::CanonicalProjectRoot;
  d.EnsureProjectBinding = [](const base::Context& ctx, store::Handle& h, std::string_view root) {
    auto ensured = ensureProjectBinding(ctx, h, root);
    return ensured ? base::Error() : ensured.error();
  };
  d.NewStarter = newDefault;
  d.RenderJSONOrHuman = renderOrderedJSONOrHuman;
  d.RenderSimpleAction = renderSimpleActionPairs;
  d.IsHelpArg = isHelpArg;
  d.PrintHelpTopic = printHelp;
  d.ParseGrantScope = parseGrantScope;
  d.RenderSessionOpenResult = sessionops::renderSessionOpenResult;
  d.RenderSessionResolveResult = sessionops::renderSessionResolveResult;
  d.GrantOps = vaultops::StoreGrantOps;
  d.ExpandUserPath = expandUserPath;
  d.DefaultConfirmPlaintextGrantDeps = [] {
    return sessionops::ConfirmPlaintextGrantDeps{
        .GOOS = "linux",
        .Command = ttyutil::ExecCommand,
        .UnderTest = runningUnderTest,
    };
  };
  d.GlobalColorOptions = globalColorOptions;
  d.ParsePlaintextAction = secretops::parsePlaintextAction;
  d.ParseMutationAction = secretops::parseSecretMutationAction;
  d.DefaultLocalDeps = defaultSessionLocalDeps;
  d.RefuseProtectedCaller = [](const base::Context& ctx, store::Handle& h,
                               std::string_view grantKind) {
    return refuseProtectedCallerWithDeps(ctx, h, grantKind, secretops::defaultPlaintextGateDeps());
  };
  return d;
}

vaultops::Deps defaultVaultDeps(const starterPtr& st, const newStarterFunc& newDefault) {
  vaultops::Deps d;
  d.OpenVaultHandle = openVaultHandle;
  d.NewStarter =
      st ? givingStarter(vaultStarterOf(st)) : forwardingNewStarter(vaultStarterOf, newDefault);
  d.LoadMasterPassword = loadMasterPassword;
  d.LoadNewMasterPassword = loadNewMasterPassword;
  d.RenderJSONOrHuman = renderOrderedJSONOrHuman;
  d.RenderSimpleAction = renderSimpleActionPairs;
  d.IsHelpArg = isHelpArg;
  d.PrintHelpTopic = printHelp;
  return d;
}

std::ostream& discardWriter() {
  class discardBuf final : public std::streambuf {
   protected:
    int_type overflow(int_type ch) override { return traits_type::not_eof(ch); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  };
  thread_local discardBuf sink;
  thread_local std::ostream discard(&sink);
  return discard;
}

}  // namespace velk::app
