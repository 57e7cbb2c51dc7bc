// The administration commands against a real daemon: `config`, `policy`, `lease`, `approval`
// and `access` in a fresh home whose vault holds one secret, and a scheduled backup that the
// daemon writes on its own and that restores into another home.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.hpp"
#include "base/text.hpp"
#include "e2e_support.hpp"

namespace admin_e2e {

namespace fs = std::filesystem;

using velk::testing::VelkRun;

constexpr char kPassword[] = "admin-e2e-master-password";
// Distinctive enough to be searched for in output and files, where finding it would mean the
// secret got out in plain text.
constexpr char kValue[] = "sk-admin-e2e-value-4f2b9c";

// Stores one secret through the command line before a test body runs, and gives the tests a
// wrapper that looks for its value in what each wrapped command prints.
class AdminE2E : public velk::testing::ProjectSandbox {
 protected:
  AdminE2E() : ProjectSandbox(kPassword) {}

  void SetUp() override {
    ProjectSandbox::SetUp();
    // A skip or fatal failure in the base class returns from its own SetUp but not from this one.
    // Without this check the command below would run in a sandbox that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    // The value goes in through standard input, so it does not appear among the command's
    // arguments.
    VelkRun add = velk({"secret", "add", "API_KEY", "--from-stdin", "--expose=always"}, kValue);
    ASSERT_EQ(add.status, 0) << add.err;
  }

  // The command's output, with the stored value never in it.
  VelkRun admin(const std::vector<std::string>& args) {
    VelkRun r = velk(args);
    // These are expectations and not assertions because a fatal assertion can only be used in a
    // function returning void. The caller still gets the result and can check its status.
    EXPECT_EQ(r.out.find(kValue), std::string::npos) << "value in stdout of " << args[0];
    EXPECT_EQ(r.err.find(kValue), std::string::npos) << "value in stderr of " << args[0];
    return r;
  }

  // Exceptions are switched off, so bad text gives a discarded value and a test failure that shows
  // the text, instead of a throw.
  nlohmann::json parse(const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text;
    return j;
  }

  // The log holds one JSON object per line. The newline at its end leaves an empty last piece
  // after splitting, which is skipped.
  std::vector<nlohmann::json> auditLines() {
    std::vector<nlohmann::json> out;
    for (const std::string& line :
         velk::base::Split(slurp(dir_ / "velk-home" / "audit.jsonl"), "\n")) {
      if (!line.empty()) out.push_back(parse(line));
    }
    return out;
  }

