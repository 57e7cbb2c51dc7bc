/*
 * Checks the telemetry state file from first use to removal: loading, enabling, counting commands,
 * rotating the install id and forgetting. The fixture keeps the file in a temporary directory and
 * clears the variables that affect telemetry, so settings of the machine do not decide a result.
 * Tests act through a Store made anew for each call, which means that what one call leaves for the
 * next goes through the file. Times are passed in or come from the clock in `env_`, and the
 * blocking tests set a variable for a limited scope.
 */
#include "telemetry/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "support/support.hpp"

namespace velk::telemetry {
namespace {

using testsupport::EnvGuard;
using testsupport::TempDir;

// Noon UTC on the given day, padded to the form the parser needs: at(2026, 3, 1) parses
// "2026-03-01T12:00:00Z". A date that does not parse gives a default Time.
base::Time at(int year, int month, int day) {
  auto t = base::ParseRFC3339(fmt::format("{:04}-{:02}-{:02}T12:00:00Z", year, month, day));
  return t ? *t : base::Time{};
}

class TelemetryStateTest : public ::testing::Test {
 protected:
  // XDG_CONFIG_HOME points into the temporary directory, so a store without its own path does not
  // touch the user's file. `dir_` is declared before `vars_` because its path is needed here.
  TelemetryStateTest()
      : vars_({{"VELK_TELEMETRY_DISABLED", std::nullopt},
               {"VELK_TEST", std::nullopt},
               {"VELK_TELEMETRY_TEST_STATE", std::nullopt},
               {"VELK_TELEMETRY_ALLOW_DEFAULT_STATE_PATH", std::nullopt},
               {"XDG_CONFIG_HOME", dir_.file("config")}}) {}

  // The "state" directory does not exist at first. Save and Enable create it; a test that writes
  // the file by hand has to make it beforehand.
  std::string file() const { return dir_.file("state/velk-telemetry.json"); }
  Store store() const { return Store{env_, file()}; }

  TempDir dir_;
  EnvGuard vars_;
  base::Environment env_ = base::Environment::System();
};

TEST(TelemetryEnv, DisabledByEnvReadsTheSwitchWords) {
  struct Case {
    const char* value;
    bool blocks;
  };
  // Letter case and surrounding blanks do not matter, but the word must be one of the known ones:
  // "y" and "enabled" do not block.
  for (const Case& c : std::vector<Case>{{"1", true},
                                         {"TRUE", true},
                                         {" yes ", true},
                                         {"On", true},
                                         {"0", false},
                                         {"no", false},
                                         {"y", false},
                                         {"enabled", false},
                                         {"", false}}) {
    base::Environment env = base::Environment::System();
    env.processes.Getenv = [&c](std::string_view name) -> std::optional<std::string> {
      if (name == "VELK_TELEMETRY_DISABLED") return c.value;
      return std::nullopt;
    };
    EXPECT_EQ(DisabledByEnv(env), c.blocks) << "value " << c.value;
  }
  base::Environment unset = base::Environment::System();
  // An unset variable, as opposed to the empty one in the table, does not block either.
  unset.processes.Getenv = [](std::string_view) { return std::optional<std::string>(); };
  EXPECT_FALSE(DisabledByEnv(unset));
}

TEST_F(TelemetryStateTest, MissingOrDamagedFileLoadsAsTheEmptyStateAndEnableReplacesIt) {
  auto missing = store().Load();
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->Enabled);
  // Loading a missing file must not create it.
  EXPECT_FALSE(env_.files.Lstat(file()).has_value());

  ASSERT_FALSE(env_.files.MkdirAll(base::Dir(file()), 0700));
  // A single brace is JSON cut short, as after an interrupted write.
  testsupport::WriteAll(file(), "{");
  auto damaged = store().Load();
  ASSERT_TRUE(damaged) << damaged.error().message();
  EXPECT_FALSE(damaged->Enabled);

