// `velk doctor` and `velk proof`: checking one installation from the outside.
//
// The doctor looks at the daemon (does it answer, with which version and audit health), the
// vault (does it open in this process), the project (binding and git hooks), the `velk` found on
// PATH and the managed agent wrappers, and writes one report: a JSON object or an aligned table.
// Failed checks never fail the command. `--fix` applies three repairs: the home directory's
// permissions, the home's own daemon socket when no daemon answers on it, and starting the
// daemon. `--target` instead asks the daemon to check one integration target.
//
// `proof` runs one brokered command whose child only tests that a variable holding the secret
// is not empty, and says PASS or FAIL; the run's own output is dropped, so no value is shown.
//
// Everything runs on the calling thread. The daemon probes, the wrapper diagnostics and the
// audit chain check are the members of a `doctorProbes` record the caller may replace.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentconfig/diagnostics.hpp"
#include "app/auditops/audit_cmd.hpp"
#include "app/cli/starter.hpp"
#include "app/ui/family_types.hpp"
#include "app/ui/invocation.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "daemonclient/status.hpp"
#include "hooks/hooks.hpp"
#include "integrations/integrations.hpp"

namespace velk::app::doctorops {

// The part of the report that is written as JSON, members in this order.
struct doctorJSONReport {
  bool DaemonRunning = false;            // "daemon_running"
  std::string VaultState = "missing";    // "vault_state": "missing", "locked" or "unlocked"
  std::string BindingState = "unknown";  // "binding_state": unknown, bound, unbound, error
  bool HooksInstalled = false;           // "hooks_installed"
  hooks::Diagnostics Hooks;              // "hooks"
  std::string RepoProtectionState;       // "repo_protection_state"
  bool PathShadowed = false;             // "path_shadowed"
  bool PathHasNewer = false;             // "path_has_newer"
  bool AgentMCPWrappersOK = true;        // "agent_mcp_wrappers_ok"
  bool AuditDegraded = false;            // "audit_degraded"
  bool ProcessIdentityDegraded = false;  // "process_identity_degraded"
  int VersionMajor = 0;                  // "version_major"
  int VersionMinor = 0;                  // "version_minor"
  int VersionPatch = 0;                  // "version_patch"
};
base::OrderedJson ToJson(const doctorJSONReport& v);

// One doctor run: the JSON part and what only the table shows.
struct doctorReport : doctorJSONReport {
  std::string DaemonVersion;
  bool VersionMismatch = false;
  std::string ProjectRoot;
  int RedactorMinLength = 6;
  bool RedactorANSIAware = false;
  std::vector<std::string> FixesAttempted;
  std::vector<std::string> FixesSucceeded;
  std::vector<std::string> FixesFailed;
  std::string DaemonDetail = "daemon is not reachable; run velk daemon start or retry the command";
  std::string VaultDetail = "vault is not initialized or cannot be unlocked";
  std::string BindingDetail = "project binding was not checked";
  std::string AuditDetail = "audit subsystem reports healthy or unknown state";
  std::string ProcessIdentityDetail =
      "process binding identity probe reports healthy or unknown state";
  std::string VersionMismatchDetail;
  std::string PathDetail = "velk executable PATH resolution looks consistent";
  std::string WrappersDetail = "managed agent MCP wrappers look consistent";
};

// --- probes ------------------------------------------------------------------------------------

struct doctorStatusProbe {
  bool Running = false;
  daemonclient::StatusResponse Status;
};
struct doctorPingProbe {
  std::string Version;
  bool Answered = false;
};
// Each connects through the starter without starting a daemon, makes one call and closes the
// client; no starter, a failed connect or a failed call counts as not answering.
doctorStatusProbe doctorRuntimeStatus(const base::Context& ctx, const cli::starterPtr& st);
doctorPingProbe doctorDaemonPing(const base::Context& ctx, const cli::starterPtr& st);

// The probes the checks and repairs make; each starts as the real one.
struct doctorProbes {
  std::function<doctorStatusProbe(const base::Context& ctx, const cli::starterPtr& st)> RuntimeStatus =
      doctorRuntimeStatus;
  std::function<doctorPingProbe(const base::Context& ctx, const cli::starterPtr& st)> DaemonPing =
      doctorDaemonPing;
  // The problems of the managed agent MCP wrappers as one text; empty when they look sound.
  std::function<std::string(const base::Environment& env)> WrapperProblems =
      agentconfig::detectManagedAgentMCPWrapperProblems;
  // The audit chain as `velk audit verify` judges it.
  std::function<base::Result<auditops::auditChainCheck>(const base::Context& ctx,
                                                        const base::Environment& env)>
      AuditChain = auditops::checkAuditChain;
};

// `velk doctor [--json] [--fix] [--project-root <path>] [--target <id>] [--profile <id>]`.
// Only bad arguments and failed writes are errors.
base::Error doctorCommand(const ui::Invocation& call);

// Runs every check; never fails.
doctorReport buildDoctorReport(const base::Context& ctx, const base::Environment& env,
                               std::string_view projectRoot, const cli::starterPtr& st,
                               const doctorProbes& probes = {});

// The binding detail for a binding error: the repair of a missing item, else the error text.
std::string doctorBindingFailureDetail(std::string_view projectRoot, const base::Error& err,
                                       const base::Environment& env);

// Sets the version mismatch and its detail when the two versions, each without one leading "v"
// and trimmed, are both non-empty and differ as text.
void applyDoctorVersionRule(doctorReport& report, std::string_view cliVersion,
                            std::string_view daemonVersion);

// Applies the repairs in order, recording each attempt, success and failure in the report.
void applyDoctorFixes(const base::Context& ctx, const base::Environment& env, doctorReport& report,
                      const cli::starterPtr& st, const doctorProbes& probes = {});

// Removes the daemon socket at `socketPath` when it is a socket on which nothing accepts a
// connection; a regular file, a directory, a link or a live socket stays. Gives the number
// removed (0 or 1); a failed lookup other than "does not exist" or a failed removal is the error.
base::Result<int> removeStaleDaemonSocket(std::string_view socketPath);

// The aligned table; only the flush's write error is returned.
base::Error renderDoctorHumanWithColor(std::ostream& out, const ui::ColorOptions& opts,
                                       const doctorReport& report);

// The integration doctor: starts the daemon when needed and asks it about one target.
base::Error doctorIntegrationCommand(const base::Context& ctx, std::string_view targetID,
                                     std::string_view profileID, bool json, std::ostream& out,
                                     const cli::starterPtr& st);
base::Error renderIntegrationDoctorHuman(std::ostream& out,
                                         const integrations::DoctorResponse& response);

// `velk proof --secret <name|alias> [--project-root <path>]`: one brokered run of
// `sh -c 'test -n "$VELK_SETUP_PROOF"'` with the secret in VELK_SETUP_PROOF; PASS or FAIL.
// `err` is never written to.
base::Error proofCommand(const ui::Invocation& call);
// `proofCommand` with the brokered run it makes (`proofCommand` passes the body of `run`).
using proofRunFunc =
    std::function<base::Error(const base::Context& ctx, const std::vector<std::string>& args,
                              std::ostream& out, std::ostream& err, const cli::starterPtr& st)>;
base::Error proofCommandWithRun(const base::Context& ctx, const std::vector<std::string>& args,
                                std::ostream& out, const cli::starterPtr& st,
                                const proofRunFunc& run, const base::Environment& env);

}  // namespace velk::app::doctorops