  void writeFile(const fs::path& path, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // command started next reads the complete file.
    std::ofstream(path, std::ios::binary) << text;
  }
};

TEST_F(AdminE2E, ConfigSetOfEveryKindRoundTripsThroughTheVault) {
  struct Case {
    const char* key;
    const char* typed;
    const char* human;  // what `config get` prints
    nlohmann::json stored;
  };
  // The typed form, the printed form and the stored form can all differ. The list is typed as JSON
  // in one order, stored sorted, and printed with commas; " 900 " loses its spaces and is stored
  // as a number.
  const Case cases[] = {
      {"vault.auto_relock_enabled", "false", "false", false},
      {"vault.idle_relock_s", " 900 ", "900", 900},
      {"backup.schedule", "weekly", "weekly", "weekly"},
      {"integrations.disabled_targets", R"(["shell-hook","mcp"])", "mcp,shell-hook",
       nlohmann::json::array({"mcp", "shell-hook"})},
      {"backup.destination_path", "", "", ""},
  };
  for (const Case& c : cases) {
    // The spaces around the key check that it is trimmed, since the reply has to name it without
    // them.
    VelkRun set = admin({"config", "set", std::string(" ") + c.key + " ", c.typed});
    EXPECT_EQ(set.status, 0) << c.key << ": " << set.err;
    EXPECT_EQ(set.out, std::string(c.key) + " = " + c.human + "\n");
  }
  // A restarted daemon reads every value back from the vault file.
  ASSERT_EQ(velk({"daemon", "stop"}).status, 0);
  for (const Case& c : cases) {
    VelkRun get = admin({"config", "get", c.key});
    EXPECT_EQ(get.status, 0) << c.key << ": " << get.err;
    EXPECT_EQ(get.out, std::string(c.human) + "\n");
    VelkRun json = admin({"config", "get", "--json", c.key});
    nlohmann::json body = parse(json.out);
    EXPECT_EQ(body["_schema"], 1);
    EXPECT_EQ(body["key"], c.key);
    EXPECT_EQ(body["value"], c.stored) << c.key;
  }
  VelkRun show = admin({"config", "show", "--json"});
  ASSERT_EQ(show.status, 0) << show.err;
  nlohmann::json doc = parse(show.out)["config"];
  // The document lists known keys whether or not they were set: the test changed five, yet twenty
  // come back.
  EXPECT_EQ(doc.size(), 20u);
  EXPECT_EQ(doc["vault.idle_relock_s"], 900);
  EXPECT_EQ(doc["ui.language"], "system");  // never set: its default

  VelkRun table = admin({"config", "show"});
  EXPECT_EQ(table.out.rfind("KEY  ", 0), 0u) << table.out;
  // The row is matched with its newlines and padding, so the column width is part of what is
  // checked.
  EXPECT_NE(table.out.find("\nvault.idle_relock_s                       900\n"), std::string::npos)
      << table.out;

  // The change is audited under the actor the command names and the verified peer.
  bool seen = false;
  for (const nlohmann::json& e : auditLines()) {
    // Five settings were changed, so the entry is picked by its type and by the key it names.
    if (e["type"] != "config.update" || e["details"]["key"] != "vault.idle_relock_s") continue;
    seen = true;
    EXPECT_EQ(e["actor"], "cli");
    // The test starts the command itself, so the peer's user has to be its own.
    EXPECT_EQ(e["details"]["peer_uid"], static_cast<int>(::geteuid()));
    EXPECT_GT(e["details"]["peer_pid"].get<int>(), 0);
    // The entry tells which key changed but not what it was set to.
    EXPECT_FALSE(e["details"].contains("value"));
  }
  EXPECT_TRUE(seen);
}

TEST_F(AdminE2E, ConfigRefusesBadInputWithItsMessageAndStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 2 stands for a wrong number of arguments and status 1 for the other refusals here. The
  // range case uses 5, below the lower bound of 30.
  const Case cases[] = {
      {"integer with a unit",
       {"config", "set", "vault.idle_relock_s", "900s"},
       1,
       "config invalid: vault.idle_relock_s must be an integer"},
      {"integer out of range",
       {"config", "set", "vault.idle_relock_s", "5"},
       1,
       "config invalid: vault.idle_relock_s must be between 30 and 86400"},
      {"capitalised boolean",
       {"config", "set", "vault.auto_relock_enabled", "False"},
       1,
       "config invalid: vault.auto_relock_enabled must be a boolean"},
      {"enum",
       {"config", "set", "backup.schedule", "hourly"},
       1,
       "config invalid: backup.schedule must be one of off, daily, weekly"},
      {"list member",
       {"config", "set", "integrations.disabled_targets", R"(["ssh"])"},
       1,
       "config invalid: integrations.disabled_targets must include only env-injection, mcp, "
       "shell-hook"},
      {"array of numbers",
       {"config", "set", "integrations.disabled_targets", "[1,2]"},
       1,
       "decode config array: "},
      {"unknown key to set",
       {"config", "set", "no.such_key", "1"},
       1,
       "config key not found: no.such_key"},
      {"unknown key to get",
       {"config", "get", " no.such_key "},
       1,
       "config key not found: no.such_key"},
      {"two keys",
       {"config", "get", "vault.idle_relock_s", "ui.language"},
       2,
       "usage: velk config get <key> [--json]"},
      {"unknown subcommand", {"config", "list"}, 1, "unknown config subcommand \"list\""},
  };
  for (const Case& c : cases) {
    VelkRun r = admin(c.args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    // Looks for the message anywhere in the error output, because the command may print more
    // around it. Standard output has to stay empty, so a script reading it gets nothing from a
    // refused command.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
  }
  VelkRun usage = admin({"config"});
  EXPECT_EQ(usage.status, 0);
  EXPECT_EQ(usage.out, "usage: velk config (show|get|set) [options]\n");
  // Two of the refused commands tried to change this key. Reading the default of 600 shows that
  // neither left anything behind.
  EXPECT_EQ(admin({"config", "get", "vault.idle_relock_s"}).out, "600\n");  // nothing stored
}

TEST_F(AdminE2E, PolicySetIsOptimisticAndValidateIsStrict) {
  VelkRun fresh = admin({"policy", "show", "--json"});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  nlohmann::json shown = parse(fresh.out);
  EXPECT_EQ(shown["version"], "0");
  EXPECT_EQ(shown["updated_by"], "system");
  EXPECT_EQ(admin({"policy", "show"}).out, "Policy version 0 has no rules.\n");

  // A fragment without its outer braces, so the documents below can put a version, an unknown key
  // or nothing in front of the same rules.
  const std::string rules =
      R"("rules":[{"id":"r1","match":{"consumer":"ci","secret":"API_KEY","scope":"run"},)"
      R"("decision":"allow","ttl_s":60}])";
  const fs::path file = dir_ / "policy.json";
  // The version in the file is the one the writer expects to replace. It matches the fresh
  // policy's "0", so the first set goes through.
  writeFile(file, R"({"version":"0",)" + rules + "}\n\n");
  VelkRun set = admin({"policy", "set", "--file", file.string()});
  ASSERT_EQ(set.status, 0) << set.err;
  ASSERT_EQ(set.out.rfind("Policy updated to version ", 0), 0u) << set.out;
  const std::string version = parse(admin({"policy", "show", "--json"}).out)["version"];
  EXPECT_EQ(version.size(), 24u);
  EXPECT_EQ(set.out, "Policy updated to version " + version + " (1 rules).\n");

  // The unchanged file still expects version "0", but the first set has moved the policy on. The
  // refusal has to name both versions.
  VelkRun stale = admin({"policy", "set", "--file", file.string()});
  EXPECT_EQ(stale.status, 1);
  EXPECT_EQ(stale.out, "");
  EXPECT_NE(stale.err.find("policy version conflict: expected \"0\" got \"" + version + "\""),
            std::string::npos)
      << stale.err;

  // Forcing skips the version comparison, so the same outdated file is accepted.
  VelkRun forced = admin({"policy", "set", "--file", file.string(), "--force", "--json"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  nlohmann::json replaced = parse(forced.out);
  // The rules are the same as before, yet the version must change, so a set based on the earlier
  // version would conflict.
  EXPECT_NE(replaced["version"], version);
  EXPECT_EQ(replaced["updated_by"], "cli");
  EXPECT_EQ(replaced["rules"][0]["ttl_s"], 60);

  VelkRun table = admin({"policy", "show"});
  EXPECT_EQ(table.out,
            "ID  CONSUMER  SECRET   SCOPE  DECISION  TTL  MAX\n"
            "r1  ci        API_KEY  run    allow     60   0\n");

  struct Case {
    const char* name;
    std::string text;
    std::string err;
  };
  const Case refused[] = {
      {"unknown rule key",
       R"({"rules":[{"id":"a","match":{"consumer":"c","secret":"s","scope":"run"},)"
       R"("decision":"allow","colour":"red"}]})",
       "decode policy file: json: unknown field \"colour\""},
      {"unknown document key", R"({"_schema":1,)" + rules + "}",
       "decode policy file: json: unknown field \"_schema\""},
      {"two objects", "{} {}",
       "decode policy file: policy file must contain exactly one JSON object"},
      {"duplicate ids",
       R"({"rules":[{"id":"a","match":{"consumer":"c","secret":"s","scope":"run"},"decision":"allow"},)"
       R"({"id":"a","match":{"consumer":"d","secret":"s","scope":"run"},"decision":"deny"}]})",
       "policy invalid: duplicate rule id \"a\""},
  };
  // The cases overwrite one file in turn. Validation is strict about unknown keys at both levels,
  // text after the first object and repeated rule ids.
  for (const Case& c : refused) {
    writeFile(file, c.text);
    VelkRun r = admin({"policy", "validate", "--file", file.string()});
    EXPECT_NE(r.status, 0) << c.name;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
  }
  // A document without a version is valid, as validation replaces nothing and so has no version to
  // compare.
  writeFile(file, "{" + rules + "}");
  EXPECT_EQ(admin({"policy", "validate", "--file", file.string()}).out,
            "Policy valid (1 rules).\n");
  EXPECT_EQ(admin({"policy", "validate", "--json", "--file", file.string()}).out,
            "{\"_schema\":1,\"rule_count\":1,\"valid\":true}\n");
  EXPECT_EQ(admin({"policy", "set"}).status, 2);
  // Nothing above replaced the forced version.
  EXPECT_EQ(parse(admin({"policy", "show", "--json"}).out)["version"], replaced["version"]);
}

TEST_F(AdminE2E, LeasesAndTheAccessMatrixAgreeWithWhatRunGranted) {
  // The shell prints the secret on purpose. The run command has to replace it in the child's
  // output, which is why the expected line is the redaction mark.
  VelkRun run = velk({"run", "--env", "KEY=@API_KEY", "--grant-project", "session",
                      "--grant-secret", "session", "--", "sh", "-c", "echo \"$KEY\""});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "[REDACTED]\n");

  VelkRun list = admin({"lease", "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  nlohmann::json leases = parse(list.out)["leases"];
  ASSERT_EQ(leases.size(), 1u) << list.out;
  // Kept for later: the id is used to revoke the lease, and the consumer has to turn up again in
  // the access matrix.
  const std::string leaseID = leases[0]["id"];
  const std::string consumer = leases[0]["consumer_id"];
  EXPECT_EQ(leases[0]["status"], "active");
  VelkRun human = admin({"lease", "list"});
  EXPECT_EQ(human.out.rfind("STATUS  ID", 0), 0u) << human.out;
  EXPECT_NE(human.out.find("active  " + leaseID), std::string::npos) << human.out;

  VelkRun matrix = admin({"access", "matrix", "--json"});
  ASSERT_EQ(matrix.status, 0) << matrix.err;
  nlohmann::json body = parse(matrix.out);
  EXPECT_EQ(body["range"], "live");
  ASSERT_EQ(body["secrets"].size(), 1u);
  EXPECT_EQ(body["secrets"][0]["path"], "API_KEY");
  const std::string secretID = body["secrets"][0]["id"];
  // The run's lease is a project lease of a session: its consumer is a row of the matrix, and
  // without a secret-level grant (the item's policy is "auto") no grant and no live cell.
  ASSERT_EQ(body["consumers"].size(), 1u) << matrix.out;
  EXPECT_EQ(body["consumers"][0]["id"], consumer);
  EXPECT_EQ(body["consumers"][0]["kind"], "session");
  EXPECT_EQ(body["grants"], nlohmann::json::array());
  EXPECT_EQ(body["total"], 0);
  ASSERT_EQ(body["cells"].size(), 1u);
  EXPECT_EQ(body["cells"][0]["consumer_id"], consumer);
  EXPECT_EQ(body["cells"][0]["secret_id"], secretID);
  EXPECT_EQ(body["cells"][0]["state"], "never");
  EXPECT_EQ(admin({"access", "matrix"}).out, "No access grants.\n");
  // A filter that matches no consumer gives an empty array and not a missing member, so a reader
  // of the JSON can loop over it without a check.
  EXPECT_EQ(parse(admin({"access", "matrix", "--json", "--consumer", "nobody"}).out)["consumers"],
            nlohmann::json::array());
  VelkRun badFilter = admin({"access", "matrix", "--has-active-lease", "yes"});
  EXPECT_EQ(badFilter.status, 1);
  EXPECT_NE(badFilter.err.find("invalid has-active-lease \"yes\""), std::string::npos);
  EXPECT_NE(admin({"access", "matrix", "--source", "x"})
                .err.find("source must be \"policy\" or \"manual\""),
            std::string::npos);

  // The first call revokes and says so; repeating it reports that the lease was already revoked.
  // Listing by status afterwards must still find the lease, so revoking keeps its record.
  VelkRun revoke = admin({"lease", "revoke", leaseID, "--reason", "done"});
  EXPECT_EQ(revoke.status, 0) << revoke.err;
  EXPECT_EQ(revoke.out, "Revoked lease " + leaseID + "\n");
  EXPECT_EQ(admin({"lease", "revoke", leaseID}).out, "Lease " + leaseID + " was already revoked\n");
  EXPECT_EQ(parse(admin({"lease", "list", "--json", "--status", "revoked"}).out)["leases"].size(),
            1u);

  // An unknown lease fails the same way in both modes; JSON still shows the answer.
  VelkRun unknown = admin({"lease", "revoke", "nope"});
  // JSON output does not soften the failure: the exit status equals the plain one, and the object
  // still states that nothing was revoked.
  VelkRun unknownJSON = admin({"lease", "revoke", "--json", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknownJSON.status, unknown.status);
  EXPECT_NE(unknown.err.find("lease nope not found or already revoked"), std::string::npos);
  EXPECT_EQ(unknownJSON.out, "{\"_schema\":1,\"revoked\":false,\"revoked_count\":0}\n");
  EXPECT_EQ(admin({"lease", "revoke", "--all-for-consumer", "ci"}).out,
            "Revoked 0 leases for ci\n");
  // Naming a lease together with a consumer is refused as ambiguous, while two lease ids count as
  // wrong usage and give status 2.
  EXPECT_NE(admin({"lease", "revoke", "L1", "--all-for-consumer", "ci"})
                .err.find("choose either <lease-id> or --all-for-consumer"),
            std::string::npos);
  EXPECT_EQ(admin({"lease", "revoke", "L1", "L2"}).status, 2);

  // The command line's connection may not list or decide approvals. Both commands must fail with a
  // message that points to the way that can.
  VelkRun approvals = admin({"approval", "list"});
  EXPECT_NE(approvals.status, 0);
  EXPECT_NE(approvals.err.find("approval operations require the trusted local app or HTTP path"),
            std::string::npos)
      << approvals.err;
  EXPECT_NE(admin({"approval", "decide", "x"})
                .err.find("approval decisions require the trusted local app approval path"),
            std::string::npos);
  EXPECT_EQ(admin({"lease"}).out, "usage: velk lease (list|revoke) [options]\n");
  VelkRun leaseHelp = admin({"lease", "-help"});
  EXPECT_EQ(leaseHelp.status, 0) << leaseHelp.err;
  EXPECT_EQ(leaseHelp.out.rfind("velk lease\n", 0), 0u) << leaseHelp.out;
}

TEST_F(AdminE2E, ScheduledBackupAppearsAndRestoresIntoAFreshHome) {
  // The daemon is started anew with a backup passphrase among its secrets and a short tick.
  velk({"daemon", "stop"});
  // These have to be set before the next command, because that command starts the daemon, which
  // takes its environment from it.
  env_["VELK_TEST"] = "1";
  env_["VELK_TEST_BACKUP_TICK"] = "100ms";
  env_["VELK_BACKUP_PASSPHRASE"] = "scheduled horse";
  const fs::path backups = dir_ / "backups";
  // The destination is typed with a trailing slash. The path recorded later still has to equal the
  // one found by listing the directory without it.
  ASSERT_EQ(admin({"config", "set", "backup.destination_path", backups.string() + "/"}).status, 0);
  ASSERT_EQ(admin({"config", "set", "backup.schedule", "daily"}).status, 0);
  // The running daemon already has the passphrase, so the commands that follow do without it.
  env_.erase("VELK_BACKUP_PASSPHRASE");

  // The file appears once the next tick finds the backup due.
  fs::path written;
  (void)velk::testing::eventually([&] {
    // The directory may not exist yet. With an error code the iterator comes out empty instead of
    // throwing, and the next attempt looks again.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(backups, ec)) {
      if (e.path().extension() == ".velk-backup") written = e.path();
    }
    return !written.empty();
  });
  ASSERT_FALSE(written.empty()) << "no scheduled backup in " << backups;
  EXPECT_EQ(written.filename().string().rfind("VELK-", 0), 0u) << written;
  // The backup holds the secret, so its value must not be readable in the file's bytes.
  EXPECT_EQ(slurp(written).find(kValue), std::string::npos);
  // The last-backup keys are written after the file; wait for them.
  std::string recorded;
  (void)velk::testing::eventually([&] {
    // The printed value ends in a newline, which has to go before it can be compared with the
    // path.
    recorded = velk::base::TrimSpace(admin({"config", "get", "backup.last_backup_path"}).out);
    return recorded == written.string();
  });
  EXPECT_EQ(recorded, written.string());
  ASSERT_EQ(velk({"daemon", "stop"}).status, 0);

  // The restored home gets a master password of its own, different from the first home's. The
  // backup therefore has to open with its passphrase, without the old password being supplied.
  env_["VELK_HOME"] = (dir_ / "restored-home").string();
  env_["VELK_MASTER_PASSWORD"] = "restored-master-password";
  env_["VELK_BACKUP_PASSPHRASE"] = "scheduled horse";
  VelkRun restored = velk({"restore-backup", "--input", written.string()});
  ASSERT_EQ(restored.status, 0) << restored.err;
  // From here the restored vault is opened with its new master password, so the listing does not
  // lean on the backup's passphrase.
  env_.erase("VELK_BACKUP_PASSPHRASE");
  VelkRun list = velk({"secret", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("API_KEY"), std::string::npos) << list.out;
}

}  // namespace admin_e2e
