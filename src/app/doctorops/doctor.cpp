// The doctor command and its report.
#include "app/doctorops/doctor.hpp"

#include "agentconfig/diagnostics.hpp"
#include "app/cli/global_flags.hpp"
#include "app/cli/json_output.hpp"
#include "app/cli/output.hpp"
#include "app/cli/path_diagnostics.hpp"
#include "app/cli/terminal_helpers.hpp"
#include "app/cli/vault_access.hpp"
#include "app/cli/version_parts.hpp"
#include "app/ui/render.hpp"
#include "base/flags.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "daemonclient/client.hpp"
#include "daemonclient/version.hpp"
#include "store/bindings.hpp"
#include "store/store.hpp"

namespace velk::app::doctorops {
namespace {

constexpr char kDoctorUsage[] =
    "usage: velk doctor [--json] [--fix] [--project-root <path>] [--target <integration-id>] "
    "[--profile <profile-id>]";

// One leading "v" removed, then trimmed.
std::string cleanVersion(std::string_view version) {
  if (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  return base::TrimSpace(version);
}

}  // namespace

// A null starter, a failed connection and a failed status call all give the same default probe, so
// the report cannot tell these cases apart.
doctorStatusProbe doctorRuntimeStatus(const base::Context& ctx, const cli::starterPtr& st) {
  if (!st) return {};
  auto client = st->Connect(ctx);
  if (!client) return {};
  // The result is held while the connection is closed, and only then checked, so a failed call
  // closes the client too.
  auto status = daemonclient::CallStatus(**client, ctx);
  (void)(*client)->Close();  // fails only when already closed
  if (!status) return {};
  return {true, std::move(*status)};
}

// Opens a connection of its own instead of sharing the one used for the status, and folds its
// failures into the default probe in the same way.
doctorPingProbe doctorDaemonPing(const base::Context& ctx, const cli::starterPtr& st) {
  if (!st) return {};
  auto client = st->Connect(ctx);
  if (!client) return {};
  auto ping = (*client)->Ping(ctx);
  (void)(*client)->Close();  // fails only when already closed
  if (!ping) return {};
  // Filled by position: here the version comes before the flag, whereas the status probe has its
  // flag first.
  return {ping->Version, true};
}

// Keys come out in the order they are assigned here. The explanatory texts, such as VaultDetail
// and AuditDetail, and the daemon version are not part of the JSON form.
base::OrderedJson ToJson(const doctorJSONReport& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["daemon_running"] = v.DaemonRunning;
  j["vault_state"] = v.VaultState;
  j["binding_state"] = v.BindingState;
  j["hooks_installed"] = v.HooksInstalled;
  j["hooks"] = hooks::ToJson(v.Hooks);
  j["repo_protection_state"] = v.RepoProtectionState;
  j["path_shadowed"] = v.PathShadowed;
  j["path_has_newer"] = v.PathHasNewer;
  j["agent_mcp_wrappers_ok"] = v.AgentMCPWrappersOK;
  j["audit_degraded"] = v.AuditDegraded;
  j["process_identity_degraded"] = v.ProcessIdentityDegraded;
  j["version_major"] = v.VersionMajor;
  j["version_minor"] = v.VersionMinor;
  j["version_patch"] = v.VersionPatch;
  return j;
}

base::Error doctorCommand(const ui::Invocation& call) {
  const base::Context& ctx = call.ctx;
  const std::vector<std::string>& args = call.args;
  std::ostream& out = call.out;
  const cli::starterPtr& st = call.starter;
  base::FlagSet fs("doctor");
  bool* jsonFlag = fs.Bool("json", false, "print JSON output");
  std::string* projectRootFlag = fs.String("project-root", ".", "project to check");
  bool* fix = fs.Bool("fix", false, "apply the safe repairs");
  std::string* target = fs.String("target", "", "integration target to diagnose");
  std::string* profile = fs.String("profile", "", "integration profile of the target");
  if (base::Error err = fs.Parse(args)) return err;
  if (fs.NArg() > 0) return base::NewError(kDoctorUsage);

  // JSON can be asked for after the command word or through the global flags; either is enough.
  const bool json = *jsonFlag || cli::globalFlagsFromContext(ctx).json;
  // A target switches to the integration diagnosis and returns before the project report is built,
  // so --project-root and --fix have no part in it. --profile is read only on this path.
  if (!base::TrimSpace(*target).empty()) {
    return doctorIntegrationCommand(ctx, base::TrimSpace(*target), base::TrimSpace(*profile), json,
                                    out, st);
  }
  auto root = cli::expandUserPath(base::TrimSpace(*projectRootFlag), call.env);
  if (!root) return base::Wrap(root.error(), "--project-root");

  doctorReport report = buildDoctorReport(ctx, call.env, *root, st);
  // Runs before either form of output and works on the report itself, so what is printed is the
  // report as the repairs leave it.
  if (*fix) applyDoctorFixes(ctx, call.env, report, st);
  // The cast selects the JSON part of the report, which is what ToJson above takes.
  if (json) return cli::writeJSONResponse(out, ToJson(static_cast<const doctorJSONReport&>(report)));
  const cli::globalFlags flags = cli::globalFlagsFromContext(ctx);
  return renderDoctorHumanWithColor(out,
                                    ui::ColorOptions{.Interactive = ui::IsInteractiveWriter(out),
                                                     .Disable = flags.noColor,
                                                     .NoColorEnv = ui::NoColorRequested(out)},
                                    report);
}

// Runs the checks one after another and records a failure as a state and a detail text instead of
// returning an error, so one broken part does not hide the others. Order matters: the vault files
// are looked at before the vault is opened, the audit chain is judged after the daemon's own audit
// flag is known, and the repository state comes last because it is derived from the hooks and
// vault results.
doctorReport buildDoctorReport(const base::Context& ctx, const base::Environment& env,
                               std::string_view projectRoot, const cli::starterPtr& st,
                               const doctorProbes& probes) {
  doctorReport r;
  const std::string cliVersion = daemonclient::VersionString(env);
  const std::array<int, 3> parts = cli::parseVersionParts(cliVersion);
  r.VersionMajor = parts[0];
  r.VersionMinor = parts[1];
  r.VersionPatch = parts[2];

  const std::string given = base::TrimSpace(projectRoot);
  auto canonical = store::CanonicalProjectRoot(ctx, given, env);
  // If the root cannot be made canonical, the trimmed path stands in, so the hooks can still be
  // inspected. The binding check below works from the trimmed path, not from this one.
  r.ProjectRoot = canonical ? *canonical : given;
  r.RedactorANSIAware = true;

  r.Hooks = hooks::Inspect(r.ProjectRoot, env);
  r.HooksInstalled = r.Hooks.Installed;

  cli::velkPathDiagnostics pathDiag = cli::detectVelkPathDiagnostics(cliVersion, env);
  // The warning text decides: without one, the path flags keep the values the report started with.
  if (!pathDiag.warning.empty()) {
    r.PathShadowed = pathDiag.shadowed;
    r.PathHasNewer = pathDiag.hasNewer;
    r.PathDetail = pathDiag.warning;
  }

  // The wrapper flag is only ever cleared here, so its starting value in the report stands when
  // the probe returns no text.
  if (std::string problems = probes.WrapperProblems(env); !problems.empty()) {
    r.AgentMCPWrappersOK = false;
    r.WrappersDetail = problems;
  }

  doctorStatusProbe status = probes.RuntimeStatus(ctx, st);
  if (status.Running) {
    r.DaemonRunning = true;
    r.AuditDegraded = status.Status.AuditDegraded;
    r.ProcessIdentityDegraded = status.Status.ProcessIdentityDegraded;
    r.DaemonDetail = "daemon is running";
    if (r.AuditDegraded) {
      r.AuditDetail = "audit append is degraded; check disk space, permissions, and the audit path";
    }
    if (r.ProcessIdentityDegraded) {
      r.ProcessIdentityDetail = "implicit process binding is fail-closed";
      // With the reason "no peer data", the detail reads "implicit process binding is fail-closed:
      // no peer data".
      if (!status.Status.ProcessIdentityDegradedReason.empty()) {
        r.ProcessIdentityDetail += ": " + status.Status.ProcessIdentityDegradedReason;
      }
    }
    // The ping is tried only once the status call has succeeded. If it goes unanswered, the daemon
    // version stays unset and no version comparison is made.
    doctorPingProbe ping = probes.DaemonPing(ctx, st);
    if (ping.Answered) {
      r.DaemonVersion = ping.Version;
      applyDoctorVersionRule(r, cliVersion, ping.Version);
    }
  }

  // Looked at before the open, which writes a previous copy that does not decode afresh.
  std::string vaultFiles;
  if (auto home = store::Store::New(env)) vaultFiles = store::VaultFileProblem(*home);
  auto handle = cli::openVaultHandle(ctx, env);
  // Tested before the plain failure branch, which would otherwise take every error.
  // ErrVaultNotInitialized alone leads to "missing"; any other failure to open leads to "locked".
  if (!handle && !base::Is(handle.error(), store::ErrVaultNotInitialized)) {
    // A vault that is there but does not open is never called missing: the message says why.
    r.VaultState = "locked";
    r.VaultDetail = "vault check failed: " + handle.error().message() +
                    (vaultFiles.empty() ? "" : "; " + vaultFiles);
  } else if (!handle) {
    r.VaultState = "missing";
    r.VaultDetail = vaultFiles.empty()
                        ? "vault check failed; run velk init or set VELK_MASTER_PASSWORD"
                        : "vault check failed; " + vaultFiles;
  } else {
    r.VaultState = "unlocked";
    r.VaultDetail = vaultFiles.empty() ? "vault opens successfully"
                                       : "vault opens, but " + vaultFiles;
    // The files are looked at a second time after the open: a problem seen before and gone now
    // means that the open itself rewrote the copy, and the detail says so.
    if (!vaultFiles.empty() && store::VaultFileProblem(handle->store()).empty()) {
      r.VaultDetail += "; the open wrote it afresh from the vault file";
    } else if (vaultFiles.empty() && !handle->PreviousCopyNote().empty()) {
      r.VaultDetail = "vault opens, but " + handle->PreviousCopyNote();
    }
    // Comes last so that it replaces the milder texts above: a vault read from its previous copy
    // may lack changes, which matters more than a note about that copy. When a file problem was
    // found before the open, that message is kept instead.
    if (const std::string& why = handle->ReadFromPreviousCopyBecause();
        !why.empty() && vaultFiles.empty()) {
      r.VaultDetail =
          "vault opens only from its previous copy, which may lack the latest changes: " + why +
          "; if changes are missing, restore a backup with velk restore-backup";
    }
    auto view = handle->ResolveBindingView(ctx, given);
    // Three outcomes: a failed lookup is "error", a view with a binding ID is "bound", and a view
    // with an empty ID is "unbound". None of them is set when the vault did not open.
    if (!view) {
      r.BindingState = "error";
      r.BindingDetail = doctorBindingFailureDetail(given, view.error(), env);
    } else if (!view->View.ID.empty()) {
      r.BindingState = "bound";
      r.BindingDetail = "project binding resolves for " + cli::setupDisplayPath(given, env);
    } else {
      r.BindingState = "unbound";
      // The root is quoted for the shell so that a path such as "my project" stays one word when
      // the suggested command is pasted.
      r.BindingDetail = "project binding is missing for " + cli::setupDisplayPath(given, env) +
                        "; run velk project bind --project-root " + hooks::shellSingleQuote(given);
    }
  }

  // The log's own chain (keyed by the vault just opened), judged as `velk audit verify` judges
  // it: a damaged log (an over-long or edited line) is reported even while appends still work.
  if (auto chain = probes.AuditChain(ctx, env); !chain) {
    // Replaces any audit detail taken from the daemon's status, since a log that cannot be read is
    // the more basic problem.
    r.AuditDegraded = true;
    r.AuditDetail = "audit log cannot be read: " + chain.error().message();
  } else if (chain->status != "ok") {
    // A missing key means the chain could not be judged, not that it is damaged, so that status
    // alone does not mark the audit as degraded. A mark already set from the daemon's status is
    // kept either way.
    r.AuditDegraded = r.AuditDegraded || chain->status != "key_unavailable";
    // The advice for any status other than the two singled out below.
    std::string next = "; run velk audit verify, then velk audit recover";
    if (chain->status == "key_unavailable") {
      next = "; set VELK_MASTER_PASSWORD and run velk audit verify";
    } else if (chain->status == "incomplete") {
      // Every command that opens the vault tries again to append what is owed.
      next = "; make the audit log writable and run velk audit verify";
    }
    // Status "incomplete" with error "disk full" gives "audit verify reports incomplete: disk
    // full; make the audit log writable and run velk audit verify".
    r.AuditDetail = "audit verify reports " + chain->status +
                    (chain->error.empty() ? "" : ": " + chain->error) + next;
  }

  // Hooks that are not ready win over a vault that is not open, so only one reason is reported at
  // a time. "ready_to_scan" says only that both conditions hold; no scan is made here.
  if (!r.Hooks.Ready) {
    r.RepoProtectionState = "hooks_" + r.Hooks.State;
  } else if (r.VaultState == "unlocked") {
    r.RepoProtectionState = "ready_to_scan";
  } else {
    r.RepoProtectionState = "vault_unavailable";
  }
  return r;
}

std::string doctorBindingFailureDetail(std::string_view projectRoot, const base::Error& err,
                                       const base::Environment& env) {
  // A missing secret is recognised by its error type, which carries the project, item and alias
  // needed to name the exact repair; any other failure falls back to the error's own message.
  if (const auto* missing = base::As<store::MissingBindingItemError>(err)) {
    return "project " + base::Quote(missing->ProjectRoot) + " references missing secret " +
           base::Quote(missing->ItemName) + " as " + base::Quote(missing->Alias) +
           "; create it with `velk secret add --vault-only " + missing->ItemName +
           "` or remove the reference from .velk.manifest.json";
  }
  return "project binding check failed for " + cli::setupDisplayPath(projectRoot, env) + ": " +
         err.message();
}

void applyDoctorVersionRule(doctorReport& report, std::string_view cliVersion,
                            std::string_view daemonVersion) {
  const std::string cli = cleanVersion(cliVersion);
  const std::string daemon = cleanVersion(daemonVersion);
  // "v1.4.0" and "1.4.0" clean to the same text and pass. Any other difference counts as a
  // mismatch, whichever side is newer, because the texts are compared and not ordered. If either
  // version is empty there is nothing to compare, and the report is left untouched.
  if (cli.empty() || daemon.empty() || cli == daemon) return;
  report.VersionMismatch = true;
  report.VersionMismatchDetail = "CLI " + cli + " vs daemon " + daemon +
                                 "; restart the daemon: velk daemon stop && velk daemon start";
}

}  // namespace velk::app::doctorops
