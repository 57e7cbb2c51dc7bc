// The setup run: resolution, the plan, the master password, the vault, import and binding, the
// first-run actions, convenience unlock, agent wiring, verification and telemetry.
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "app/cli/command_helpers.hpp"
#include "app/cli/deprecation_notice.hpp"
#include "app/cli/stream_write.hpp"
#include "app/cli/vault_access.hpp"
#include "app/setupops/first_run.hpp"
#include "app/setupops/screens.hpp"
#include "app/setupops/setup.hpp"
#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"
#include "store/errors.hpp"
#include "telemetry/state.hpp"

namespace velk::app::setupops {

std::function<base::Error(const base::Context&, store::Handle&)> setupEnableConvenienceUnlockFunc =
    [](const base::Context& ctx, store::Handle& handle) {
      return handle.EnableConvenienceUnlock(ctx);
    };

std::function<base::Error(const base::Context&, const store::Store&)>
    setupOpenWithConvenienceUnlockFunc = [](const base::Context& ctx, const store::Store& vault) {
      auto handle = vault.OpenWithConvenienceUnlock(ctx);
      return handle ? base::Error() : handle.error();
    };

std::function<base::Time()> setupNowFunc = [] { return base::Now(); };
std::function<void(base::Duration)> setupSleepFunc = [](base::Duration d) {
  std::this_thread::sleep_for(d);
};

namespace {

constexpr char kExistingVaultLabel[] = "Enter your VELK master password";

bool setupCanRepeatPasswordAfterEOF(const setupPrompter& prompter) {
  return prompter.file.has_value() && setupFileIsTerminal(*prompter.file);
}

// All of the input, then every trailing CR and LF removed: a password piped with `echo` must
// not end in a line break nobody can type later.
base::Result<base::SecretString> readPasswordFromInput(std::istream& in) {
  base::SecretString data;
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    data.append(chunk, static_cast<size_t>(in.gcount()));
    if (in.eof()) break;
  }
  base::SecureWipe(chunk, sizeof chunk);
  if (in.bad()) return base::Fail(base::NewError("read master password from stdin: read error"));
  while (!data.empty() && (data.back() == '\n' || data.back() == '\r')) data.pop_back();
  return data;
}

base::Result<base::SecretString> promptNewVaultPassword(setupPrompter& prompter,
                                                        const setupOptions& opts) {
  for (;;) {
    auto password = setupPromptRequiredPassword(prompter, "Choose a local VELK master password");
    if (!password) return password;
    auto confirm = setupPromptRequiredPassword(prompter, "Confirm master password");
    if (!confirm) return confirm;
    if (*password != *confirm) {
      if (base::Error err =
              writeLine(*prompter.out, "Master passwords did not match. Try again.")) {
        return base::Fail(err);
      }
      continue;
    }
    if (opts.SkipPasswordPolicy) return password;
    base::Error refused = store::EnforcePasswordPolicy(password->view());
    if (!refused) return password;
    if (base::Error err = writeLine(*prompter.out, refused.message() + " Try again.")) {
      return base::Fail(err);
    }
  }
}

struct setupHandle {
  store::Handle Handle;
  std::string InitState;  // "existing" or "created"
};

base::Result<store::Handle> openInstallingAuditKey(const store::Store& vault,
                                                   const base::Context& ctx,
                                                   std::string_view password) {
  auto handle = openWithPasswordFunc(vault, ctx, password);
  if (handle) setAuditHMACKey(*handle);
  return handle;
}

// Opens the existing vault, or creates it (the policy checked again unless skipped).
base::Result<setupHandle> setupEnsureHandle(const base::Context& ctx, const store::Store& vault,
                                            std::string_view password, bool vaultExists,
                                            const setupOptions& opts) {
  if (vaultExists) {
    auto handle = openInstallingAuditKey(vault, ctx, password);
    if (!handle) return base::Fail(handle.error());
    return setupHandle{std::move(*handle), "existing"};
  }
  if (!opts.SkipPasswordPolicy) {
    if (base::Error err = store::EnforcePasswordPolicy(password)) return base::Fail(err);
  }
  if (base::Error err = vault.Init(ctx, password)) return base::Fail(err);
  auto handle = openInstallingAuditKey(vault, ctx, password);
  if (!handle) return base::Fail(handle.error());
  return setupHandle{std::move(*handle), "created"};
}

// `setupEnsureHandle`; an interactive run asks again after a wrong password for an existing
// vault, as often as it takes.
base::Result<setupHandle> setupOpenHandleWithRetry(const base::Context& ctx,
                                                   const store::Store& vault,
                                                   setupPrompter& prompter, bool interactive,
                                                   setupPassword& password,
                                                   const setupOptions& opts) {
  for (;;) {
    auto opened =
        setupEnsureHandle(ctx, vault, password.Password.view(), password.VaultExists, opts);
    if (opened || !interactive || !password.VaultExists ||
        !base::Is(opened.error(), store::ErrInvalidMasterPassword)) {
      return opened;
    }
    if (base::Error err = writeLine(*prompter.out, "invalid master password")) {
      return base::Fail(err);
    }
    auto again = setupPromptRequiredPassword(prompter, kExistingVaultLabel);
    if (!again) return base::Fail(again.error());
    password.Password = std::move(*again);
  }
}

// One convenience-unlock step under its own time limit.
base::Error runConvenienceStep(const base::Context& ctx,
                               const std::function<base::Error(const base::Context&)>& step) {
  if (kSetupConvenienceStepTimeout <= base::Duration::zero()) return step(ctx);
  auto [limited, cancel] = base::WithTimeout(ctx, kSetupConvenienceStepTimeout);
  base::Error err = step(limited);
  cancel();
  return err;
}

base::Error setupVerifyConvenienceUnlockWithRetry(const base::Context& ctx,
                                                  const store::Store& vault) {
  const int attempts = std::max(1, kSetupConvenienceVerifyAttempts);
  base::Error err;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    err = setupOpenWithConvenienceUnlockFunc(ctx, vault);
    if (!err || !setupConvenienceUnlockUnavailable(err) || attempt == attempts) return err;
    if (base::Error done = ctx.Err()) return done;
    setupSleepFunc(kSetupConvenienceVerifyPause);
  }
  return err;
}

}  // namespace

