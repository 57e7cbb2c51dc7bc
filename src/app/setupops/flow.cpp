// The setup run: resolution, the plan, the master password, the vault, import and binding, the
// first-run actions, convenience unlock, agent wiring, verification and telemetry.
#include <stdlib.h>

#include <algorithm>
#include <cerrno>

#include "app/cli/command_helpers.hpp"
#include "app/cli/deprecation_notice.hpp"
#include "app/cli/stream_write.hpp"
#include "app/cli/vault_access.hpp"
#include "app/setupops/first_run.hpp"
#include "app/setupops/screens.hpp"
#include "app/setupops/setup.hpp"
#include "app/ttyutil/ttyutil.hpp"
#include "base/environment.hpp"
#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"
#include "store/errors.hpp"
#include "telemetry/state.hpp"

namespace velk::app::setupops {

// The run reaches this through `setupSteps`, so a caller can swap the way the vault is opened; the
// password is passed as a view and must outlive the call.
base::Result<store::Handle> setupOpenWithPassword(const base::Context& ctx,
                                                  const store::Store& vault,
                                                  std::string_view password) {
  return vault.OpenWithPassword(ctx, password);
}

base::Error setupEnableConvenienceUnlock(const base::Context& ctx, store::Handle& handle) {
  return handle.EnableConvenienceUnlock(ctx);
}

// A trial unlock only: the opened handle is dropped on return, and the caller learns just whether
// the vault opens without the password.
base::Error setupOpenWithConvenienceUnlock(const base::Context& ctx, const store::Store& vault) {
  auto handle = vault.OpenWithConvenienceUnlock(ctx);
  return handle ? base::Error() : handle.error();
}

namespace {

constexpr char kExistingVaultLabel[] = "Enter your VELK master password";

// Tells whether an end of input is final. On a terminal the user can type again; on a pipe a
// second prompt would meet the same end of input and the loop in `setupPromptRequiredPassword`
// would never stop.
bool setupCanRepeatPasswordAfterEOF(const cli::setupPrompter& prompter) {
  return cli::readsFromTerminal(prompter);
}

// All of the input, then every trailing CR and LF removed: a password piped with `echo` must
// not end in a line break nobody can type later.
base::Result<base::SecretString> readPasswordFromInput(std::istream& in) {
  base::SecretString data;
  char chunk[4096];
  // The last short read fails but still leaves bytes, hence the `gcount` test. With 5000 bytes the
  // first pass takes 4096, the second read fails with 904 in the chunk, and those are appended
  // before the loop ends. Input of exactly 4096 bytes ends on a second read that yields 0.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    data.append(chunk, static_cast<size_t>(in.gcount()));
    if (in.eof()) break;
  }
  // The plain buffer still holds password bytes, so it is wiped before either return below, the
  // failing one included.
  base::SecureWipe(chunk, sizeof chunk);
  if (in.bad()) return base::Fail(base::NewError("read master password from stdin: read error"));
  while (!data.empty() && (data.back() == '\n' || data.back() == '\r')) data.pop_back();
  // Only the end is trimmed: "pw\r\n" gives "pw", while "a\nb\n" keeps its inner break and gives
  // "a\nb". Input of nothing but line breaks comes back empty, which the caller refuses.
  return data;
}

// Asks in pairs until the two entries agree and the policy accepts them. A mismatch or a refusal
// starts again from the first question, so a confirmation is never compared with an older entry.
// An end of piped input or a failed write to the prompter ends the loop with an error.
base::Result<base::SecretString> promptNewVaultPassword(cli::setupPrompter& prompter,
                                                        const setupOptions& opts) {
  for (;;) {
    auto password = setupPromptRequiredPassword(prompter, "Choose a local VELK master password");
    if (!password) return password;
    auto confirm = setupPromptRequiredPassword(prompter, "Confirm master password");
    if (!confirm) return confirm;
    if (*password != *confirm) {
      if (base::Error err =
              cli::writeLine(*prompter.out, "Master passwords did not match. Try again.")) {
        return base::Fail(err);
      }
      continue;
    }
    // The policy is looked at after the confirmation, so its refusal text is about a password the
    // user typed twice, not about a typing slip.
    if (opts.SkipPasswordPolicy) return password;
    base::Error refused = store::EnforcePasswordPolicy(password->view());
    if (!refused) return password;
    if (base::Error err = cli::writeLine(*prompter.out, refused.message() + " Try again.")) {
      return base::Fail(err);
    }
  }
}

struct setupHandle {
  store::Handle Handle;
  std::string InitState;  // "existing" or "created"
};

// Both ways into the vault, existing and newly created, open through here, so the audit key is set
// up from the handle before any later step uses it. A failed open leaves the key alone and passes
// the error on.
base::Result<store::Handle> openInstallingAuditKey(const store::Store& vault,
                                                   const base::Context& ctx,
                                                   std::string_view password,
                                                   const setupSteps& steps) {
  auto handle = steps.OpenWithPassword(ctx, vault, password);
  if (handle) cli::setAuditHMACKey(*handle, vault.env());
  return handle;
}

// Opens the existing vault, or creates it (the policy checked again unless skipped).
base::Result<setupHandle> setupEnsureHandle(const base::Context& ctx, const store::Store& vault,
                                            std::string_view password, bool vaultExists,
                                            const setupOptions& opts, const setupSteps& steps) {
  if (vaultExists) {
    auto handle = openInstallingAuditKey(vault, ctx, password, steps);
    if (!handle) return base::Fail(handle.error());
    return setupHandle{std::move(*handle), "existing"};
  }
  // A password from a variable or from standard input has not been through
  // `promptNewVaultPassword`, so this is the check that covers it. It must come before `Init`, or
  // a refused password would already have a vault.
  if (!opts.SkipPasswordPolicy) {
    if (base::Error err = store::EnforcePasswordPolicy(password)) return base::Fail(err);
  }
  // `Init` gives back no handle, so the new vault is then opened with the same password, which
  // also proves that the password works.
  if (base::Error err = vault.Init(ctx, password)) return base::Fail(err);
  auto handle = openInstallingAuditKey(vault, ctx, password, steps);
  if (!handle) return base::Fail(handle.error());
  return setupHandle{std::move(*handle), "created"};
}

// `setupEnsureHandle`; an interactive run asks again after a wrong password for an existing
// vault, as often as it takes.
base::Result<setupHandle> setupOpenHandleWithRetry(
    const base::Context& ctx, const store::Store& vault, cli::setupPrompter& prompter, bool interactive,
    setupPassword& password, const setupOptions& opts, const setupSteps& steps) {
  for (;;) {
    auto opened =
        setupEnsureHandle(ctx, vault, password.Password.view(), password.VaultExists, opts, steps);
    // Asking again makes sense in one case only: an interactive run, a vault that was there
    // before, and an error that says the password is wrong. Success, any other error, and every
    // failure while creating a vault go straight back to the caller.
    if (opened || !interactive || !password.VaultExists ||
        !base::Is(opened.error(), store::ErrInvalidMasterPassword)) {
      return opened;
    }
    if (base::Error err = cli::writeLine(*prompter.out, "invalid master password")) {
      return base::Fail(err);
    }
    // The new entry comes from the prompter even if the first password came from a variable or
    // standard input. When piped input has run out, this prompt fails and so ends the loop.
    auto again = setupPromptRequiredPassword(prompter, kExistingVaultLabel);
    if (!again) return base::Fail(again.error());
    // Stored in the caller's object, so the view taken at the top of the next round refers to the
    // new password and not to the rejected one.
    password.Password = std::move(*again);
  }
}

// One convenience-unlock step under its own time limit.
base::Error runConvenienceStep(const base::Context& ctx,
                               const std::function<base::Error(const base::Context&)>& step) {
  // A limit of zero or less means no limit: the step then runs under the caller's context alone.
  if (kSetupConvenienceStepTimeout <= base::Duration::zero()) return step(ctx);
  auto [limited, cancel] = base::WithTimeout(ctx, kSetupConvenienceStepTimeout);
  base::Error err = step(limited);
  // The limited context is ended as soon as the step is back, whatever its result, so its timer
  // does not outlive the step.
  cancel();
  return err;
}

// Repeats the trial unlock while the keyring is reported as unavailable. With 3 attempts, failures
// 1 and 2 are each followed by a pause and the third result is returned as it is, so there is one
// pause fewer than attempts. All attempts and pauses share the single time limit set by
// `runConvenienceStep`.
base::Error setupVerifyConvenienceUnlockWithRetry(const base::Context& ctx,
                                                  const store::Store& vault,
                                                  const setupSteps& steps) {
  // At least one attempt is made even if the constant is set to 0; otherwise the empty `err` would
  // be returned as a success that nothing had tested.
  const int attempts = std::max(1, kSetupConvenienceVerifyAttempts);
  base::Error err;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    err = steps.OpenWithConvenienceUnlock(ctx, vault);
    if (!err || !setupConvenienceUnlockUnavailable(err) || attempt == attempts) return err;
    // Checked before the pause, so a run whose time is up or which was cancelled reports that
    // instead of sleeping and trying again.
    if (base::Error done = ctx.Err()) return done;
    vault.env().clock.Sleep(kSetupConvenienceVerifyPause);
  }
  return err;
}

}  // namespace

