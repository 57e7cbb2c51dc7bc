/*
 * Walks PATH for executable `velk` files, works out a version for each where it can, and compares
 * them with the running one to produce at most one warning. Copies are matched on a comparable
 * form, absolute with links resolved, so two spellings of one file count as one copy. The search
 * fills the candidate list, the list decides the shadowed and newer flags, and the warning is
 * built last from these. The skip variable, or a running executable not named `velk`, ends the
 * work early with an empty result.
 */
#include "app/cli/path_diagnostics.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <nlohmann/json.hpp>
#include <set>

#include "app/cli/version_parts.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"

namespace velk::app::cli {
namespace {

struct foundCandidate {
  velkPathCandidate entry;
  std::string comparable;
};

std::vector<foundCandidate> velkPathCandidates(std::string_view pathValue,
                                               const base::Environment& env) {
  std::vector<foundCandidate> found;
  if (pathValue.empty()) return found;
  std::set<std::string> seen;
  for (const std::string& dir : base::Split(pathValue, ":")) {
    if (base::TrimSpace(dir).empty()) continue;
    std::string candidate = base::JoinPath(dir, "velk");
    auto info = env.files.Stat(candidate);
    if (!info || info->isDir || (info->mode & 0111) == 0) continue;
    std::string comparable = cleanComparablePath(candidate, env);
    // The first spelling wins: if /usr/bin/velk links to /opt/velk/1.4.0/velk and both directories
    // are on PATH, only the earlier entry is kept.
    if (!seen.insert(comparable).second) continue;
    found.push_back({{candidate, ""}, comparable});
  }
  return found;
}

struct newerCandidate {
  std::string path;
  std::string version;
};

std::optional<newerCandidate> newestOtherCandidate(const std::vector<foundCandidate>& candidates,
                                                   const std::string& executable,
                                                   std::string_view runningVersion) {
  const auto running = parseVersionParts(runningVersion);
  std::optional<newerCandidate> best;
  std::array<int, 3> bestParts{};
  for (const foundCandidate& c : candidates) {
    if (c.comparable == executable || base::TrimSpace(c.entry.version).empty()) continue;
    auto parts = parseVersionParts(c.entry.version);
    if (compareVersionParts(parts, running) <= 0) continue;
    // Only a strictly greater version replaces the best, so equal versions keep the copy earlier
    // on PATH. Running 1.4.0 with 1.5.0, 1.6.0 and 1.6.0 found gives the first 1.6.0.
    if (best && compareVersionParts(parts, bestParts) <= 0) continue;
    best = newerCandidate{c.entry.path, c.entry.version};
    bestParts = parts;
  }
  return best;
}

// At most one case is told: a newer copy goes before shadowing, and shadowing before mere
// duplicates. `executable`, `first`, `shadowed` and `candidates` must be filled in before the
// call.
std::string buildVelkPathWarning(const velkPathDiagnostics& d,
                                 const std::optional<newerCandidate>& newer,
                                 std::string_view runningVersion) {
  if (newer) {
    return "newer velk " + newer->version + " is on PATH at " + newer->path +
           ", but this shell is running " + std::string(runningVersion) + " from " + d.executable +
           "; move the newer directory earlier in PATH, remove the stale binary, then run hash -r";
  }
  if (d.shadowed) {
    return "this velk executable is shadowed by " + d.first + "; move " + base::Dir(d.executable) +
           " earlier in PATH or remove the earlier binary, then run hash -r";
  }
  if (d.candidates.size() < 2) return "";
  std::vector<std::string> later;
  for (size_t i = 1; i < d.candidates.size(); ++i) later.push_back(d.candidates[i].path);
  return "multiple velk executables are on PATH; this shell runs " + d.first +
         ", later candidates: " + base::Join(later, ", ");
}

}  // namespace

base::OrderedJson velkPathCandidate::toJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  j["path"] = path;
  if (!version.empty()) j["version"] = version;
  return j;
}

