// The managed git hooks: `pre-commit` scans what is about to be committed and `pre-push` what is
// about to be pushed, both by calling `velk check-repo`, which blocks the commit or push when a
// stored secret value is found.
//
// `Install` finds the hooks directory git really uses (core.hooksPath honoured, but only inside
// the working tree or the git common directory), keeps a hook the user had as a backup that the
// managed hook runs first, and writes both scripts. `Inspect` reports their health for the doctor
// reports and the project hooks command and never fails. Nothing here changes git configuration
// or removes a hook.
//
// The functions are safe to call from several threads as long as the replaceable operations at
// the end are left alone; two installations into the same repository at once are not coordinated.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"

namespace velk::hooks {

// The three refusals of a repository, tested by identity through wrapping.
inline const base::Error errNotGitWorkTree = base::Error::Sentinel("not a git working tree");
inline const base::Error errHooksDisabled = base::Error::Sentinel("git hooks are disabled");
inline const base::Error errHooksPathOutside =
    base::Error::Sentinel("git hooks path is outside the project boundary");

// A hook is managed when its text holds the marker anywhere, current when one of its lines is
// exactly the revision line.
inline constexpr std::string_view kManagedMarker = "# VELK-MANAGED-HOOK";
inline constexpr std::string_view kRevisionLine = "# VELK-HOOK-REVISION: 2";
// A user's own hook is kept beside the managed one under its name followed by this suffix (with
// ".1", ".2", ... added when an earlier backup already holds that name).
inline constexpr std::string_view kBackupSuffix = ".pre-velk";

// Where the hooks of one repository go.
struct InstallPlan {
  std::string ProjectRoot;  // git's top level of the working tree
  std::string HooksDir;     // absolute, cleaned
};

// The state of one hook file: "missing", "unreadable", "custom_unverified", "not_executable",
// "ready" or "outdated" (or, when the repository itself could not be resolved, the overall
// state of `Diagnostics`).
struct HookStatus {
  std::string Path;         // "path"
  std::string State;        // "state"
  bool Present = false;     // "present"
  bool Managed = false;     // "managed": carries the managed marker
  bool Executable = false;  // "executable": the current user may execute it
  bool Current = false;     // "current": carries the current revision line
  std::string Detail;       // "detail", left out when empty

  friend bool operator==(const HookStatus&, const HookStatus&) = default;
};
base::OrderedJson ToJson(const HookStatus& v);

// The hook health of a repository. `State` is "ready", "outdated", "unavailable", "partial",
// "custom_unverified", "missing", or for a repository that could not be resolved "not_git",
// "disabled", "unsafe_path" or "unavailable".
struct Diagnostics {
  std::string State;       // "state"
  std::string HooksDir;    // "hooks_dir", left out when empty
  bool Installed = false;  // "installed": both hooks managed and executable
  bool Ready = false;      // "ready": installed and both current
  std::string ScanState;   // "scan_state"; `Inspect` always says "not_run"
  HookStatus PreCommit;    // "pre_commit"
  HookStatus PrePush;      // "pre_push"
  std::string Repair;      // "repair", left out when empty

  friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
};
base::OrderedJson ToJson(const Diagnostics& v);

// The project root and hooks directory of the repository holding `path`. Errors: errNotGitWorkTree
// ("not a git working tree: resolve git top-level: ..."), the git common directory's and
// core.hooksPath's query errors unchanged, and those of `resolveCustomHooksDir`.
base::Result<InstallPlan> ResolveInstallPlan(std::string_view path, const base::Environment& env);

// Installs `pre-commit`, then `pre-push`, into the hooks directory of the repository holding
// `path` (created with its parents, mode 0755, when missing). Each hook is replaced through a
// temporary file and a rename, mode 0755; an unmanaged hook found there is first kept as a
// backup with its permission bits, never overwriting an earlier backup. Idempotent on managed
// hooks. The first failure is returned and what was written before it stays.
base::Error Install(std::string_view path, const base::Environment& env);

// The hook health of the repository holding `path`; every problem becomes a state and a detail.
Diagnostics Inspect(std::string_view path, const base::Environment& env);

// --- The pieces (exposed for the tests) ---------------------------------------------------------

// The hooks directory for a configured core.hooksPath `value`: relative values are taken from
// `topLevel`; the result must lie strictly inside the top level or the common directory once
// symbolic links are resolved. Errors: errHooksDisabled (": core.hooksPath is empty" / "is
// /dev/null"), errHooksPathOutside (": <candidate>"), "resolve hooks path: ...", "resolve
// project root: ...", "resolve git common dir: ...".
base::Result<std::string> resolveCustomHooksDir(std::string_view topLevel,
                                                std::string_view commonDir, std::string_view value,
                                                const base::Environment& env);
// The absolute, cleaned path with symbolic links resolved as far as it exists; the missing
// rest is appended as written.
base::Result<std::string> canonicalBoundaryPath(std::string_view path,
                                                const base::Environment& env);
// True when `child` lies strictly below `parent` (both absolute and clean).
bool isChildPath(std::string_view child, std::string_view parent);
// 'text' with every ' written as '\''.
std::string shellSingleQuote(std::string_view text);
// The scripts, chaining the saved hook at `backupPath`.
std::string preCommitScript(std::string_view backupPath);
std::string prePushScript(std::string_view backupPath);
// The state of one hook file.
HookStatus inspectHook(const std::string& hookPath, const base::Environment& env);

}  // namespace velk::hooks