// --- master password -------------------------------------------------------------------------

base::Result<base::SecretString> setupPromptRequiredPassword(cli::setupPrompter& prompter,
                                                             std::string_view label) {
  for (;;) {
    auto attempt = promptPasswordAttempt(prompter, label);
    if (!attempt) return base::Fail(attempt.error());
    // Text is tested before the end of input, so a last piped line without a line break still
    // counts as a password. Only a fully empty entry is refused here; one made of spaces is
    // accepted.
    if (!attempt->text.empty()) return std::move(attempt->text);
    if (attempt->eof) {
      if (!setupCanRepeatPasswordAfterEOF(prompter)) {
        return base::Fail(base::NewError("master password is required"));
      }
      // A terminal takes more input after an end-of-file key: the next attempt reads it anew.
    }
    if (base::Error err = cli::writeLine(*prompter.out, "Master password is required. Try again.")) {
      return base::Fail(err);
    }
  }
}

// Picks one source in a fixed order: the named variable, then standard input, then a prompt.
// `VaultExists` is settled first and steers the rest of the run: which prompt is shown, whether
// the vault is opened or created, and whether a wrong password may be asked for again.
base::Result<setupPassword> setupResolvePassword(cli::setupPrompter& prompter, std::string_view home,
                                                 const setupOptions& opts) {
  setupPassword result;
  // The path is built from the chosen home directly, because `runSetup` sets VELK_HOME only after
  // the password is resolved.
  result.VaultExists =
      static_cast<bool>(prompter.env->files.Stat(base::JoinPath(home, "vault.json.enc")));
  const std::string envName = base::TrimSpace(opts.MasterPasswordEnv);
  if (!envName.empty()) {
    base::SecretString value = cli::secretVariable(*prompter.env, envName);
    // Trimming is for the blank test only. A value of " pw " passes and is kept with its spaces,
    // since changing it would make it a different password.
    if (base::TrimSpace(value.view()).empty()) {
      return base::Fail(base::NewError("master password env {} is empty", base::Quote(envName)));
    }
    result.Password = std::move(value);
    return result;
  }
  if (opts.MasterPasswordStdin) {
    // With no reader there is nothing to read, which is reported just like blank input.
    if (prompter.reader == nullptr) {
      return base::Fail(base::NewError("master password from stdin is empty"));
    }
    auto value = readPasswordFromInput(*prompter.reader);
    if (!value) return base::Fail(value.error());
    if (base::TrimSpace(value->view()).empty()) {
      return base::Fail(base::NewError("master password from stdin is empty"));
    }
    result.Password = std::move(*value);
    return result;
  }
  if (opts.NonInteractive) {
    // Reached when neither source above was chosen. The non-interactive rules get their say before
    // a prompt could wait for an answer nobody will give.
    if (base::Error err = validateSetupNonInteractive(opts)) return base::Fail(err);
  }
  auto password = result.VaultExists ? setupPromptRequiredPassword(prompter, kExistingVaultLabel)
                                     : promptNewVaultPassword(prompter, opts);
  if (!password) return base::Fail(password.error());
  result.Password = std::move(*password);
  return result;
}