base::OrderedJson velkPathDiagnostics::toJson() const {
  base::OrderedJson j = base::OrderedJson::object();
  if (!executable.empty()) j["executable"] = executable;
  if (!first.empty()) j["first"] = first;
  if (!candidates.empty()) {
    base::OrderedJson list = base::OrderedJson::array();
    for (const velkPathCandidate& c : candidates) list.push_back(c.toJson());
    j["candidates"] = std::move(list);
  }
  j["shadowed"] = shadowed;
  j["has_newer"] = hasNewer;
  if (!warning.empty()) j["warning"] = warning;
  return j;
}

std::string cleanComparablePath(std::string_view path, const base::Environment& env) {
  if (base::TrimSpace(path).empty()) return "";
  std::string abs(path);
  // A step that fails keeps the form reached so far, so a path that cannot be resolved still
  // compares by its cleaned text.
  if (auto a = env.files.Abs(path)) abs = *a;
  std::string resolved = abs;
  if (auto r = env.files.EvalSymlinks(abs)) resolved = *r;
  return base::Clean(resolved);
}

bool looksLikeSemver(std::string_view text) {
  std::string trimmed = base::TrimSpace(text);
  std::string_view rest = trimmed;
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  std::vector<std::string> parts = base::Split(rest, ".");
  if (parts.size() != 3) return false;
  // "v1.4.0" passes; "1.4" has two parts and "1.4.0-rc1" a non-digit, so both fail.
  for (const std::string& part : parts) {
    if (part.empty()) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
  }
  return true;
}

std::string inferVelkCandidateVersion(std::string_view path, const base::Environment& env) {
  std::vector<std::string> elems = base::Split(cleanComparablePath(path, env), "/");
  // In /opt/velk/1.4.0/bin/velk the element "velk" is followed by "1.4.0", which is the answer.
  // The bound leaves out the last element, since nothing follows it.
  for (size_t i = 0; i + 1 < elems.size(); ++i) {
    if (elems[i] != "velk" || !looksLikeSemver(elems[i + 1])) continue;
    std::string_view version = elems[i + 1];
    if (!version.empty() && version.front() == 'v') version.remove_prefix(1);
    return std::string(version);
  }
  return "";
}

velkPathDiagnostics detectVelkPathDiagnostics(std::string_view runningVersion,
                                              const base::Environment& env) {
  velkPathDiagnostics d;
  if (auto skip = env.processes.Getenv("VELK_SKIP_PATH_DIAGNOSTICS");
      skip && !base::TrimSpace(*skip).empty()) {
    return d;
  }
  std::string executable;
  if (auto exe = env.processes.Executable()) executable = cleanComparablePath(*exe, env);
  // The name is tested after links are resolved, so a link `velk` to a file called velk-dev gives
  // an empty result.
  if (executable.empty() || base::Base(executable) != "velk") return d;

  std::vector<foundCandidate> found =
      velkPathCandidates(env.processes.Getenv("PATH").value_or(""), env);
  d.executable = executable;
  if (found.empty()) return d;

  const std::string running = base::TrimSpace(runningVersion);
  for (foundCandidate& c : found) {
    // The running copy takes the version passed in; the others are not run but judged by their
    // path, and one without a version there cannot count as newer.
    c.entry.version =
        c.comparable == executable ? running : inferVelkCandidateVersion(c.entry.path, env);
    d.candidates.push_back(c.entry);
  }
  d.first = found.front().entry.path;
  // Compares resolved forms, so an earlier link to the running file is no shadow. Also true when
  // the running copy is not on PATH but another one is.
  d.shadowed = found.front().comparable != executable;
  auto newer = newestOtherCandidate(found, executable, runningVersion);
  d.hasNewer = newer.has_value();
  d.warning = buildVelkPathWarning(d, newer, runningVersion);
  return d;
}

}  // namespace velk::app::cli
