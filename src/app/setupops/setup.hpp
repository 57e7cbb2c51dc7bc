// `velk setup`: the guided machine setup. It chooses the velk home, creates or opens the vault,
// optionally imports secrets and binds one project, wires coding agents, checks the MCP server,
// plans a first brokered proof and reports what it did.
//
// The run completes its options from flags, the environment, the saved CLI configuration and
// (interactively) questions, and writes nothing before the vault has been opened or created with
// the given password: only then is velk-cli.json saved. Prompts and stages go to standard
// error; only the summary goes to standard output. Everything runs on the calling thread; the
// process's VELK_HOME is set for the length of a run and put back when it returns.
//
// The operations a test may want to replace are package-level function variables whose
// defaults are the real operations; swap them only while no run is in progress.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/prompter.hpp"
#include "app/secretops/import_cmd.hpp"
#include "app/setupops/types.hpp"
#include "app/ui/invocation.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "store/store.hpp"

namespace velk::app::setupops {

// --- the command -----------------------------------------------------------------------------

struct setupSteps;

// The handler of the root command "setup": parses the options, announces a deprecated --repo,
// runs the setup and writes the summary (human form, or one compact JSON object without
// "_schema" under --json or --non-interactive). On an error nothing goes to `out`.
base::Error setupCommand(const ui::Invocation& call);
// `setupCommand` with the given steps.
base::Error setupCommandWithSteps(const base::Context& ctx, const std::vector<std::string>& args,
                                  std::istream& in, std::ostream& out, std::ostream& err,
                                  const base::Environment& env, const setupSteps& steps);

// --- options ---------------------------------------------------------------------------------

struct parsedSetupOptions {
  setupOptions Options;
  bool RootFromRepo = false;  // the project root came from the deprecated --repo
};

// The flags of `velk setup` (flag set "setup"), then the checks: no argument after the flags
// (the usage line), one password source, standard input not used twice, --repo and
// --project-root agreeing; the project root and import path are trimmed and "~"-expanded.
base::Result<parsedSetupOptions> parseSetupOptions(const std::vector<std::string>& args,
                                                   const base::Environment& env);

// --- resolution ------------------------------------------------------------------------------

struct setupHomeChoice {
  std::string Home;
  std::string ConfigPath;  // velk-cli.json
};

// "~" alone is the user's home directory, "~/rest" the rest under it; any other path unchanged.
// Only a "~" form can fail (no home directory).
base::Result<std::string> expandHome(std::string_view path, const base::Environment& env);
// ".velk" under the user's home directory, or the relative ".velk" without one.
std::string defaultSetupHome(const base::Environment& env);
// False for a blank path, a path that cannot be stat'ed, and a path at or under the system's
// temporary directory.
bool setupSavedHomeLooksUsable(std::string_view path, const base::Environment& env);
// The velk home: --velk-home, else a non-blank VELK_HOME, else a usable saved home, else
// `defaultSetupHome`. A given home and VELK_HOME are expanded, made absolute and cleaned; an
// interactive run asks "Local VELK data directory" with the candidate as its default.
base::Result<setupHomeChoice> setupResolveHome(cli::setupPrompter& prompter, bool interactive,
                                               const setupOptions& opts);
// Refuses a home that is a symbolic link, not a directory, group or world accessible, or lies
// inside the project directory (the working directory without a project).
base::Error setupValidateHomePath(std::string_view home, std::string_view projectRoot,
                                  const base::Environment& env);
// Whether `path` is `base` or lies under it, compared lexically after cleaning.
bool withinPath(std::string_view path, std::string_view base);
// In an interactive run without --project-root whose working directory lies in a git working
// tree: offers to protect that repository now (default yes) and returns its canonical root, or
// "" when not offered or declined. Not offered when the velk home lies inside the repository.
base::Result<std::string> setupOfferCurrentRepository(const base::Context& ctx,
                                                      cli::setupPrompter& prompter,
                                                      std::string_view home);
// The agents to wire: the --agent ids, none in a non-interactive run without them, else the
// menu's answer.
base::Result<std::vector<setupAgentSpec>> setupResolveAgents(cli::setupPrompter& prompter,
                                                             bool interactive,
                                                             const setupOptions& opts);
// Decides every undecided switch, the optional import and the overwrite approval, asking in an
// interactive run.
base::Error setupResolveBoolOptions(cli::setupPrompter& prompter, bool interactive, setupOptions& opts,
                                    const std::vector<setupAgentSpec>& agents);
base::Error setupResolveTelemetryOption(cli::setupPrompter& prompter, bool interactive,
                                        setupOptions& opts);
// "project-scoped setup options require --project-root" for --bind-imports, --bind-item or
// --alias without a project.
base::Error validateProjectScopedSetupOptions(const setupOptions& opts);
// A non-interactive run needs --master-password-env or --master-password-stdin; a set
// VELK_MASTER_PASSWORD stands for `--master-password-env VELK_MASTER_PASSWORD` when neither is
// given (`setupDefaultPasswordSource`).
base::Error validateSetupNonInteractive(const setupOptions& opts);
void setupDefaultPasswordSource(setupOptions& opts, const base::Environment& env);

// --- the flow --------------------------------------------------------------------------------

// The real steps of `setupSteps`: `Store::OpenWithPassword`, `Handle::EnableConvenienceUnlock`,
// `Store::OpenWithConvenienceUnlock` keeping only the error, and `mcp::Serve`.
base::Result<store::Handle> setupOpenWithPassword(const base::Context& ctx,
                                                  const store::Store& vault,
                                                  std::string_view password);
base::Error setupEnableConvenienceUnlock(const base::Context& ctx, store::Handle& handle);
base::Error setupOpenWithConvenienceUnlock(const base::Context& ctx, const store::Store& vault);
base::Error setupServeMCP(const base::Context& ctx, std::istream& in, std::ostream& out,
                          const base::Environment& env);
base::Result<base::Json> setupVerifyBrokeredProof(
    const base::Context& ctx, std::string_view projectRoot,
    const std::vector<store::VisibleReference>& visible);

// The steps of setup that open the vault, reach the keyring, the MCP server and the proof plan;
// each starts as the real one.
struct setupSteps {
  // Opening the vault with the master password (`Store::OpenWithPassword`).
  std::function<base::Result<store::Handle>(const base::Context&, const store::Store&,
                                            std::string_view)>
      OpenWithPassword = setupOpenWithPassword;
  std::function<base::Error(const base::Context&, store::Handle&)> EnableConvenienceUnlock =
      setupEnableConvenienceUnlock;
  std::function<base::Error(const base::Context&, const store::Store&)> OpenWithConvenienceUnlock =
      setupOpenWithConvenienceUnlock;
  // The MCP server the harness check runs.
  std::function<base::Error(const base::Context&, std::istream&, std::ostream&,
                            const base::Environment&)>
      Serve = setupServeMCP;
  // The proof plan.
  std::function<base::Result<base::Json>(const base::Context&, std::string_view,
                                         const std::vector<store::VisibleReference>&)>
      VerifyBrokeredProof = setupVerifyBrokeredProof;
};

// The body of `velk setup`; questions and stages go to `err`.
base::Result<setupSummary> runSetup(const base::Context& ctx, std::istream& in, std::ostream& err,
                                    setupOptions opts, const base::Environment& env,
                                    const setupSteps& steps = {});

struct setupPassword {
  base::SecretString Password;
  bool VaultExists = false;
};
// The master password: from the named environment variable (used as set), from the whole of
// standard input (trailing CR/LF removed), or asked (an existing vault once; a new one twice,
// repeated until both answers agree and the policy accepts them).
base::Result<setupPassword> setupResolvePassword(cli::setupPrompter& prompter, std::string_view home,
                                                 const setupOptions& opts);
// One non-blank password answer; a blank one is asked again unless input ended on a
// non-terminal ("master password is required").
base::Result<base::SecretString> setupPromptRequiredPassword(cli::setupPrompter& prompter,
                                                             std::string_view label);

// Sets a process environment variable and gives the step that puts the old value back (or
// removes the variable when it was unset).
base::Result<std::function<void()>> setupSetEnv(std::string_view name, std::string_view value);

// Why convenience unlock is unavailable, for the summary ("" for no error).
std::string setupConvenienceUnlockDetail(const base::Error& err);
// "convenience unlock was required but is unavailable", with ": " and the detail in display
// form when there is one.
base::Error setupConvenienceUnlockRequiredError(std::string_view detail);
// The error means the keyring cannot serve (it wraps the keyring-unavailable error, or a
// deadline passed).
bool setupConvenienceUnlockUnavailable(const base::Error& err);

struct setupConvenienceOutcome {
  std::string State;  // "enabled", "disabled" or "unavailable"
  std::string Detail;
};
// Convenience unlock for a switch that is on: enable it on the handle, then check that the
// store opens with it; an unavailable keyring gives "unavailable" (or the required error when
// the switch came from "always").
base::Result<setupConvenienceOutcome> setupConvenienceUnlock(const base::Context& ctx,
                                                             store::Handle& handle,
                                                             const setupOptionalBool& choice,
                                                             const setupSteps& steps = {});

// Convenience-unlock limits.
inline constexpr base::Duration kSetupConvenienceStepTimeout = std::chrono::seconds(30);
inline constexpr int kSetupConvenienceVerifyAttempts = 3;
inline constexpr base::Duration kSetupConvenienceVerifyPause = std::chrono::milliseconds(200);

// --- import, binding and verification --------------------------------------------------------

// The prepared import (none without --import), then a check that every --alias names a live
// item, then each --bind-item bound to the project; the imported rows, then the bound ones.
base::Result<std::vector<store::ImportedItem>> setupImportAndBind(
    const base::Context& ctx, store::Handle& handle, std::string_view projectRoot,
    const secretops::preparedImport* prepared, const setupOptions& opts);
// Binds the project with the --alias map (the binding's current aliases win), the default
// policy and the hook switch; gives the project view afterwards.
base::Result<store::BindingView> setupFinalizeBinding(const base::Context& ctx,
                                                      store::Handle& handle,
                                                      std::string_view projectRoot,
                                                      const setupOptions& opts,
                                                      const base::Environment& env);
// The in-process MCP check over one tools/list request: {"agents": [...], "mcp": {"ready":
// true, "tools": [...]}}.
base::Result<base::Json> setupVerifyHarness(const base::Context& ctx,
                                            const std::vector<setupAgentSpec>& agents,
                                            const setupSteps& steps, const base::Environment& env);
// The plan of a first brokered proof (nothing is run): "performed", "ready", "state",
// "rescue" and, as the case has them, "reason", "reference" and "command".
base::Result<base::Json> setupVerifyBrokeredProof(
    const base::Context& ctx, std::string_view projectRoot,
    const std::vector<store::VisibleReference>& visible);
// The proof run for the project and reference, with both quoted for a POSIX shell.
std::string setupBrokeredProofCommand(std::string_view projectRoot, std::string_view reference);
// The first visible reference's alias (as stored) when not blank, else its named reference;
// "" without references.
std::string setupFirstExecutableProofReference(const std::vector<store::VisibleReference>& visible);
// The smallest alias in byte order; "" for none.
std::string setupFirstProofReferenceFromAliases(const std::map<std::string, std::string>& aliases);

std::vector<std::string> setupNotes(const std::vector<setupAgentSpec>& agents,
                                    bool existingAgentConfig, std::string_view convenienceState,
                                    std::string_view convenienceDetail, const setupOptions& opts);
std::vector<std::string> setupNextSteps(std::string_view projectRoot, std::string_view home,
                                        std::string_view convenienceState,
                                        std::string_view convenienceDetail,
                                        const store::Binding* binding);

}  // namespace velk::app::setupops