  auto enabled = store().Enable(at(2026, 3, 1));
  ASSERT_TRUE(enabled) << enabled.error().message();
  auto reread = store().Load();
  ASSERT_TRUE(reread);
  EXPECT_TRUE(reread->Enabled);
  EXPECT_EQ(reread->InstallID.size(), 64u);
  // The year comes from the time passed to Enable, not from the store's clock.
  EXPECT_EQ(reread->InstallYear, 2026);
}

TEST_F(TelemetryStateTest, SavedFileHasTheDocumentedShapeAndMode) {
  State s;
  s.Enabled = true;
  s.InstallID = std::string(64, 'a');
  s.InstallYear = 2026;
  s.Commands24h = 2;
  s.CommandsTotal = 5;
  // Given out of order on purpose: the file lists the names sorted.
  s.RootCommands = {{"version", 1}, {"run", 1}};
  ASSERT_FALSE(store().Save(s));
  // Unset times are written as the first day of year 1, while counter groups that are empty have
  // no line at all.
  EXPECT_EQ(testsupport::ReadAll(file()),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"consent_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"install_id\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "  \"install_year\": 2026,\n"
                "  \"last_ping_at\": \"0001-01-01T00:00:00Z\",\n"
                "  \"commands_24h\": 2,\n"
                "  \"commands_total\": 5,\n"
                "  \"root_commands\": {\n"
                "    \"run\": 1,\n"
                "    \"version\": 1\n"
                "  }\n"
                "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask removes the file type bits. Just the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = store().Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->RootCommands, s.RootCommands);
  EXPECT_EQ(back->CommandsTotal, 5);
}

TEST_F(TelemetryStateTest, EnableWhileBlockedLeavesNoFile) {
  // Overrides the fixture's setting until the end of the test.
  EnvGuard blocked("VELK_TELEMETRY_DISABLED", "1");
  auto res = store().Enable(at(2026, 1, 2));
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrBlockedByEnv));
  EXPECT_EQ(res.error().message(), "telemetry blocked by VELK_TELEMETRY_DISABLED");
  EXPECT_FALSE(env_.files.Lstat(file()).has_value());
  // Disable still works while blocked.
  EXPECT_TRUE(store().Disable());
}

TEST_F(TelemetryStateTest, InstallIdSurvivesTheSameYearAndRotatesInTheNext) {
  auto first = store().Enable(at(2026, 2, 1));
  ASSERT_TRUE(first);
  // Gives the state a total of 1, which shows below that Disable and Enable keep what was counted.
  store().RecordRootCommand("run", at(2026, 2, 2));
  ASSERT_TRUE(store().Disable());
  auto again = store().Enable(at(2026, 11, 30));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->InstallID, first->InstallID);
  EXPECT_EQ(again->CommandsTotal, 1);
  EXPECT_TRUE(again->ErasureIDs.empty());

  // The first moment used from a later year: enabling then makes a new id and puts the hash of the
  // old one on the erasure list for 400 days.
  const base::Time nextYear = at(2027, 1, 3);
  auto rotated = store().Enable(nextYear);
  ASSERT_TRUE(rotated);
  EXPECT_NE(rotated->InstallID, first->InstallID);
  EXPECT_EQ(rotated->InstallYear, 2027);
  ASSERT_EQ(rotated->ErasureIDs.size(), 1u);
  EXPECT_EQ(rotated->ErasureIDs[0].Hash, InstallHash(first->InstallID, 2026));
  EXPECT_EQ(rotated->ErasureIDs[0].ExpiresAt, nextYear.Add(std::chrono::hours(24 * 400)));
}

TEST_F(TelemetryStateTest, ForgetGivesTheHashesToEraseAndRemovesTheFile) {
  // Without a file there is nothing to erase, and that is not an error.
  auto none = store().Forget();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  State s;
  s.Enabled = true;
  s.InstallID = std::string(64, 'b');
  s.InstallYear = 2025;
  const base::Time future = env_.clock.Now().Add(std::chrono::hours(24));
  // Both expire a day from now, so neither is dropped as expired. They differ just in blanks and
  // must come out as one hash.
  s.ErasureIDs = {{"old-hash", future}, {" old-hash ", future}};
  ASSERT_FALSE(store().Save(s));
  auto hashes = store().Forget();
  ASSERT_TRUE(hashes) << hashes.error().message();
  // The hash of the current id comes first, made with the year stored beside it, and the older
  // ones follow.
  EXPECT_EQ(*hashes, (std::vector<std::string>{InstallHash(s.InstallID, 2025), "old-hash"}));
  EXPECT_FALSE(env_.files.Lstat(file()).has_value());
}