// --- environment -----------------------------------------------------------------------------

base::Result<std::function<void()>> setupSetEnv(std::string_view name, std::string_view value) {
  // The result is the undo action; the caller must keep it and run it, or the changed variable
  // stays in the process.
  return base::SetenvWithUndo(name, value);
}

// --- convenience unlock ----------------------------------------------------------------------

bool setupConvenienceUnlockUnavailable(const base::Error& err) {
  // These two errors mean that the machine offers no usable keyring right now, not that the vault
  // is broken. The retry loop repeats on them and `setupConvenienceUnlock` lets the run go on
  // after them; any other error is a real failure.
  return base::Is(err, store::ErrKeyringUnavailable) || base::Is(err, base::ErrDeadlineExceeded);
}

// Shortens the error to what the user needs. If the keyring error's text is U, then "U" alone or a
// timeout gives the fixed sentence, "U: no service" gives "no service", and any other message is
// returned trimmed. No error, or a blank message, gives an empty detail.
std::string setupConvenienceUnlockDetail(const base::Error& err) {
  if (!err) return "";
  const std::string message = base::TrimSpace(err.message());
  if (message.empty()) return "";
  const std::string& unavailable = store::ErrKeyringUnavailable.message();
  if (message == unavailable || base::Is(err, base::ErrDeadlineExceeded)) {
    return "OS keyring access did not complete during setup";
  }
  // The colon is part of the test, so a longer message that merely starts with the same words is
  // not cut in the middle. The `+ 1` skips that colon.
  if (message.starts_with(unavailable + ":")) {
    return base::TrimSpace(std::string_view(message).substr(unavailable.size() + 1));
  }
  return message;
}