// --- master password -------------------------------------------------------------------------

base::Result<base::SecretString> setupPromptRequiredPassword(setupPrompter& prompter,
                                                             std::string_view label) {
  for (;;) {
    auto attempt = promptPasswordAttempt(prompter, label);
    if (!attempt) return base::Fail(attempt.error());
    if (!attempt->text.empty()) return std::move(attempt->text);
    if (attempt->eof) {
      if (!setupCanRepeatPasswordAfterEOF(prompter)) {
        return base::Fail(base::NewError("master password is required"));
      }
      // A terminal can deliver more input after an end-of-file key.
      if (prompter.reader != nullptr) prompter.reader->clear();
    }
    if (base::Error err = writeLine(*prompter.out, "Master password is required. Try again.")) {
      return base::Fail(err);
    }
  }
}

base::Result<setupPassword> setupResolvePassword(setupPrompter& prompter, std::string_view home,
                                                 const setupOptions& opts) {
  setupPassword result;
  result.VaultExists = static_cast<bool>(base::Stat(base::JoinPath(home, "vault.json.enc")));
  const std::string envName = base::TrimSpace(opts.MasterPasswordEnv);
  if (!envName.empty()) {
    base::SecretString value(base::Getenv(envName).value_or(""));
    if (base::TrimSpace(value.view()).empty()) {
      return base::Fail(base::NewError("master password env {} is empty", base::Quote(envName)));
    }
    result.Password = std::move(value);
    return result;
  }
  if (opts.MasterPasswordStdin) {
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
  return base::SetenvWithUndo(name, value);
}

// --- convenience unlock ----------------------------------------------------------------------

bool setupConvenienceUnlockUnavailable(const base::Error& err) {
  return base::Is(err, store::ErrKeyringUnavailable) || base::Is(err, base::ErrDeadlineExceeded);
}

std::string setupConvenienceUnlockDetail(const base::Error& err) {
  if (!err) return "";
  const std::string message = base::TrimSpace(err.message());
  if (message.empty()) return "";
  const std::string& unavailable = store::ErrKeyringUnavailable.message();
  if (message == unavailable || base::Is(err, base::ErrDeadlineExceeded)) {
    return "OS keyring access did not complete during setup";
  }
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

base::Result<setupConvenienceOutcome> setupConvenienceUnlock(const base::Context& ctx,
                                                             store::Handle& handle,
                                                             const setupOptionalBool& choice) {
  if (!choice.value) return setupConvenienceOutcome{"disabled", ""};
  base::Error err = runConvenienceStep(
      ctx, [&](const base::Context& c) { return setupEnableConvenienceUnlockFunc(c, handle); });
  if (!err) {
    err = runConvenienceStep(ctx, [&](const base::Context& c) {
      return setupVerifyConvenienceUnlockWithRetry(c, handle.store());
    });
  }
  if (!err) return setupConvenienceOutcome{"enabled", ""};
  if (!setupConvenienceUnlockUnavailable(err)) return base::Fail(err);
  const std::string detail = setupConvenienceUnlockDetail(err);
  if (choice.source == "always") return base::Fail(setupConvenienceUnlockRequiredError(detail));
  return setupConvenienceOutcome{"unavailable", detail};
}

// --- the run ---------------------------------------------------------------------------------

base::Result<setupSummary> runSetup(const base::Context& ctx, std::istream& in, std::ostream& err,
                                    setupOptions opts) {
  setupPrompter prompter = newSetupPrompter(&in, &err);
  const bool interactive = !opts.NonInteractive;
  if (interactive) {
    if (base::Error e = setupWriteIntroFunc(err)) return base::Fail(e);
  }

  auto home = setupResolveHome(prompter, interactive, opts);
  if (!home) return base::Fail(home.error());
  opts.Home = home->Home;
  if (!base::TrimSpace(opts.ProjectRoot).empty()) {
    auto root = store::CanonicalProjectRoot(ctx, opts.ProjectRoot);
    if (!root) return base::Fail(root.error());
    opts.ProjectRoot = *root;
  } else {
    opts.ProjectRoot.clear();
    if (interactive) {
      auto offered = setupOfferCurrentRepository(ctx, prompter, opts.Home);
      if (!offered) return base::Fail(offered.error());
      opts.ProjectRoot = *offered;
    }
  }
  if (base::Error e = setupValidateHomePath(opts.Home, opts.ProjectRoot)) return base::Fail(e);
  auto agents = setupResolveAgents(prompter, interactive, opts);
  if (!agents) return base::Fail(agents.error());
  if (interactive) {
    if (base::Error e = setupWriteSelectedAgentsFunc(err, *agents)) return base::Fail(e);
  }
  if (base::Error e = setupResolveBoolOptions(prompter, interactive, opts, *agents)) {
    return base::Fail(e);
  }
  if (base::Error e = setupResolveTelemetryOption(prompter, interactive, opts)) {
    return base::Fail(e);
  }
  if (base::Error e = validateProjectScopedSetupOptions(opts)) return base::Fail(e);
  if (!interactive) {
    setupDefaultPasswordSource(opts);
    if (base::Error e = validateSetupNonInteractive(opts)) return base::Fail(e);
  }
  const bool existingAgentConfig = agentconfig::setupAnyExistingAgentConfig(*agents);
  if (existingAgentConfig && !opts.OverwriteExistingConfig.value) {
    return base::Fail(base::NewError(
        "setup aborted because overwrite approval was denied for existing agent config files"));
  }
  if (interactive) {
    setupConfirmationPlan plan;
    plan.Home = opts.Home;
    plan.ProjectRoot = opts.ProjectRoot;
    plan.Agents = *agents;
    plan.AutoProtectRepos = opts.AutoProtectRepos.value;
    plan.ImportPath = opts.ImportPath;
    plan.BindImports = opts.BindImports;
    plan.InstallHooks = opts.InstallHooks.value;
    plan.ConvenienceUnlock = opts.EnableConvenienceUnlock.value;
    plan.Telemetry = opts.Telemetry.value;
    plan.ExistingAgentConfig = existingAgentConfig;
    if (base::Error e = setupConfirmPlan(prompter, plan)) return base::Fail(e);
  }

  auto password = setupResolvePassword(prompter, opts.Home, opts);
  if (!password) return base::Fail(password.error());

  // From here on the store resolves its files under the chosen home; the variable is put back
  // when the run returns, after the prepared import (if any) was wiped.
  auto undoHome = setupSetEnv("VELK_HOME", opts.Home);
  if (!undoHome) return base::Fail(undoHome.error());
  base::ScopeExit restoreHome(std::move(*undoHome));
  std::optional<secretops::preparedImport> prepared;
  base::ScopeExit wipeImport([&prepared] {
    if (prepared) prepared->Cleanup();
  });
  auto vault = newVaultStoreFunc();
  if (!vault) return base::Fail(vault.error());
  auto opened = setupOpenHandleWithRetry(ctx, *vault, prompter, interactive, *password, opts);
  if (!opened) return base::Fail(opened.error());
  password->Password = base::SecretString();
  store::Handle& handle = opened->Handle;

  // Only a home whose vault opened with this password is remembered.
  paths::CLIConfig config;
  config.HomeDir = opts.Home;
  config.AutoProtectRepos = opts.AutoProtectRepos.value;
  config.AutoInstallHooks = opts.InstallHooks.value;
  config.DefaultCapturePolicy = opts.DefaultPolicy;
  if (base::Error e = paths::SaveConfig(config)) return base::Fail(e);

  setupSummary summary;
  summary.VelkHome = opts.Home;
  summary.ConfigPath = home->ConfigPath;
  summary.InitState = opened->InitState;
  summary.ProjectRoot = opts.ProjectRoot;
  summary.AutoProtectRepos = opts.AutoProtectRepos.value;
  summary.AutoInstallHooks = opts.InstallHooks.value;
  summary.DefaultPolicy = opts.DefaultPolicy;

  std::map<std::string, std::string> aliasesInUse;
  if (!opts.ProjectRoot.empty()) {
    if (auto view = handle.ResolveBindingView(ctx, opts.ProjectRoot)) {
      aliasesInUse = view->View.Aliases;
    }
  }
  if (!base::TrimSpace(opts.ImportPath).empty()) {
    const std::string path = base::TrimSpace(opts.ImportPath);
    auto made = secretops::prepareImport(
        path, opts.ImportFormat, "", path == "-" ? prompter.reader : nullptr,
        !opts.ProjectRoot.empty() && opts.BindImports, aliasesInUse);
    if (!made) return base::Fail(made.error());
    prepared = std::move(*made);
    summary.HasImportPreview = true;
    summary.ImportPreview = secretops::importPreviewJson(*prepared);
  }
  auto imported =
      setupImportAndBind(ctx, handle, opts.ProjectRoot, prepared ? &*prepared : nullptr, opts);
  if (!imported) return base::Fail(imported.error());
  summary.Imported = std::move(*imported);

  if (!opts.ProjectRoot.empty()) {
    auto view = setupFinalizeBinding(ctx, handle, opts.ProjectRoot, opts);
    if (!view) return base::Fail(view.error());
    summary.HasBinding = true;
    summary.Binding = std::move(view->View);
    summary.Visible = std::move(view->References);
  }

  if (interactive) {
    auto firstRun = setupOptionalFirstRunActions(ctx, &prompter, handle, opts.ProjectRoot);
    if (!firstRun) return base::Fail(firstRun.error());
    summary.AddedSecrets = std::move(firstRun->AddedSecrets);
    summary.Apps = std::move(firstRun->Apps);
  }

  auto convenience = setupConvenienceUnlock(ctx, handle, opts.EnableConvenienceUnlock);
  if (!convenience) return base::Fail(convenience.error());
  summary.ConvenienceUnlock = convenience->State;
  summary.ConvenienceDetail = convenience->Detail;

  auto wired = agentconfig::setupWriteAgentConfigs(*agents, opts.Home);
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
  summary.Agents = std::move(*wired);

  auto verification = setupVerifyHarness(ctx, *agents);
  if (!verification) return base::Fail(verification.error());
  auto proof = setupVerifyBrokeredProofFunc(ctx, opts.ProjectRoot, summary.Visible);
  (*verification)["brokered_proof"] =
      proof
          ? std::move(*proof)
          : base::Json{{"performed", false}, {"ready", false}, {"reason", proof.error().message()}};
  summary.Verification = std::move(*verification);

  if (!opts.Telemetry.value) {
    summary.Telemetry = "disabled";
  } else if (telemetry::DisabledByEnv()) {
    summary.Telemetry = "blocked_by_env";
  } else {
    auto enabled = telemetry::Store{}.Enable(setupNowFunc());
    if (!enabled) return base::Fail(enabled.error());
    summary.Telemetry = "enabled";
  }

  summary.Notes = setupNotes(*agents, existingAgentConfig, summary.ConvenienceUnlock,
                             summary.ConvenienceDetail, opts);
  summary.NextSteps =
      setupNextSteps(opts.ProjectRoot, opts.Home, summary.ConvenienceUnlock,
                     summary.ConvenienceDetail, summary.HasBinding ? &summary.Binding : nullptr);
  return summary;
}

base::Error setupCommand(const base::Context& ctx, const std::vector<std::string>& args,
                         std::istream& in, std::ostream& out, std::ostream& err) {
  auto parsed = parseSetupOptions(args);
  if (!parsed) return parsed.error();
  if (parsed->RootFromRepo) {
    emitDeprecationWarningText(
        ctx, &err, "[velk] 'velk setup --repo' is deprecated; use --project-root instead.\n");
  }
  const bool json = parsed->Options.NonInteractive || parsed->Options.JSON;
  auto summary = runSetup(ctx, in, err, std::move(parsed->Options));
  if (!summary) return summary.error();
  if (!json) return renderSetupSummary(out, *summary);
  return writeString(out, base::Encode(ToJson(*summary)) + "\n");
}

}  // namespace velk::app::setupops
