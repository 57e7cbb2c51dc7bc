// Writing the managed hooks, keeping a user's own hook as a chained backup.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/environment.hpp"
#include "base/fd.hpp"
#include "base/shell.hpp"
#include "base/stale_temps.hpp"
#include "base/text.hpp"
#include "hooks/hooks.hpp"

namespace velk::hooks {
namespace {

// Each "%s" is filled in order: marker line, revision line, backup path, backup path.
constexpr std::string_view kPreCommitTemplate =
    "#!/usr/bin/env bash\n"
    "set -euo pipefail\n"
    "%s\n"
    "%s\n"
    "project_root=\"$(git -c core.hooksPath=/dev/null -c safe.directory='*' rev-parse "
    "--show-toplevel 2>/dev/null || pwd)\"\n"
    "if [[ -x %s ]]; then\n"
    "  %s \"$@\"\n"
    "fi\n"
    "velk check-repo --project-root \"$project_root\" --staged\n";

constexpr std::string_view kPrePushTemplate =
    "#!/usr/bin/env bash\n"
    "set -euo pipefail\n"
    "%s\n"
    "%s\n"
    "project_root=\"$(git -c core.hooksPath=/dev/null -c safe.directory='*' rev-parse "
    "--show-toplevel 2>/dev/null || pwd)\"\n"
    "updates_file=\"$(umask 077; mktemp \"${TMPDIR:-/tmp}/velk-pre-push.XXXXXX\")\"\n"
    "trap 'rm -f \"$updates_file\"' EXIT\n"
    "trap 'exit 1' HUP INT TERM\n"
    "cat > \"$updates_file\"\n"
    "if [[ -x %s ]]; then\n"
    "  %s \"$@\" < \"$updates_file\"\n"
    "fi\n"
    "velk check-repo --project-root \"$project_root\" --pre-push --fail-on-skipped "
    "--remote \"${1:-}\" < \"$updates_file\"\n";

// Where the scripts test and run the saved hook: the fixed opening and closing of that line.
constexpr std::string_view kChainOpen = "if [[ -x ";
constexpr std::string_view kChainClose = " ]]; then";

std::string fillTemplate(std::string_view tmpl, std::string_view backupPath) {
  const std::string quoted = shellSingleQuote(backupPath);
  const std::string_view values[] = {kManagedMarker, kRevisionLine, quoted, quoted};
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == 's') {
      out += values[next++];
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

base::Error refuseSymlink(const base::Environment& env, const std::string& path,
                          std::string_view label) {
  auto info = env.files.Lstat(path);
  if (!info) {
    if (base::Is(info.error(), base::ErrNotExist)) return {};
    return base::Errorf(info.error(), "inspect {}: {}", label, info.error());
  }
  if (info->isSymlink) return base::NewError("refusing to overwrite symlink {}: {}", label, path);
  return {};
}

// `backupPath` itself, or `backupPath` followed by "." and a number.
bool isBackupName(std::string_view candidate, std::string_view backupPath) {
  if (candidate == backupPath) return true;
  if (!base::HasPrefix(candidate, std::string(backupPath) + ".")) return false;
  std::string_view number = candidate.substr(backupPath.size() + 1);
  if (number.empty()) return false;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The saved hook that a managed hook's text runs, so that rewriting it keeps chaining the same
// file. Only a backup name of this hook is accepted; anything else gives `backupPath`.
std::string chainedBackup(std::string_view text, const std::string& backupPath) {
  for (const std::string& line : base::Split(text, "\n")) {
    if (!base::HasPrefix(line, kChainOpen) || !base::HasSuffix(line, kChainClose)) continue;
    std::string quoted =
        line.substr(kChainOpen.size(), line.size() - kChainOpen.size() - kChainClose.size());
    if (quoted.size() < 2 || quoted.front() != '\'' || quoted.back() != '\'') break;
    std::string body = quoted.substr(1, quoted.size() - 2);
    std::string path;
    for (size_t i = 0; i < body.size(); ++i) {
      if (body.compare(i, 4, "'\\''") == 0) {
        path += '\'';
        i += 3;
      } else {
        path += body[i];
      }
    }
    if (shellSingleQuote(path) == quoted && isBackupName(path, backupPath)) return path;
    break;
  }
  return backupPath;
}

// Whether `path` is a regular file (not a link) holding exactly `contents`.
bool holdsCopy(const base::Environment& env, const std::string& path, std::string_view contents) {
  auto info = env.files.Lstat(path);
  if (!info || !info->isRegular) return false;
  auto text = env.files.ReadFile(path);
  return text && *text == contents;
}

// Saves `contents` under the first name of `backupPath`, `backupPath`.1, .2, ... that is free or
// already holds this very copy (left by an install that was stopped before it replaced the
// hook); any other earlier backup is never overwritten. The copy is written whole under a
// temporary name first and then linked to its name, so an interrupted install never leaves an
// empty or cut backup. Gives the name used.
base::Result<std::string> saveBackup(const base::Environment& env, const std::string& backupPath,
                                     std::string_view contents, mode_t bits) {
  constexpr int kMaxBackups = 1000;
  auto fail = [](base::Error err) {
    return base::Fail(base::Errorf(err, "backup existing hook: {}", err));
  };
  const std::string dir = base::Dir(backupPath);
  const std::string tempPrefix = "." + base::Base(backupPath) + ".tmp-";
  base::RemoveStaleTempFiles(dir, tempPrefix);
  auto tmp = base::CreateTempFile(dir, tempPrefix, 0600);
  if (!tmp) return fail(tmp.error());
  base::Error err;
  if (int e = base::WriteAll(tmp->fd.get(), contents)) err = base::PathError("write", tmp->path, e);
  if (!err) err = env.files.Fsync(tmp->fd.get());
  tmp->fd.reset();
  std::string saved;
  for (int n = 0; !err && saved.empty() && n < kMaxBackups; ++n) {
    std::string candidate = n == 0 ? backupPath : backupPath + "." + std::to_string(n);
    // link(2) claims the name exclusively and never follows a link found there.
    if (env.files.Link(tmp->path.c_str(), candidate.c_str()) == 0 ||
        (errno == EEXIST && holdsCopy(env, candidate, contents))) {
      saved = std::move(candidate);
    } else if (errno != EEXIST) {
      err = base::PathError("link", candidate, errno);
    }
  }
  ::unlink(tmp->path.c_str());
  if (!err && saved.empty()) err = base::PathError("open", backupPath, EEXIST);
  if (!err) err = env.files.FsyncDir(dir);
  if (err) return fail(err);
  // The hook's bits are given once the copy is whole (a read-only hook could not be filled).
  if (base::Error perm = env.files.Chmod(saved, bits)) {
    return base::Fail(base::Errorf(perm, "preserve saved hook permissions: {}", perm));
  }
  return saved;
}

base::Error installHook(const base::Environment& env, const std::string& hookPath,
                        bool isPreCommit) {
  if (base::Error err = refuseSymlink(env, hookPath, "hook")) return err;
  const std::string backupPath = hookPath + std::string(kBackupSuffix);

  std::optional<std::string> existing;
  if (auto text = env.files.ReadFile(hookPath)) {
    existing = std::move(*text);
  } else if (!base::Is(text.error(), base::ErrNotExist)) {
    return base::Errorf(text.error(), "read existing hook: {}", text.error());
  }

  std::string chained = backupPath;
  if (existing && existing->find(kManagedMarker) == std::string::npos) {
    if (base::Error err = refuseSymlink(env, backupPath, "hook backup")) return err;
    auto info = env.files.Stat(hookPath);
    if (!info) return base::Errorf(info.error(), "inspect existing hook: {}", info.error());
    auto saved = saveBackup(env, backupPath, *existing, info->mode & 0777);
    if (!saved) return saved.error();
    chained = std::move(*saved);
  } else if (existing) {
    chained = chainedBackup(*existing, backupPath);
  }

  std::string script = isPreCommit ? preCommitScript(chained) : prePushScript(chained);
  // Replaced whole through a temporary file, so a crash never leaves a torn hook.
  if (base::Error err = env.files.WriteFile(hookPath, script, 0755)) {
    return base::Errorf(err, "write hook: {}", err);
  }
  if (base::Error err = env.files.Chmod(hookPath, 0755)) {
    return base::Errorf(err, "make hook executable: {}", err);
  }
  return {};
}

}  // namespace

std::string shellSingleQuote(std::string_view text) { return base::ShellSingleQuote(text); }

std::string preCommitScript(std::string_view backupPath) {
  return fillTemplate(kPreCommitTemplate, backupPath);
}

std::string prePushScript(std::string_view backupPath) {
  return fillTemplate(kPrePushTemplate, backupPath);
}

base::Error Install(std::string_view path, const base::Environment& env) {
  auto plan = ResolveInstallPlan(path, env);
  if (!plan) return plan.error();
  if (base::Error err = env.files.MkdirAll(plan->HooksDir, 0755)) {
    return base::Errorf(err, "create hooks dir: {}", err);
  }
  if (base::Error err = installHook(env, base::JoinPath(plan->HooksDir, "pre-commit"), true)) {
    return err;
  }
  return installHook(env, base::JoinPath(plan->HooksDir, "pre-push"), false);
}

}  // namespace velk::hooks