base::Error setupConvenienceUnlockRequiredError(std::string_view detail) {
  if (base::TrimSpace(detail).empty()) {
    return base::NewError("convenience unlock was required but is unavailable");
  }
  return base::NewError("convenience unlock was required but is unavailable: {}",
                        setupConvenienceDetailForDisplay(detail));
}

// Enables the unlock, then proves it by opening the vault through it, each step with its own time
// limit. The outcome is "disabled", "enabled" or "unavailable"; an error is returned only for a
// failure other than an absent keyring, or when the choice was "always".
base::Result<setupConvenienceOutcome> setupConvenienceUnlock(const base::Context& ctx,
                                                             store::Handle& handle,
                                                             const setupOptionalBool& choice,
                                                             const setupSteps& steps) {
  if (!choice.value) return setupConvenienceOutcome{"disabled", ""};
  base::Error err = runConvenienceStep(
      ctx, [&](const base::Context& c) { return steps.EnableConvenienceUnlock(c, handle); });
  // The trial runs only after enabling succeeded; otherwise the first error is kept for the
  // decisions below.
  if (!err) {
    err = runConvenienceStep(ctx, [&](const base::Context& c) {
      return setupVerifyConvenienceUnlockWithRetry(c, handle.store(), steps);
    });
  }
  if (!err) return setupConvenienceOutcome{"enabled", ""};
  if (!setupConvenienceUnlockUnavailable(err)) return base::Fail(err);
  const std::string detail = setupConvenienceUnlockDetail(err);
  // An explicit "always" turns a missing keyring into a failed run. With any other source the same
  // condition is only recorded, with its detail, for the summary.
  if (choice.source == "always") return base::Fail(setupConvenienceUnlockRequiredError(detail));
  return setupConvenienceOutcome{"unavailable", detail};
}

// --- the run ---------------------------------------------------------------------------------

