/*
 * Turns the stored counters into the ping's report and the report into JSON text. BuildPayload
 * works on a copy of the state, settles the install id there, and copies counters through the
 * allow lists. EncodePayload then checks the finished payload against the same lists before ToJson
 * lays it out, so a payload filled in some other way meets the same rules. The caller gets the
 * changed state back beside the payload and decides whether to save it.
 */
#include "telemetry/payload.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace velk::telemetry {
namespace {

// BuildPayload writes these two values and ValidatePayload accepts no others, so a change here
// moves both sides together.
constexpr const char* kBuildOS = "linux";
constexpr const char* kBuildArch = "amd64";
constexpr size_t kTopCommands = 10;

// A negative stored counter, such as -3, is reported as 0.
std::int64_t nonNegative(std::int64_t n) { return n < 0 ? 0 : n; }

// Looks at keys only, never at the counts; an empty table passes.
bool countsAllowed(const Counts& counts, const std::set<std::string>& allowed) {
  for (const auto& [key, n] : counts) {
    if (allowed.count(key) == 0) return false;
  }
  return true;
}

}  // namespace

base::OrderedJson countsJSON(const Counts& counts) {
  base::OrderedJson o = base::OrderedJson::object();
  for (const auto& [key, n] : counts) o[key] = n;
  return o;
}

// Names outside the allow list are dropped before the limit applies, so they take no place among
// the rows.
std::vector<CommandCount> topRootCommands(const Counts& counts, size_t limit) {
  const Counts allowed = cloneAllowed(counts, RootCommandAllowList());
  std::vector<CommandCount> rows;
  for (const std::string& name : sortedCountKeys(allowed)) {
    rows.push_back({name, allowed.at(name)});
  }
  // The rows arrive in name order and the stable sort keeps that order among equal counts. For
  // allowed names a=3, b=3 and c=5 the result is c, a, b; a limit of 2 leaves c and a.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const CommandCount& a, const CommandCount& b) { return a.Count > b.Count; });
  if (rows.size() > limit) rows.resize(limit);
  return rows;
}

base::Result<BuiltPayload> BuildPayload(const State& state, std::string_view version,
                                        std::string_view installMethod, base::Time now,
                                        const base::Environment& env) {
  if (now.IsZero()) now = env.clock.Now();
  // Tested before the install-id step, so no id is made while telemetry is disabled.
  if (!state.Enabled) return base::Fail(ErrTelemetryDisabled);
  BuiltPayload built;
  built.state = state;
  if (base::Error err = ensureInstallID(built.state, now, env)) return base::Fail(err);
  // From here on the copy is read, not the `state` argument, which may lack the install id or year
  // that the step above has just set.
  const State& s = built.state;
  Payload& p = built.payload;
  p.SchemaVersion = 1;
  p.InstallIDHash = InstallHash(s.InstallID, s.InstallYear);
  p.VelkVersion = base::TrimSpace(version);
  p.OS = kBuildOS;
  p.Arch = kBuildArch;
  p.InstallMethod = base::TrimSpace(installMethod);
  if (p.InstallMethod.empty()) p.InstallMethod = "unknown";
  p.PeriodHours = 24;
  p.Commands24h = nonNegative(s.Commands24h);
  p.CommandsTotal = nonNegative(s.CommandsTotal);
  p.TopRootCommands = topRootCommands(s.RootCommands, kTopCommands);
  p.Setup = cloneAllowed(s.Setup, SetupAllowList());
  p.Features = cloneAllowed(s.Features, FeaturesAllowList());
  p.Safety = cloneAllowed(s.Safety, SafetyAllowList());
  p.Errors = cloneAllowed(s.Errors, ErrorsAllowList());
  p.Performance = cloneAllowed(s.Performance, PerformanceAllowList());
  return built;
}

// A default-constructed Payload fails at the first check, since its schema version is 0. An empty
// version text is allowed; an empty install hash is not.
base::Error ValidatePayload(const Payload& p) {
  if (p.SchemaVersion != 1) return base::Error::New("unsupported telemetry schema version");
  if (base::TrimSpace(p.InstallIDHash).empty()) {
    return base::Error::New("missing telemetry install hash");
  }
  if (!IsToken(p.InstallIDHash) || p.InstallIDHash.size() != 64) {
    return base::Error::New("invalid telemetry install hash");
  }
  if (!p.VelkVersion.empty() && !IsToken(p.VelkVersion)) {
    return base::Error::New("invalid telemetry version");
  }
  if (p.OS != kBuildOS || p.Arch != kBuildArch) {
    return base::Error::New("invalid telemetry platform");
  }
  if (InstallMethodAllowList().count(p.InstallMethod) == 0) {
    return base::Error::New("invalid telemetry install method");
  }
  for (const CommandCount& row : p.TopRootCommands) {
    if (RootCommandAllowList().count(row.Name) == 0) {
      return base::Error::New("telemetry payload contains disallowed root command");
    }
    // One zero or negative row rejects the whole payload, and TrySendPing then sends nothing.
    if (row.Count <= 0) {
      return base::Error::New("telemetry payload contains non-positive command count");
    }
  }
  // Each table is paired with its own allow list, so a key allowed for one is still refused in
  // another. A new counter table needs an entry here, or its keys go unchecked.
  const std::pair<const Counts*, const std::set<std::string>*> tables[] = {
      {&p.Setup, &SetupAllowList()},
      {&p.Features, &FeaturesAllowList()},
      {&p.Safety, &SafetyAllowList()},
      {&p.Errors, &ErrorsAllowList()},
      {&p.Performance, &PerformanceAllowList()},
  };
  for (const auto& [counts, allowed] : tables) {
    if (!countsAllowed(*counts, *allowed)) {
      return base::Error::New("telemetry payload contains disallowed counter key");
    }
  }
  return {};
}

// The object keeps insertion order, so the order of these statements is the order of the members
// in the text. Empty tables are written as empty objects and an empty command list as an empty
// array.
base::OrderedJson ToJson(const Payload& p) {
  base::OrderedJson o = base::OrderedJson::object();
  o["schema_version"] = p.SchemaVersion;
  o["install_id_hash"] = p.InstallIDHash;
  o["velk_version"] = p.VelkVersion;
  o["os"] = p.OS;
  o["arch"] = p.Arch;
  o["install_method"] = p.InstallMethod;
  o["period_hours"] = p.PeriodHours;
  o["commands_24h"] = p.Commands24h;
  o["commands_total"] = p.CommandsTotal;
  base::OrderedJson rows = base::OrderedJson::array();
  for (const CommandCount& row : p.TopRootCommands) {
    base::OrderedJson r = base::OrderedJson::object();
    r["name"] = row.Name;
    r["count"] = row.Count;
    rows.push_back(std::move(r));
  }
  o["top_root_commands"] = std::move(rows);
  o["setup"] = countsJSON(p.Setup);
  o["features"] = countsJSON(p.Features);
  o["safety"] = countsJSON(p.Safety);
  o["errors"] = countsJSON(p.Errors);
  o["performance"] = countsJSON(p.Performance);
  return o;
}

// Validation comes first because ToJson checks nothing; a payload that breaks a rule yields the
// error and no text.
base::Result<std::string> EncodePayload(const Payload& payload) {
  if (base::Error err = ValidatePayload(payload)) return base::Fail(err);
  return base::EncodeChecked(ToJson(payload));
}

}  // namespace velk::telemetry
