// The human tables of the doctor and of the integration doctor.
#include "app/ui/render.hpp"

#include "app/cli/output.hpp"
#include "app/cli/stream_write.hpp"
#include "app/doctorops/doctor.hpp"
#include "base/tabwriter.hpp"
#include "base/text.hpp"

namespace velk::app::doctorops {
namespace {

// Turns a finished report or integration answer into aligned text without running a check again.
// Both renderers gather rows in an alignedTable and end with its flush, which hands the whole text
// to the output at once and gives the write error. Tones are chosen from the report's values; the
// integration table has none.
const char* boolText(bool v) { return v ? "true" : "false"; }

// A table written through the column aligner and handed to the writer at the flush.
class alignedTable {
 public:
  alignedTable() : tw_(text_, 0, 2, 2, ' ') {}
  // A tab goes in once some text has been gathered, so the first cell must not be empty: {"a", "",
  // "b"} keeps three columns, while {"", "b"} would put b in the first.
  void line(std::initializer_list<std::string_view> cells) {
    std::string joined;
    for (std::string_view c : cells) {
      if (!joined.empty()) joined += '\t';
      joined += c;
    }
    tw_.Write(joined + "\n");
  }
  // Call it once, after the last row: text_ is not emptied, so a second call would write the same
  // rows again.
  base::Error flush(std::ostream& out) {
    tw_.Flush();
    return cli::writeString(out, text_);
  }

 private:
  // Declared before tw_, which is given this string when constructed and therefore needs it to
  // exist first and be destroyed last.
  std::string text_;
  base::TabWriter tw_;
};

}  // namespace

base::Error renderDoctorHumanWithColor(std::ostream& out, const ui::ColorOptions& opts,
                                       const doctorReport& r) {
  auto tone = [&opts](std::string_view text, std::string_view t) {
    return ui::Colorize(text, t, opts);
  };
  // For flags where true is the good value; the degraded flags below mean the opposite and pick
  // their tone themselves.
  auto okOrDeny = [&tone](bool good) { return tone(boolText(good), good ? "ok" : "deny"); };
  alignedTable t;
  t.line({"VELK doctor"});
  if (!base::TrimSpace(r.ProjectRoot).empty()) {
    t.line({"project_root", cli::cliDisplayPath(out, r.ProjectRoot)});
  }
  t.line({"daemon", okOrDeny(r.DaemonRunning), r.DaemonDetail});
  t.line({"vault", tone(r.VaultState, r.VaultState == "unlocked" ? "ok" : "deny"), r.VaultDetail});
  // Both "unknown" and "error" fall through to deny; only "unbound" is a mere warning.
  std::string bindingTone = r.BindingState == "bound"     ? "ok"
                            : r.BindingState == "unbound" ? "warn"
                                                          : "deny";
  t.line({"binding", tone(r.BindingState, bindingTone), r.BindingDetail});
  t.line({"hooks", okOrDeny(r.HooksInstalled)});
  // With an empty hooks state the detail rows are left out and the yes/no row above stands alone.
  if (!r.Hooks.State.empty()) {
    t.line({"pre_commit", r.Hooks.PreCommit.State, cli::cliDisplayPath(out, r.Hooks.PreCommit.Path),
            r.Hooks.PreCommit.Detail});
    t.line({"pre_push", r.Hooks.PrePush.State, cli::cliDisplayPath(out, r.Hooks.PrePush.Path),
            r.Hooks.PrePush.Detail});
    t.line({"repo_protection", r.RepoProtectionState, "scan " + r.Hooks.ScanState});
    if (!r.Hooks.Repair.empty()) t.line({"hooks_repair", r.Hooks.Repair});
  }
  // Two flags share this row: it reads true only when neither is set, so a newer velk on PATH
  // alone already gives false.
  t.line({"path_resolution", okOrDeny(!r.PathShadowed && !r.PathHasNewer), r.PathDetail});
  t.line({"agent_mcp_wrappers", okOrDeny(r.AgentMCPWrappersOK), r.WrappersDetail});
  // Here false is the good value, and true is toned as a warning rather than a failure.
  t.line({"audit_degraded", tone(boolText(r.AuditDegraded), r.AuditDegraded ? "warn" : "ok"),
          r.AuditDetail});
  t.line({"process_identity_degraded",
          tone(boolText(r.ProcessIdentityDegraded), r.ProcessIdentityDegraded ? "warn" : "ok"),
          r.ProcessIdentityDetail});
  if (r.VersionMismatch) {
    t.line({"version_mismatch", tone("true", "warn"), r.VersionMismatchDetail});
  }
  t.line({"redactor_min_length", std::to_string(r.RedactorMinLength)});
  t.line({"redactor_ansi_aware", okOrDeny(r.RedactorANSIAware)});
  if (!r.FixesAttempted.empty()) t.line({"fixes_attempted", base::Join(r.FixesAttempted, ", ")});
  if (!r.FixesSucceeded.empty()) {
    t.line({"fixes_succeeded", tone(base::Join(r.FixesSucceeded, ", "), "ok")});
  }
  if (!r.FixesFailed.empty()) {
    t.line({"fixes_failed", tone(base::Join(r.FixesFailed, ", "), "deny")});
  }
  // Fixed text printed in every report, whatever the checks found.
  t.line({"named_failure_paths",
          "missing daemon, stale socket, missing wrapper, broken MCP config, missing vault, "
          "non-git repo, package drift, vault format mismatch, backup missing"});
  return t.flush(out);
}

base::Error renderIntegrationDoctorHuman(std::ostream& out,
                                         const integrations::DoctorResponse& response) {
  alignedTable t;
  t.line({"VELK integration doctor", response.TargetID, boolText(response.OK)});
  if (!response.ProfileID.empty()) t.line({"profile", response.ProfileID});
  t.line({"runtime_probe", boolText(response.RuntimeProbe)});
  t.line({"duration_ms", std::to_string(response.DurationMS)});
  for (const integrations::DoctorCheck& check : response.Checks) {
    t.line({check.Name, boolText(check.OK), check.Message});
    // The hint gets a row of its own under a derived name: a check "socket" with a hint is
    // followed by "socket_fix".
    if (!check.FixHint.empty()) t.line({check.Name + "_fix", check.FixHint});
  }
  return t.flush(out);
}

}  // namespace velk::app::doctorops
