// The steps behind the catalog, the checkout locator and the support statuses, shared by the
// package's own files and its tests.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "profiles/profiles.hpp"

namespace velk::profiles {

// The agent profiles of `dir` ("." for the top) in `tree`: every ".json" entry but
// "release-gates.json", decoded and validated, sorted by id.
base::Result<std::vector<Profile>> loadProfilesFS(std::span<const EmbeddedFile> tree,
                                                  std::string_view dir);
// "release-gates.json" of `dir` in `tree`, decoded and validated.
base::Result<ReleaseGateManifest> loadReleaseGatesFS(std::span<const EmbeddedFile> tree,
                                                     std::string_view dir);
base::Result<ReleaseGateManifest> decodeReleaseGates(std::string_view path, std::string_view data);

// The nearest directory from `start` upwards that holds a "VERSION" entry.
// Error: "repo root not found".
base::Result<std::string> walkToVersion(std::string_view start, const base::Environment& env);
// The checkout holding the working directory, else the one three levels above
// $VELK_PROFILES_DIR when that holds a "VERSION" entry; else the walk's error.
base::Result<std::string> repoRoot(const base::Environment& env);

base::Error verifyDocsSections(const std::vector<std::string>& sections, const Profile& profile,
                               const base::Environment& env);
base::Error verifyEvalTests(const ReleaseGate& gate, const base::Environment& env);
base::Error verifyBenchmarkSuites(const ReleaseGate& gate, const base::Environment& env);
base::Error findEvalTest(std::string_view name, const base::Environment& env);
base::Error findBenchmarkFunction(std::string_view package, std::string_view name,
                                  const base::Environment& env);

SupportStatus buildSupportStatus(const std::vector<std::string>& sections,
                                 const std::map<std::string, ReleaseGate>& gates,
                                 const Profile& profile, const base::Environment& env);
base::Result<std::vector<SupportStatus>> loadSupportStatusesWith(
    const std::function<base::Result<std::vector<Profile>>()>& catalog,
    const std::function<base::Result<ReleaseGateManifest>()>& gates, const base::Environment& env);
// "<root>|<catalog dir>", or none when CatalogDir() fails.
std::optional<std::string> supportStatusCacheKey(const base::Environment& env);
// Whether the cache holds an entry for `key` (for tests).
bool supportStatusCached(std::string_view key);

}  // namespace velk::profiles
