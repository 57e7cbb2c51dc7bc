// Finding the hooks directory git will use, and refusing one outside the project.
#include <sys/stat.h>

#include <cerrno>

#include "base/environment.hpp"
#include "base/text.hpp"
#include "gitsafe/gitsafe.hpp"
#include "hooks/hooks.hpp"

namespace velk::hooks {

namespace {

base::Result<std::string> gitTopLevel(std::string_view path, const base::Environment& env) {
  auto top = gitsafe::TopLevelCached(base::Context::Background(), path, env);
  if (!top) return base::Fail(base::Errorf(top.error(), "resolve git top-level: {}", top.error()));
  return top;
}

}  // namespace

// Resolves symlinks in a path whose last elements may not exist yet. It climbs to the nearest
// ancestor that resolves, then puts the missing names back. For /repo/a/hooks, where /repo links
// to /data/repo and "a" is missing, `missing` becomes {"hooks", "a"}; the reversed loop appends
// "a" first and gives /data/repo/a/hooks.
base::Result<std::string> canonicalBoundaryPath(std::string_view path,
                                                const base::Environment& env) {
  auto abs = env.files.Abs(path);
  if (!abs) return base::Fail(abs.error());
  std::string current = base::Clean(*abs);
  std::vector<std::string> missing;  // the last element first
  for (;;) {
    auto resolved = env.files.EvalSymlinks(current);
    if (resolved) {
      std::string out = *resolved;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = base::JoinPath(out, *it);
      return base::Clean(out);
    }
    // Only a missing element lets the climb go on. Another failure, such as denied access, is
    // returned, because the real location would then be unknown.
    if (!base::Is(resolved.error(), base::ErrNotExist)) return base::Fail(resolved.error());
    std::string parent = base::Dir(current);
    // The root is its own parent, so this ends the loop when not even the root resolves.
    if (parent == current) return base::Fail(resolved.error());
    missing.push_back(base::Base(current));
    current = std::move(parent);
  }
}

// Compares text only and does not look at the disk, so callers must resolve symlinks first. The
// test is strict: a path is not its own child.
bool isChildPath(std::string_view child, std::string_view parent) {
  // Both sides must be of one kind for a relative path between them to exist.
  if (base::IsAbs(child) != base::IsAbs(parent)) return false;
  std::string c = base::Clean(child);
  std::string p = base::Clean(parent);
  if (c == p) return false;
  // `Clean` moves any remaining ".." to the front of a relative path, so looking at the start is
  // enough to see that it leaves the current directory.
  if (p == ".") return c != ".." && !base::HasPrefix(c, "../");
  // Needs its own case, since the general test below would look for the prefix "//".
  if (p == "/") return true;
  // The added slash keeps /repo-old from passing as a child of /repo.
  return base::HasPrefix(c, p + "/");
}

base::Result<std::string> resolveCustomHooksDir(std::string_view topLevel,
                                                std::string_view commonDir, std::string_view value,
                                                const base::Environment& env) {
  std::string trimmed = base::TrimSpace(value);
  if (trimmed.empty()) {
    return base::Fail(
        base::Errorf(errHooksDisabled, "{}: core.hooksPath is empty", errHooksDisabled));
  }
  std::string cleaned = base::Clean(trimmed);
  // Tested on the cleaned path, so a spelling such as /dev//null is recognised too.
  if (cleaned == "/dev/null") {
    return base::Fail(
        base::Errorf(errHooksDisabled, "{}: core.hooksPath is /dev/null", errHooksDisabled));
  }
  // A relative hooks path counts from the top of the working tree, as git takes it.
  std::string candidate =
      base::HasPrefix(cleaned, "/") ? cleaned : base::Clean(base::JoinPath(topLevel, trimmed));

  // All three paths are resolved before they are compared. Otherwise a link inside the project
  // that leads elsewhere would pass as a child, and a project reached through a link could fail to
  // match its own hooks directory.
  auto resolvedCandidate = canonicalBoundaryPath(candidate, env);
  if (!resolvedCandidate) {
    return base::Fail(base::Errorf(resolvedCandidate.error(), "resolve hooks path: {}",
                                   resolvedCandidate.error()));
  }
  auto resolvedTop = canonicalBoundaryPath(topLevel, env);
  if (!resolvedTop) {
    return base::Fail(
        base::Errorf(resolvedTop.error(), "resolve project root: {}", resolvedTop.error()));
  }
  auto resolvedCommon = canonicalBoundaryPath(commonDir, env);
  if (!resolvedCommon) {
    return base::Fail(
        base::Errorf(resolvedCommon.error(), "resolve git common dir: {}", resolvedCommon.error()));
  }
  // The common directory is tested separately because, in a linked worktree, it lies outside the
  // top level. The top level itself is refused, as `isChildPath` is strict.
  if (isChildPath(*resolvedCandidate, *resolvedTop) ||
      isChildPath(*resolvedCandidate, *resolvedCommon)) {
    // The path is returned as configured, with its links unresolved; the resolved form serves only
    // the comparison.
    return candidate;
  }
  return base::Fail(base::Errorf(errHooksPathOutside, "{}: {}", errHooksPathOutside, candidate));
}

base::Result<InstallPlan> ResolveInstallPlan(std::string_view path, const base::Environment& env) {
  auto top = gitTopLevel(path, env);
  if (!top) {
    // Every failure to find the top level is reported as `errNotGitWorkTree`, with the cause kept
    // in the message. `Inspect` turns it into "not_git".
    return base::Fail(base::Errorf(errNotGitWorkTree, "{}: {}", errNotGitWorkTree, top.error()));
  }
  const base::Context ctx = base::Context::Background();
  auto common = gitsafe::CommonDir(ctx, path, env);
  if (!common) return base::Fail(common.error());
  auto configured = gitsafe::CoreHooksPath(ctx, path, env);
  if (!configured) return base::Fail(configured.error());

  InstallPlan plan;
  plan.ProjectRoot = *top;
  // An unset value selects git's default directory. A value that is set but blank goes on to
  // `resolveCustomHooksDir`, which reports hooks as disabled.
  if (!configured->has_value()) {
    plan.HooksDir = base::JoinPath(*common, "hooks");
    return plan;
  }
  auto dir = resolveCustomHooksDir(*top, *common, **configured, env);
  if (!dir) return base::Fail(dir.error());
  plan.HooksDir = std::move(*dir);
  return plan;
}

}  // namespace velk::hooks
