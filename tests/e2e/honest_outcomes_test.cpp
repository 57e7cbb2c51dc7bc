// Commands that must say what really happened, run as a user would: unknown secrets are not
// found, a deletion nobody confirmed does not pass for one, a new master password is stored as
// typed or refused, an audit log that cannot be checked is not declared corrupt, and a restored
// vault starts without the sessions of the one it replaced.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"

namespace velk::testing {
namespace honest_outcomes_e2e {

namespace fs = std::filesystem;

// Runs velk against a vault that ProjectSandbox has already initialised, and checks exit statuses,
// messages and what is left on disk. Where a command must refuse, the tests look further than its
// status: they compare files from before and after, or run another command to see that the old
// state still holds. Settings pass through env_, which is read again for every run, so a variable
// set or erased there applies to all later commands of the same test.
class HonestOutcomesE2E : public ProjectSandbox {
 protected:
  HonestOutcomesE2E() : ProjectSandbox("honest-master") {}

  // The value goes in on standard input, ended by a line feed. A failed assertion leaves only this
  // helper, so the calling test records the failure and carries on.
  void addSecret(const std::string& name, const std::string& value) {
    VelkRun set = velk({"set", "--name", name, "--value-stdin"}, value + "\n");
    ASSERT_EQ(set.status, 0) << set.err;
  }
  fs::path home() const { return dir_ / "velk-home"; }
};

TEST_F(HonestOutcomesE2E, HideAndDeleteReportUnknownAndUnconfirmedNames) {
  addSecret("API_KEY", "value-one");
  // Exposed first, because the mixed hide below expects the outcome "hidden" for this name.
  ASSERT_EQ(velk({"secret", "expose", "API_KEY"}).status, 0);

  VelkRun unknown = velk({"secret", "hide", "NOPE"});
  EXPECT_EQ(unknown.status, 6) << unknown.err;
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("secret \"NOPE\" not found in vault\n"
                             "run `velk secret list` to see managed secret names\n"),
            std::string::npos)
      << unknown.err;

  // One unknown name does not hold back the known one: API_KEY is hidden and reported, while
  // status 6 tells of NOPE.
  VelkRun mixed = velk({"secret", "hide", "API_KEY", "NOPE", "--json"});
  EXPECT_EQ(mixed.status, 6) << mixed.err;
  // With false as the last argument, malformed output yields a discarded value instead of an
  // exception, so the next assertion fails and shows the text.
  auto hidden = nlohmann::json::parse(mixed.out, nullptr, false);
  ASSERT_TRUE(hidden.is_object()) << mixed.out;
  ASSERT_EQ(hidden["hidden"].size(), 1u) << mixed.out;
  EXPECT_EQ(hidden["hidden"][0]["name"], "API_KEY");
  EXPECT_EQ(hidden["hidden"][0]["outcome"], "hidden");

  // Standard input at its end is nobody's confirmation.
  VelkRun unasked = velk({"secret", "delete", "API_KEY", "NOPE"});
  // The missing confirmation decides the status: 2, not the 6 an unknown name gives.
  EXPECT_EQ(unasked.status, 2);
  EXPECT_EQ(unasked.out, "");
  EXPECT_NE(unasked.err.find("usage: velk secret delete --yes NAME... (standard input is not a "
                             "terminal, so the deletion cannot be confirmed)"),
            std::string::npos)
      << unasked.err;
  EXPECT_EQ(velk({"secret", "get", "API_KEY"}).status, 0);

  VelkRun deleted = velk({"secret", "delete", "API_KEY", "NOPE", "--yes", "--json"});
  EXPECT_EQ(deleted.status, 6) << deleted.err;
  auto result = nlohmann::json::parse(deleted.out, nullptr, false);
  ASSERT_TRUE(result.is_object()) << deleted.out;
  EXPECT_EQ(result["deleted"][0]["name"], "API_KEY");
  EXPECT_EQ(result["declined"], nlohmann::json::array());
  EXPECT_EQ(result["not_found"], nlohmann::json::array({"NOPE"}));
  // The same command gave 0 after the unconfirmed attempt; 6 now shows that the secret is really
  // gone.
  EXPECT_EQ(velk({"secret", "get", "API_KEY"}).status, 6);
}

TEST_F(HonestOutcomesE2E, ANewMasterPasswordWithBlanksAtItsEndsIsRefused) {
  const std::string vaultBefore = slurp(home() / "vault.json.enc");
  env_["VELK_NEW_MASTER_PASSWORD"] = "  next-master  ";
  VelkRun rekey = velk({"vault", "rekey"});
  EXPECT_EQ(rekey.status, 2);
  EXPECT_EQ(rekey.err,
            "master password must not begin or end with white space\n"
            "choose a master password without leading or trailing white space; nothing was "
            "changed\n");
  EXPECT_EQ(slurp(home() / "vault.json.enc"), vaultBefore);
  // With the new password gone from the environment, a successful list shows that the old one
  // still opens the vault.
  env_.erase("VELK_NEW_MASTER_PASSWORD");
  EXPECT_EQ(velk({"secret", "list"}).status, 0);

  // A home without a vault lets init get as far as judging the password; here a single leading
  // blank must be enough for a refusal.
  env_["VELK_HOME"] = (dir_ / "other-home").string();
  env_["VELK_MASTER_PASSWORD"] = " padded-master";
  VelkRun init = velk({"init"});
  EXPECT_EQ(init.status, 2) << init.err;
  EXPECT_FALSE(fs::exists(dir_ / "other-home" / "vault.json.enc"));
}

TEST_F(HonestOutcomesE2E, RecoverWithoutTheKeyLeavesAnIntactKeyedLogAlone) {
  const std::string logBefore = slurp(home() / "audit.jsonl");
  // The test means something only if the log already carries keyed entries, so this is checked
  // before the password is taken away.
  ASSERT_NE(logBefore.find("hmac-sha256-v1"), std::string::npos);
  env_.erase("VELK_MASTER_PASSWORD");
  VelkRun refused = velk({"audit", "recover"});
  EXPECT_EQ(refused.status, 3) << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("set VELK_MASTER_PASSWORD"), std::string::npos) << refused.err;
  EXPECT_EQ(slurp(home() / "audit.jsonl"), logBefore);
  EXPECT_FALSE(fs::exists(home() / "audit-recovery"));
}

TEST_F(HonestOutcomesE2E, RestoreStopsARunningDaemonAndItsSessions) {
  addSecret("API_KEY", "value-one");
  // Stays set for the rest of the test, so restore-backup runs with the same passphrase as the
  // export.
  env_["VELK_BACKUP_PASSPHRASE"] = "correct horse";
  ASSERT_EQ(velk({"export-backup", "--output", (dir_ / "b.velk-backup").string()}).status, 0);

  // A brokered run opens a daemon session.
  velk({"run", "--", "true"});
  auto before = nlohmann::json::parse(velk({"status", "--json"}).out, nullptr, false);
  ASSERT_TRUE(before.is_object() && before.contains("active_sessions")) << before.dump();
  // Without an open session beforehand, the "not running" expected after the restore would prove
  // nothing.
  ASSERT_GE(before["active_sessions"].get<int>(), 1);

  // The test sends no daemon stop of its own, so the restore has to end the running daemon itself.
  VelkRun restored = velk({"restore-backup", "--input", (dir_ / "b.velk-backup").string()});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(velk({"status"}).out, "not running\n");
  EXPECT_EQ(velk({"secret", "get", "API_KEY"}).status, 0);
}

}  // namespace honest_outcomes_e2e
}  // namespace velk::testing