namespace {

// What the questions and flags settled before anything is written.
struct setupPlan {
  std::string ConfigPath;              // where the chosen home is remembered
  std::vector<setupAgentSpec> Agents;  // the agents to wire
  bool ExistingAgentConfig = false;    // one of them already has a config file
};

// The project root: the given one made canonical; without one, the current repository when an
// interactive run accepts the offer, else none.
base::Result<std::string> setupResolveProjectRoot(const base::Context& ctx, cli::setupPrompter& prompter,
                                                  bool interactive, const setupOptions& opts) {
  // Only the test is trimmed; the path goes on as given and the store makes it canonical. An empty
  // result means a run without a project, and the later steps test for exactly that.
  if (!base::TrimSpace(opts.ProjectRoot).empty()) {
    return store::CanonicalProjectRoot(ctx, opts.ProjectRoot, *prompter.env);
  }
  if (!interactive) return std::string();
  return setupOfferCurrentRepository(ctx, prompter, opts.Home);
}

// Gathers what will be shown for approval. It must be called after every choice is settled,
// because it copies the values as they are at that moment.
setupConfirmationPlan setupConfirmationFor(const setupOptions& opts, const setupPlan& plan) {
  setupConfirmationPlan confirmation;
  confirmation.Home = opts.Home;
  confirmation.ProjectRoot = opts.ProjectRoot;
  confirmation.Agents = plan.Agents;
  confirmation.AutoProtectRepos = opts.AutoProtectRepos.value;
  confirmation.ImportPath = opts.ImportPath;
  confirmation.BindImports = opts.BindImports;
  confirmation.InstallHooks = opts.InstallHooks.value;
  confirmation.ConvenienceUnlock = opts.EnableConvenienceUnlock.value;
  confirmation.Telemetry = opts.Telemetry.value;
  confirmation.ExistingAgentConfig = plan.ExistingAgentConfig;
  return confirmation;
}

// Settles every choice before anything is written: the home, the project root, the agents, the
// switches and telemetry, all checked (and, in an interactive run, asked and confirmed). The
// choices are written into `opts`.
base::Result<setupPlan> setupResolvePlan(const base::Context& ctx, cli::setupPrompter& prompter,
                                         bool interactive, setupOptions& opts, std::ostream& err) {
  if (interactive) {
    if (base::Error e = setupWriteIntro(err)) return base::Fail(e);
  }
  setupPlan plan;
  // Home comes before the project root because the offer of the current repository is given the
  // home, and the check of the two paths against each other needs both.
  auto home = setupResolveHome(prompter, interactive, opts);
  if (!home) return base::Fail(home.error());
  opts.Home = home->Home;
  plan.ConfigPath = home->ConfigPath;
  auto root = setupResolveProjectRoot(ctx, prompter, interactive, opts);
  if (!root) return base::Fail(root.error());
  opts.ProjectRoot = *root;
  if (base::Error e = setupValidateHomePath(opts.Home, opts.ProjectRoot, *prompter.env))
    return base::Fail(e);

  // Agents are chosen before the switches, since the questions about switches are given the chosen
  // list.
  auto agents = setupResolveAgents(prompter, interactive, opts);
  if (!agents) return base::Fail(agents.error());
  plan.Agents = std::move(*agents);
  if (interactive) {
    if (base::Error e = setupWriteSelectedAgents(err, plan.Agents)) return base::Fail(e);
  }
  if (base::Error e = setupResolveBoolOptions(prompter, interactive, opts, plan.Agents)) {
    return base::Fail(e);
  }
  if (base::Error e = setupResolveTelemetryOption(prompter, interactive, opts)) {
    return base::Fail(e);
  }
  // Needs the final project root and switches, so it cannot move above the steps that settle them.
  if (base::Error e = validateProjectScopedSetupOptions(opts)) return base::Fail(e);
  if (!interactive) {
    // Fills in a default password source first, so the check on the next line judges the options
    // as the run will use them.
    setupDefaultPasswordSource(opts, *prompter.env);
    if (base::Error e = validateSetupNonInteractive(opts)) return base::Fail(e);
  }
  plan.ExistingAgentConfig = agentconfig::setupAnyExistingAgentConfig(plan.Agents, *prompter.env);
  // Without overwrite approval the run stops here, before any file is touched, instead of failing
  // halfway through the agent wiring. Agents without an existing config file need no approval.
  if (plan.ExistingAgentConfig && !opts.OverwriteExistingConfig.value) {
    return base::Fail(base::NewError(
        "setup aborted because overwrite approval was denied for existing agent config files"));
  }
  // Last on purpose: the user approves the final plan, and a refusal returns an error while the
  // vault and the config files are still untouched.
  if (interactive) {
    if (base::Error e = setupConfirmPlan(prompter, setupConfirmationFor(opts, plan))) {
      return base::Fail(e);
    }
  }
  return plan;
}

// Remembers the chosen home and defaults; only a home whose vault opened is remembered.
base::Error setupRememberHome(const setupOptions& opts, const base::Environment& env) {
  paths::CLIConfig config;
  config.HomeDir = opts.Home;
  config.AutoProtectRepos = opts.AutoProtectRepos.value;
  config.AutoInstallHooks = opts.InstallHooks.value;
  config.DefaultCapturePolicy = opts.DefaultPolicy;
  return paths::SaveConfig(config, env);
}

// The summary's settled fields; the later steps fill in the rest.
setupSummary setupSummaryStart(const setupOptions& opts, const setupPlan& plan,
                               std::string initState) {
  setupSummary summary;
  summary.VelkHome = opts.Home;
  summary.ConfigPath = plan.ConfigPath;
  summary.InitState = std::move(initState);
  summary.ProjectRoot = opts.ProjectRoot;
  summary.AutoProtectRepos = opts.AutoProtectRepos.value;
  summary.AutoInstallHooks = opts.InstallHooks.value;
  summary.DefaultPolicy = opts.DefaultPolicy;
  return summary;
}

// Reads and checks the --import file (none without one), keeping the aliases the project
// already has; its preview goes into the summary.
base::Result<std::optional<secretops::preparedImport>> setupPrepareImport(const base::Context& ctx,
                                                                          store::Handle& handle,
                                                                          cli::setupPrompter& prompter,
                                                                          const setupOptions& opts,
                                                                          setupSummary& summary) {
  // Stays empty without a project or when its binding cannot be read; the import is then prepared
  // as if no alias were taken.
  std::map<std::string, std::string> aliasesInUse;
  if (!opts.ProjectRoot.empty()) {
    if (auto view = handle.ResolveBindingView(ctx, opts.ProjectRoot)) {
      aliasesInUse = view->View.Aliases;
    }
  }
  const std::string path = base::TrimSpace(opts.ImportPath);
  if (path.empty()) return std::optional<secretops::preparedImport>();
  // The reader is handed over only for "-", so a file import never consumes the input that later
  // questions read. Aliases matter only when the items will be bound, which takes both a project
  // and `BindImports`.
  auto made = secretops::prepareImport(
      path, opts.ImportFormat, "", path == "-" ? prompter.reader : nullptr,
      !opts.ProjectRoot.empty() && opts.BindImports, aliasesInUse, *prompter.env);
  if (!made) return base::Fail(made.error());
  // Taken from the prepared items before `runSetup` moves them on and applies them.
  summary.HasImportPreview = true;
  summary.ImportPreview = secretops::importPreviewJson(*made);
  return std::optional<secretops::preparedImport>(std::move(*made));
}

// Imports and binds the items, then binds the project (when there is one).
base::Error setupApplyImportAndBinding(const base::Context& ctx, store::Handle& handle,
                                       const secretops::preparedImport* prepared,
                                       const setupOptions& opts, setupSummary& summary,
                                       const base::Environment& env) {
  // Called even when `prepared` is null, as a run without an import still passes its project and
  // options through it.
  auto imported = setupImportAndBind(ctx, handle, opts.ProjectRoot, prepared, opts);
  if (!imported) return imported.error();
  summary.Imported = std::move(*imported);
  // Without a project `HasBinding` stays false, and `runSetup` then neither refreshes the binding
  // nor passes one to the next steps.
  if (opts.ProjectRoot.empty()) return {};
  auto view = setupFinalizeBinding(ctx, handle, opts.ProjectRoot, opts, env);
  if (!view) return view.error();
  summary.HasBinding = true;
  summary.Binding = std::move(view->View);
  summary.Visible = std::move(view->References);
  return {};
}

// Writes the agents' config files and registers each agent as a consumer of the project.
base::Result<std::vector<setupAgentOutcome>> setupWireAgents(
    store::Handle& handle, const std::vector<setupAgentSpec>& agents, const setupOptions& opts,
    const base::Environment& env) {
  // Files come first because each consumer row records the config path that writing returned. An
  // error while registering leaves the files and the earlier rows in place.
  auto wired = agentconfig::setupWriteAgentConfigs(agents, opts.Home, env);
  if (!wired) return base::Fail(wired.error());
  for (const setupAgentOutcome& row : *wired) {
    store::AgentConsumer consumer;
    consumer.Name = row.ID;
    consumer.AgentID = row.ID;
    consumer.ProjectRoot = opts.ProjectRoot;
    consumer.ConfigPath = row.ConfigPath;
    if (auto saved = handle.UpsertAgentConsumer(std::move(consumer)); !saved) {
      return base::Fail(saved.error());
    }
  }
  return wired;
}

// The harness check with the brokered proof's plan under "brokered_proof" (a plan that cannot
// be made is reported there, not as a failure).
base::Result<base::Json> setupVerify(const base::Context& ctx,
                                     const std::vector<setupAgentSpec>& agents,
                                     const std::string& projectRoot,
                                     const std::vector<store::VisibleReference>& visible,
                                     const setupSteps& steps, const base::Environment& env) {
  auto verification = setupVerifyHarness(ctx, agents, steps, env);
  if (!verification) return verification;
  // The visible references must be the current ones: `runSetup` refreshes them after the first-run
  // actions so that a secret exposed there is part of this plan.
  auto proof = steps.VerifyBrokeredProof(ctx, projectRoot, visible);
  (*verification)["brokered_proof"] =
      proof
          ? std::move(*proof)
          : base::Json{{"performed", false}, {"ready", false}, {"reason", proof.error().message()}};
  return verification;
}

// Turns telemetry on when chosen and the environment allows it; gives the summary's state.
base::Result<std::string> setupApplyTelemetry(const setupOptions& opts,
                                              const base::Environment& env) {
  if (!opts.Telemetry.value) return std::string("disabled");
  // The environment overrules the user's yes. It gets its own state, so the summary can tell
  // "blocked_by_env" from a plain "disabled".
  if (telemetry::DisabledByEnv(env)) return std::string("blocked_by_env");
  auto enabled = telemetry::Store{env}.Enable(env.clock.Now());
  if (!enabled) return base::Fail(enabled.error());
  return std::string("enabled");
}

}  // namespace

