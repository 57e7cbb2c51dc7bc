// Which `velk` runs, and the other copies along PATH.
//
// Users often end up with several copies on PATH (a package manager's, a manual install, a
// stale build). `detectVelkPathDiagnostics` finds them and explains in one sentence which copy
// runs and what to do. It never fails: every failure inside shrinks or empties the result.
// The operating-system steps are replaceable functions (tests swap them while nothing else
// runs).
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"

namespace velk::app::cli {

struct velkPathCandidate {
  std::string path;     // "path": the candidate as found along PATH
  std::string version;  // "version", left out when empty

  base::OrderedJson toJson() const;
};

struct velkPathDiagnostics {
  std::string executable;                     // "executable", left out when empty
  std::string first;                          // "first", left out when empty
  std::vector<velkPathCandidate> candidates;  // "candidates", left out when empty
  bool shadowed = false;                      // "shadowed"
  bool hasNewer = false;                      // "has_newer"
  std::string warning;                        // "warning", left out when empty

  base::OrderedJson toJson() const;
};

// PATH, VELK_SKIP_PATH_DIAGNOSTICS, the running executable and the files are read through `env`.
velkPathDiagnostics detectVelkPathDiagnostics(std::string_view runningVersion,
                                              const base::Environment& env);

// The comparable form of a path: absolute, symbolic links resolved, cleaned ("" for blank).
std::string cleanComparablePath(std::string_view path, const base::Environment& env);
// "1.4.0" for a copy that resolves into .../velk/1.4.0/..., else "".
std::string inferVelkCandidateVersion(std::string_view path, const base::Environment& env);
bool looksLikeSemver(std::string_view text);

}  // namespace velk::app::cli
