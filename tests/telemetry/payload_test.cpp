/*
 * Checks how a telemetry state becomes the payload that is sent, and which payloads are refused.
 * BuildPayload filters the counters, rotates an outdated install id and returns both the payload
 * and the state that goes with it. ValidatePayload then judges a finished payload, and
 * EncodePayload turns one into JSON if it is valid. The tests start from enabledState() and change
 * the field in question, without files or network.
 */
#include "telemetry/payload.hpp"

#include <gtest/gtest.h>

#include "base/environment.hpp"

namespace velk::telemetry {
namespace {

// The machine's time, read once.
const base::Time kNow = base::Environment::System().clock.Now();

State enabledState() {
  State s;
  s.Enabled = true;
  s.InstallID = std::string(64, 'c');
  // The year has to match the time given to BuildPayload; an older one would make it rotate the
  // id, and the hash expected below would differ.
  s.InstallYear = utcYear(kNow);
  return s;
}

TEST(TelemetryPayload, DisabledStateBuildsNothing) {
  auto built = BuildPayload(State{}, "1.0.0", "unknown", kNow, base::Environment::System());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "telemetry is disabled");
}

TEST(TelemetryPayload, EmptyCountersEncodeAsEmptyListAndObjects) {
  State s = enabledState();
  // The blanks around the version are cut, its "+dev" suffix stays, and the empty install method
  // is sent as "unknown".
  auto built = BuildPayload(s, " 1.2.3+dev ", "", kNow, base::Environment::System());
  ASSERT_TRUE(built) << built.error().message();
  auto body = EncodePayload(built->payload);
  ASSERT_TRUE(body) << body.error().message();
  // Compared as text because the order of the fields is fixed too, and because empty counters must
  // appear as [] or {} and not be left out.
  EXPECT_EQ(*body, "{\"schema_version\":1,\"install_id_hash\":\"" +
                       InstallHash(s.InstallID, s.InstallYear) +
                       "\",\"velk_version\":\"1.2.3+dev\",\"os\":\"linux\",\"arch\":\"amd64\","
                       "\"install_method\":\"unknown\",\"period_hours\":24,\"commands_24h\":0,"
                       "\"commands_total\":0,\"top_root_commands\":[],\"setup\":{},"
                       "\"features\":{},\"safety\":{},\"errors\":{},\"performance\":{}}");
}

TEST(TelemetryPayload, TopCommandsAreTheTenHighestAllowListedOnes) {
  // Twelve allow-listed names have a positive count. Equal counts are ordered by name, so "inject"
  // precedes "run" at 9, and the limit of ten cuts "init" and "lease". "doctor" is not
  // allow-listed and is left out despite its 100.
  Counts counts = {{"run", 9},   {"inject", 9}, {"secret", 8},   {"agent", 7},    {"app", 6},
                   {"audit", 5}, {"config", 4}, {"daemon", 3},   {"docs", 3},     {"import", 2},
                   {"init", 1},  {"lease", 1},  {"doctor", 100}, {" status ", 0}, {"policy", -3}};
  std::vector<CommandCount> rows = topRootCommands(counts, 10);
  std::vector<std::string> names;
  for (const CommandCount& r : rows) names.push_back(r.Name + "=" + std::to_string(r.Count));
  EXPECT_EQ(names,
            (std::vector<std::string>{"inject=9", "run=9", "secret=8", "agent=7", "app=6",
                                      "audit=5", "config=4", "daemon=3", "docs=3", "import=2"}));
}

TEST(TelemetryPayload, CategoryKeysOutsideTheirAllowListsAreDroppedOrRefused) {
  State s = enabledState();
  // Building drops what it does not accept without an error: "wizard_opened" for its name, and
  // "repo_blocks", whose count is 0.
  s.Setup = {{"started", 1}, {"wizard_opened", 4}};
  s.Safety = {{"repo_blocks", 0}, {"redaction_events", 2}};
  auto built = BuildPayload(s, "1.0.0", "unknown", kNow, base::Environment::System());
  ASSERT_TRUE(built);
  EXPECT_EQ(built->payload.Setup, (Counts{{"started", 1}}));
  EXPECT_EQ(built->payload.Safety, (Counts{{"redaction_events", 2}}));

  Payload raw = built->payload;
  // Puts the dropped key back behind the builder's back: validation refuses what building would
  // have filtered.
  raw.Setup = s.Setup;
  EXPECT_EQ(ValidatePayload(raw).message(), "telemetry payload contains disallowed counter key");
}

TEST(TelemetryPayload, ValidationRulesAndTheirMessages) {
  auto good = BuildPayload(enabledState(), "1.0.0", "unknown", kNow, base::Environment::System());
  ASSERT_TRUE(good);
  struct Case {
    const char* name;
    std::function<void(Payload&)> change;
    const char* want;  // "" = valid
  };
  // Each change breaks one rule of a valid payload. The "hash chars" case replaces the last of the
  // 64 characters, so the length stays right and the character itself is what is refused.
  const std::vector<Case> cases = {
      {"valid", [](Payload&) {}, ""},
      {"build metadata", [](Payload& p) { p.VelkVersion = "1.2.3+dev"; }, ""},
      {"empty version", [](Payload& p) { p.VelkVersion = ""; }, ""},
      {"schema", [](Payload& p) { p.SchemaVersion = 2; }, "unsupported telemetry schema version"},
      {"blank hash", [](Payload& p) { p.InstallIDHash = " "; }, "missing telemetry install hash"},
      {"short hash", [](Payload& p) { p.InstallIDHash = "abc"; }, "invalid telemetry install hash"},
      {"hash chars", [](Payload& p) { p.InstallIDHash.replace(63, 1, "/"); },
       "invalid telemetry install hash"},
      {"version blank", [](Payload& p) { p.VelkVersion = "1.2.3 beta"; },
       "invalid telemetry version"},
      {"os", [](Payload& p) { p.OS = "darwin"; }, "invalid telemetry platform"},
      {"method", [](Payload& p) { p.InstallMethod = "curl"; }, "invalid telemetry install method"},
      {"root command",
       [](Payload& p) {
         p.TopRootCommands = {{"doctor", 1}};
       },
       "telemetry payload contains disallowed root command"},
      {"name before count",
       [](Payload& p) {
         // The second row breaks two rules, name and count; the message shows that the name is
         // checked first.
         p.TopRootCommands = {{"run", 1}, {"tui", 0}};
       },
       "telemetry payload contains disallowed root command"},
      {"count",
       [](Payload& p) {
         p.TopRootCommands = {{"run", 0}};
       },
       "telemetry payload contains non-positive command count"},
      {"performance key",
       [](Payload& p) {
         p.Performance = {{"latency_ms", 3}};
       },
       "telemetry payload contains disallowed counter key"},
  };
  for (const Case& c : cases) {
    // A fresh copy, so that no case sees the change made by an earlier one.
    Payload p = good->payload;
    c.change(p);
    EXPECT_EQ(ValidatePayload(p).message(), std::string(c.want)) << c.name;
    // Encoding validates as well: it gives a value exactly in the cases where no message is
    // expected.
    EXPECT_EQ(EncodePayload(p).has_value(), std::string(c.want).empty()) << c.name;
  }
}

TEST(TelemetryPayload, NewYearRotatesTheIdOnACopy) {
  State s = enabledState();
  // One year behind `nextYear`, which is what triggers the rotation.
  s.InstallYear = 2025;
  auto nextYear = base::ParseRFC3339("2026-01-01T00:00:00Z");
  ASSERT_TRUE(nextYear);
  auto built = BuildPayload(s, "1.0.0", "unknown", *nextYear, base::Environment::System());
  ASSERT_TRUE(built);
  EXPECT_EQ(s.InstallYear, 2025);  // the caller's state is not changed
  EXPECT_EQ(built->state.InstallYear, 2026);
  EXPECT_NE(built->state.InstallID, s.InstallID);
  EXPECT_EQ(built->payload.InstallIDHash, InstallHash(built->state.InstallID, 2026));
  ASSERT_EQ(built->state.ErasureIDs.size(), 1u);
  // The old id is kept as a hash made with its own year, 2025, the form under which it was sent,
  // so that its data can still be erased.
  EXPECT_EQ(built->state.ErasureIDs[0].Hash, InstallHash(s.InstallID, 2025));
}

}  // namespace
}  // namespace velk::telemetry