// Runs in three stages: settle the plan, get the password and open the vault, then do the work
// while filling the summary. Any error ends the run and what was already written stays. `opts` is
// taken by value because the plan writes its answers into it. Questions go to `err`, so the
// caller's output holds only the summary.
base::Result<setupSummary> runSetup(const base::Context& ctx, std::istream& in, std::ostream& err,
                                    setupOptions opts, const base::Environment& env,
                                    const setupSteps& steps) {
  cli::setupPrompter prompter = cli::newSetupPrompter(&in, &err, env);
  const bool interactive = !opts.NonInteractive;
  auto plan = setupResolvePlan(ctx, prompter, interactive, opts, err);
  if (!plan) return base::Fail(plan.error());

  auto password = setupResolvePassword(prompter, opts.Home, opts);
  if (!password) return base::Fail(password.error());

  // From here on the store resolves its files under the chosen home; the variable is put back
  // when the run returns, after the prepared import (if any) was wiped.
  auto undoHome = setupSetEnv("VELK_HOME", opts.Home);
  if (!undoHome) return base::Fail(undoHome.error());
  base::ScopeExit restoreHome(std::move(*undoHome));
  // Declared before its guard, which holds a reference to it, and filled much later. Every return
  // after that point, early or not, therefore wipes the import.
  std::optional<secretops::preparedImport> prepared;
  base::ScopeExit wipeImport([&prepared] {
    if (prepared) prepared->Cleanup();
  });
  auto vault = store::Store::New(env);
  if (!vault) return base::Fail(vault.error());
  auto opened =
      setupOpenHandleWithRetry(ctx, *vault, prompter, interactive, *password, opts, steps);
  if (!opened) return base::Fail(opened.error());
  // The open handle is all the later steps need, so the password is dropped here and not kept for
  // the rest of the run.
  password->Password = base::SecretString();
  // Refers into `opened`, which must stay alive and unmoved until the run ends.
  store::Handle& handle = opened->Handle;

  if (base::Error e = setupRememberHome(opts, env)) return base::Fail(e);
  setupSummary summary = setupSummaryStart(opts, *plan, opened->InitState);

  auto made = setupPrepareImport(ctx, handle, prompter, opts, summary);
  if (!made) return base::Fail(made.error());
  prepared = std::move(*made);
  if (base::Error e = setupApplyImportAndBinding(ctx, handle, prepared ? &*prepared : nullptr, opts,
                                                 summary, env)) {
    return base::Fail(e);
  }

  if (interactive) {
    auto firstRun = setupOptionalFirstRunActions(ctx, &prompter, handle, opts.ProjectRoot);
    if (!firstRun) return base::Fail(firstRun.error());
    summary.AddedSecrets = std::move(firstRun->AddedSecrets);
    summary.Apps = std::move(firstRun->Apps);
    // A secret exposed just now is a reference of the project: the summary, the proof's plan
    // and the next steps show the binding as it is after it, not as it was before.
    const bool exposed = std::any_of(summary.AddedSecrets.begin(), summary.AddedSecrets.end(),
                                     [](const auto& row) { return !row.Reference.empty(); });
    if (exposed && summary.HasBinding) {
      // If this read fails, the view from before the first-run actions stays in the summary and
      // the run goes on.
      if (auto view = handle.ResolveBindingView(ctx, opts.ProjectRoot)) {
        summary.Binding = std::move(view->View);
        summary.Visible = std::move(view->References);
      }
    }
  }

  auto convenience = setupConvenienceUnlock(ctx, handle, opts.EnableConvenienceUnlock, steps);
  if (!convenience) return base::Fail(convenience.error());
  summary.ConvenienceUnlock = convenience->State;
  summary.ConvenienceDetail = convenience->Detail;

  auto wired = setupWireAgents(handle, plan->Agents, opts, env);
  if (!wired) return base::Fail(wired.error());
  summary.Agents = std::move(*wired);

  // Comes after the wiring so that the check sees the config files just written.
  auto verification = setupVerify(ctx, plan->Agents, opts.ProjectRoot, summary.Visible, steps, env);
  if (!verification) return base::Fail(verification.error());
  summary.Verification = std::move(*verification);

  auto telemetryState = setupApplyTelemetry(opts, env);
  if (!telemetryState) return base::Fail(telemetryState.error());
  summary.Telemetry = std::move(*telemetryState);

  // Notes and next steps depend on the convenience state and the binding, so they are made once
  // both are final.
  summary.Notes = setupNotes(plan->Agents, plan->ExistingAgentConfig, summary.ConvenienceUnlock,
                             summary.ConvenienceDetail, opts);
  summary.NextSteps =
      setupNextSteps(opts.ProjectRoot, opts.Home, summary.ConvenienceUnlock,
                     summary.ConvenienceDetail, summary.HasBinding ? &summary.Binding : nullptr);
  return summary;
}

base::Error setupCommand(const ui::Invocation& call) {
  return setupCommandWithSteps(call.ctx, call.args, call.in, call.out, call.err, call.env, {});
}

base::Error setupCommandWithSteps(const base::Context& ctx, const std::vector<std::string>& args,
                                  std::istream& in, std::ostream& out, std::ostream& err,
                                  const base::Environment& env, const setupSteps& steps) {
  auto parsed = parseSetupOptions(args, env);
  if (!parsed) return parsed.error();
  if (parsed->RootFromRepo) {
    cli::emitDeprecationWarningText(
        ctx, &err, "[velk] 'velk setup --repo' is deprecated; use --project-root instead.\n", env);
  }
  // Read before the options are moved into `runSetup`. `--json` alone changes only the output and
  // questions are still asked; `--non-interactive` implies JSON as well.
  const bool json = parsed->Options.NonInteractive || parsed->Options.JSON;
  auto summary = runSetup(ctx, in, err, std::move(parsed->Options), env, steps);
  if (!summary) return summary.error();
  if (!json) return renderSetupSummary(out, *summary);
  return cli::writeString(out, base::Encode(ToJson(*summary)) + "\n");
}

}  // namespace velk::app::setupops