TEST_F(TelemetryStateTest, RecordRootCommandCountsOnlyAllowListedWordsWhileEnabled) {
  // Not enabled: nothing is written at all.
  store().RecordRootCommand("run", env_.clock.Now());
  EXPECT_FALSE(env_.files.Lstat(file()).has_value());

  ASSERT_TRUE(store().Enable(env_.clock.Now()));
  // " run " is trimmed and counts together with "run", which makes 2. The other four words are not
  // allow-listed and do not raise the totals either.
  for (const char* word : {" run ", "doctor", "tui", "redact", "__complete", "run"}) {
    store().RecordRootCommand(word, env_.clock.Now());
  }
  auto s = store().Load();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->RootCommands, (Counts{{"run", 2}}));
  EXPECT_EQ(s->Commands24h, 2);
  EXPECT_EQ(s->CommandsTotal, 2);

  // Blocking stops the counting, but the file can still be read and keeps its 2.
  EnvGuard blocked("VELK_TELEMETRY_DISABLED", "yes");
  store().RecordRootCommand("run", env_.clock.Now());
  EXPECT_EQ(store().Load()->CommandsTotal, 2);
}

TEST_F(TelemetryStateTest, LoadDropsBlankAndExpiredErasureIds) {
  // Expiry is judged on the store's clock, not the machine's.
  const base::Time now = at(2026, 6, 1);
  env_.clock.Now = [now] { return now; };
  State s;
  // A default time means no expiry, so "forever" stays. "later" has an hour left and loses its
  // blanks; the blank hash and the one that expired an hour ago go.
  s.ErasureIDs = {{"  ", {}},
                  {"expired", now.Add(-std::chrono::hours(1))},
                  {"forever", {}},
                  {" later ", now.Add(std::chrono::hours(1))}};
  ASSERT_FALSE(env_.files.MkdirAll(base::Dir(file()), 0700));
  // Written without Save, so the result below shows what Load makes of such a file.
  testsupport::WriteAll(file(), encodeState(s));
  auto loaded = store().Load();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->ErasureIDs.size(), 2u);
  EXPECT_EQ(loaded->ErasureIDs[0].Hash, "forever");
  EXPECT_EQ(loaded->ErasureIDs[1].Hash, "later");
}

TEST_F(TelemetryStateTest, TestContextNeedsAnExplicitPath) {
  EnvGuard test("VELK_TEST", "1");
  // No path is given, so this store falls back to the default one, which VELK_TEST forbids.
  Store defaulted{env_};
  auto res = defaulted.Load();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "telemetry state path must be explicit in test contexts");
  defaulted.RecordRootCommand("run", env_.clock.Now());  // silent

  {
    // Lifts the ban for this block: the file then appears under XDG_CONFIG_HOME, which the fixture
    // has pointed into the temporary directory.
    EnvGuard allow("VELK_TELEMETRY_ALLOW_DEFAULT_STATE_PATH", "1");
    ASSERT_TRUE(defaulted.Enable(env_.clock.Now()));
    EXPECT_TRUE(env_.files.Lstat(dir_.file("config/velk-telemetry.json")).has_value());
  }
  // No variable can move the file, not even in a test context: only the store's own path can.
  EnvGuard named("VELK_TELEMETRY_TEST_STATE", file());
  // The permission ended with the block above, so the default path is refused again, and the path
  // in the variable is not used instead.
  EXPECT_FALSE(defaulted.Enable(env_.clock.Now()));
  EXPECT_FALSE(env_.files.Lstat(file()).has_value());
}

}  // namespace
}  // namespace velk::telemetry
