// The hook health report.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "hooks/hooks.hpp"

namespace velk::hooks {
namespace {

constexpr std::string_view kReviewConfiguration =
    "review Git's core.hooksPath and directory access; VELK did not change the configuration";

bool hookExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// First match wins. `base::Is` also matches an error wrapped with extra text, which is how
// `ResolveInstallPlan` returns these three. Other failures, such as an unreadable git setting, end
// as "unavailable".
std::string planErrorState(const base::Error& err) {
  if (base::Is(err, errNotGitWorkTree)) return "not_git";
  if (base::Is(err, errHooksDisabled)) return "disabled";
  if (base::Is(err, errHooksPathOutside)) return "unsafe_path";
  return "unavailable";
}

// Reads `Installed` and `Ready`, so both must be set before the call. The order of the tests
// decides mixed cases: a current pre-commit beside a missing pre-push is not installed, has no
// unreadable side and has one managed side, so it gives "partial". Two managed hooks of which one
// lacks the execute bit also give "partial", not "outdated".
std::string overallState(const Diagnostics& d) {
  const HookStatus& a = d.PreCommit;
  const HookStatus& b = d.PrePush;
  if (d.Ready) return "ready";
  if (d.Installed) return "outdated";
  if (a.State == "unreadable" || b.State == "unreadable") return "unavailable";
  if (a.Managed || b.Managed) return "partial";
  if (a.Present || b.Present) return "custom_unverified";
  return "missing";
}

}  // namespace

HookStatus inspectHook(const std::string& hookPath, const base::Environment& env) {
  HookStatus s;
  s.Path = hookPath;
  // `Lstat` describes a symlink itself instead of its target, so a linked hook stops at the
  // regular-file test below and is neither opened nor searched for the marker.
  auto info = env.files.Lstat(hookPath);
  if (!info) {
    if (base::Is(info.error(), base::ErrNotExist)) {
      s.State = "missing";
    } else {
      s.State = "unreadable";
      s.Detail = info.error().message();
    }
    return s;
  }
  s.Present = true;
  if (!info->isRegular) {
    s.State = "custom_unverified";
    s.Detail = "hook is not a regular file; its target and behavior were not checked";
    return s;
  }
  // Set before the read, so a hook that can be run but not read still reports its execute bit.
  s.Executable = hookExecutable(hookPath);
  auto text = env.files.ReadFile(hookPath);
  if (!text) {
    s.State = "unreadable";
    s.Detail = text.error().message();
    return s;
  }
  s.Managed = text->find(kManagedMarker) != std::string::npos;
  // The added line feeds make the revision match a whole line, even as the first line or as a last
  // line without a line feed. A line with anything before or after the revision text does not
  // count. The marker above may stand anywhere in the text.
  s.Current = s.Managed && ("\n" + *text + "\n").find("\n" + std::string(kRevisionLine) + "\n") !=
                               std::string::npos;
  if (!s.Managed) {
    s.State = "custom_unverified";
    s.Detail = "custom hook was not executed or verified";
  } else if (!s.Executable) {
    s.State = "not_executable";
    s.Detail = "Git will not run this hook for the current user";
  } else if (s.Current) {
    s.State = "ready";
  } else {
    s.State = "outdated";
    s.Detail = "reinstall to check the final index and outgoing objects";
  }
  return s;
}

Diagnostics Inspect(std::string_view path, const base::Environment& env) {
  Diagnostics d;
  d.ScanState = "not_run";
  auto plan = ResolveInstallPlan(path, env);
  if (!plan) {
    d.State = planErrorState(plan.error());
    // Without a plan there is no hook path to look at, so both hooks carry the state and message
    // of the plan error.
    HookStatus unresolved;
    unresolved.State = d.State;
    unresolved.Detail = plan.error().message();
    d.PreCommit = unresolved;
    d.PrePush = unresolved;
    // `Install` resolves the same plan and would fail the same way, so the advice here is to look
    // at the configuration and not to reinstall.
    if (d.State != "not_git") d.Repair = std::string(kReviewConfiguration);
    return d;
  }
  d.HooksDir = plan->HooksDir;
  d.PreCommit = inspectHook(base::JoinPath(plan->HooksDir, "pre-commit"), env);
  d.PrePush = inspectHook(base::JoinPath(plan->HooksDir, "pre-push"), env);
  // One hook alone never counts as installed. `Ready` adds the revision test to this, so it
  // implies `Installed`.
  d.Installed =
      d.PreCommit.Managed && d.PrePush.Managed && d.PreCommit.Executable && d.PrePush.Executable;
  d.Ready = d.Installed && d.PreCommit.Current && d.PrePush.Current;
  d.State = overallState(d);
  if (!d.Ready) {
    // Quoting keeps a project root with spaces or quotes as one argument when the command is
    // pasted into a shell.
    d.Repair =
        "velk project hooks --project-root " + shellSingleQuote(plan->ProjectRoot) + " --install";
  }
  return d;
}

base::OrderedJson ToJson(const HookStatus& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["path"] = v.Path;
  j["state"] = v.State;
  j["present"] = v.Present;
  j["managed"] = v.Managed;
  j["executable"] = v.Executable;
  j["current"] = v.Current;
  if (!v.Detail.empty()) j["detail"] = v.Detail;
  return j;
}

// `hooks_dir` and `repair` are left out when empty, as `detail` is for a hook, so a reader of the
// JSON must treat these keys as optional.
base::OrderedJson ToJson(const Diagnostics& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["state"] = v.State;
  if (!v.HooksDir.empty()) j["hooks_dir"] = v.HooksDir;
  j["installed"] = v.Installed;
  j["ready"] = v.Ready;
  j["scan_state"] = v.ScanState;
  j["pre_commit"] = ToJson(v.PreCommit);
  j["pre_push"] = ToJson(v.PrePush);
  if (!v.Repair.empty()) j["repair"] = v.Repair;
  return j;
}

}  // namespace velk::hooks
