// The support status of each shipped agent: the five proof checks and the tier they earn,
// cached per process for one checkout.
#include <nlohmann/json.hpp>

#include "base/quote.hpp"
#include "base/thread_annotations.hpp"
#include "profiles/internal.hpp"
#include "profiles/record_visitors.hpp"

namespace velk::profiles {
namespace {

using base::Error;
using base::Fail;
using base::OrderedJson;
using base::Result;

// What a proof check writes on pass and the recovery it suggests on failure.
struct proofRow {
  // Doubles as the key under which the outcome is stored in the status's Proof map, so two rows
  // with the same name would overwrite each other.
  std::string_view name;
  // Fixed text for a pass. A failed check shows its own error message in this place instead.
  std::string_view passDetail;
  std::string_view recovery;
};

constexpr proofRow kReleaseGateRow{
    "release_gate", "embedded release gate is present for this shipped profile",
    "add a release-gates.json entry before claiming first-class profile support"};
constexpr proofRow kDocsRow{"docs",
                            "profile doc resolves and includes the required release-gate sections",
                            "restore the required support-profile sections in the profile doc"};
constexpr proofRow kFixtureRow{"fixture",
                               "regression fixture resolves from the embedded profile contract",
                               "restore the regression fixture path for this profile"};
constexpr proofRow kEvalsRow{"evals", "declared eval tests resolve in the shipped eval suite",
                             "restore the declared eval coverage before claiming first-class "
                             "support"};
constexpr proofRow kBenchmarksRow{
    "benchmarks", "declared benchmark functions resolve in the shipped benchmark suite",
    "restore the declared benchmark coverage before claiming first-class support"};
constexpr proofRow kSupportTierRow{
    "support_tier", "profile qualifies as first-class shipped support",
    "fix the failing proof dimensions before treating this profile as first-class"};
// The tier row warns rather than fails, since it only sums up the other five rows. It has its own
// detail text because no single check error stands behind it.
constexpr std::string_view kSupportTierWarn =
    "profile no longer meets the first-class shipped proof bar";
constexpr std::string_view kMissingGate = "release gate entry is missing";

// Stores the outcome of one check; a failure takes the status out of the first class.
void record(SupportStatus& status, const proofRow& row, const Error& err) {
  // An empty Error means the check passed; the recovery then stays empty.
  if (!err) {
    status.Proof[std::string(row.name)] = SupportCheck{"pass", std::string(row.passDetail), ""};
    return;
  }
  // Nothing sets this back to true, so one failure among the checks decides the tier, whatever the
  // later ones return.
  status.FirstClass = false;
  status.Proof[std::string(row.name)] =
      SupportCheck{"fail", err.message(), std::string(row.recovery)};
}

struct statusCache {
  base::Mutex mu;
  // Entries are neither dropped nor refreshed, so a process keeps its first successful answer for
  // a key even if the files behind it change.
  std::map<std::string, std::vector<SupportStatus>, std::less<>> entries GUARDED_BY(mu);
};

statusCache& cache() {
  static statusCache c;
  return c;
}

}  // namespace

// Starts from the first-class labels and lets each failing check lower them, so a check error ends
// up as a Proof row and not as an error of the call. The result holds six rows: the five checks
// and the tier.
SupportStatus buildSupportStatus(const std::vector<std::string>& sections,
                                 const std::map<std::string, ReleaseGate>& gates,
                                 const Profile& profile, const base::Environment& env) {
  SupportStatus status;
  status.Profile = profile;
  status.SupportTier = kTierFirstClass;
  status.CompatibilityLabel = kLabelFirstClass;
  status.FirstClass = true;

  auto gate = gates.find(profile.ID);
  // Without an entry the gate stays default-constructed, and the evals and benchmarks checks below
  // still run against it, so each check has a row in the result.
  if (gate != gates.end()) status.ReleaseGate = gate->second;
  record(status, kReleaseGateRow,
         gate != gates.end() ? Error() : Error::New(std::string(kMissingGate)));
  record(status, kDocsRow, verifyDocsSections(sections, profile, env));
  auto fixture = LoadRegressionFixture(profile, env);
  record(status, kFixtureRow, fixture ? Error() : fixture.error());
  // Turns an absent list into a present but empty one before the check reads it. The returned
  // status carries the empty list too.
  if (!status.ReleaseGate.EvalTests) status.ReleaseGate.EvalTests.emplace();
  record(status, kEvalsRow, verifyEvalTests(status.ReleaseGate, env));
  record(status, kBenchmarksRow, verifyBenchmarkSuites(status.ReleaseGate, env));

  // Has to follow all five checks, because FirstClass is final only then. For example, a profile
  // whose only problem is a missing gate entry gets "fail" under release_gate, "warn" under
  // support_tier, and the generic tier and label.
  if (status.FirstClass) {
    status.Proof[std::string(kSupportTierRow.name)] =
        SupportCheck{"pass", std::string(kSupportTierRow.passDetail), ""};
  } else {
    status.SupportTier = kTierGeneric;
    status.CompatibilityLabel = kLabelGeneric;
    status.Proof[std::string(kSupportTierRow.name)] =
        SupportCheck{"warn", std::string(kSupportTierWarn), std::string(kSupportTierRow.recovery)};
  }
  return status;
}

// An error from either loader ends the whole call, while a failing proof check only marks its own
// profile. The statuses keep the catalog's order.
Result<std::vector<SupportStatus>> loadSupportStatusesWith(
    const std::function<Result<std::vector<Profile>>()>& catalog,
    const std::function<Result<ReleaseGateManifest>()>& gates, const base::Environment& env) {
  auto profiles = catalog();
  if (!profiles) return Fail(profiles.error());
  auto manifest = gates();
  if (!manifest) return Fail(manifest.error());
  std::vector<SupportStatus> out;
  out.reserve(profiles->size());
  for (const Profile& profile : *profiles) {
    out.push_back(
        buildSupportStatus(manifest->RequiredDocSections, manifest->Profiles, profile, env));
  }
  return out;
}

std::optional<std::string> supportStatusCacheKey(const base::Environment& env) {
  auto dir = CatalogDir(env);
  // Without a catalog directory there is nothing to tell checkouts apart by, so the caller skips
  // the cache for both lookup and store but still builds.
  if (!dir) return std::nullopt;
  auto root = repoRoot(env);
  // A missing repository root is no obstacle: root "/src/app" with directory "/src/app/profiles"
  // gives "/src/app|/src/app/profiles", and without a root the key is "|/src/app/profiles".
  return (root ? *root : std::string()) + "|" + *dir;
}

bool supportStatusCached(std::string_view key) {
  base::MutexLock lock(cache().mu);
  return cache().entries.find(key) != cache().entries.end();
}

Result<std::vector<SupportStatus>> LoadSupportStatuses(const base::Environment& env) {
  const std::optional<std::string> key = supportStatusCacheKey(env);
  if (key) {
    base::MutexLock lock(cache().mu);
    // The vector is copied out while the lock is held, so callers can change or move from their
    // result without touching the cached one.
    if (auto hit = cache().entries.find(*key); hit != cache().entries.end()) return hit->second;
  }
  // Built without the lock, so slow checks don't block other threads. Two threads that miss
  // together both build, and the later store replaces the earlier.
  auto built = loadSupportStatusesWith(LoadCatalog, LoadReleaseGates, env);
  // Failures are not cached, so the next call tries again.
  if (!built) return Fail(built.error());
  if (key) {
    base::MutexLock lock(cache().mu);
    cache().entries.insert_or_assign(*key, *built);
  }
  return built;
}

Result<SupportStatus> LoadSupportStatus(std::string_view id, const base::Environment& env) {
  auto statuses = LoadSupportStatuses(env);
  if (!statuses) return Fail(statuses.error());
  for (SupportStatus& status : *statuses) {
    // Moves out of this call's own copy. If two profiles shared an id, the first in catalog order
    // would be returned.
    if (status.Profile.ID == id) return std::move(status);
  }
  return Fail(base::NewError("profile {} not found", base::Quote(id)));
}

template <typename V, base::RecordOf<SupportCheck> R>
void Describe(V& v, R& r) {
  v.Str("status", r.Status);
  v.Str("detail", r.Detail);
  v.Str("recovery", r.Recovery, base::Empty::omit);
}

template <typename V, base::RecordOf<SupportStatus> R>
void Describe(V& v, R& r) {
  v.Record("profile", r.Profile);
  v.Str("support_tier", r.SupportTier);
  v.Str("compatibility_label", r.CompatibilityLabel);
  v.Bool("first_class", r.FirstClass);
  v.Record("release_gate", r.ReleaseGate);
  v.RecordMap("proof", r.Proof, "map[string]profiles.SupportCheck");
}

OrderedJson ToJson(const SupportCheck& v) { return base::WriteRecord(v); }
OrderedJson ToJson(const SupportStatus& v) { return base::WriteRecord<recordWriter>(v); }

}  // namespace velk::profiles
