// The daemon's own audit events on the main road: after `velk init`, `secret add` and one
// `velk run`, every event after the first keyed one is keyed, the daemon's session, lease and
// lock events included.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audit/log.hpp"
#include "base/environment.hpp"
#include "base/text.hpp"
#include "e2e_support.hpp"

namespace velk {
namespace audit_keyed_e2e {

using testing::VelkRun;

constexpr char kPassword[] = "an audit-key e2e password";

class AuditKeyedE2E : public testing::ProjectSandbox {
 protected:
  AuditKeyedE2E() : ProjectSandbox(kPassword) {}

  // The "scheme" of every daemon event in the log, in order.
  std::vector<std::string> daemonSchemes() {
    std::vector<std::string> out;
    for (const std::string& line : base::Split(slurp(dir_ / "velk-home" / "audit.jsonl"), "\n")) {
      if (line.empty()) continue;
      auto event = nlohmann::json::parse(line);
      if (event.value("actor", "") == "daemon") out.push_back(event.value("scheme", ""));
    }
    return out;
  }

  // Expects no unkeyed event after the first keyed one of the log; gives the number of keyed
  // daemon events.
  int expectNothingUnkeyedAfterKeyed() {
    bool keyedSeen = false;
    int daemonKeyed = 0;
    for (const std::string& line : base::Split(slurp(dir_ / "velk-home" / "audit.jsonl"), "\n")) {
      if (line.empty()) continue;
      auto event = nlohmann::json::parse(line);
      const bool keyed = event.value("scheme", "") == "hmac-sha256-v1";
      EXPECT_TRUE(keyed || !keyedSeen) << line;
      keyedSeen = keyedSeen || keyed;
      if (keyed && event.value("actor", "") == "daemon") ++daemonKeyed;
    }
    return daemonKeyed;
  }

  // The machine the forged logs are written on.
  const base::Environment machine_ = base::Environment::System();
};

TEST_F(AuditKeyedE2E, DaemonEventsOfARunAreKeyed) {
  VelkRun add = velk({"secret", "add", "T", "--from-stdin", "--expose=always"}, "audit-key-tok");
  ASSERT_EQ(add.status, 0) << add.err;
  VelkRun run = velk({"run", "--env", "KEY=@T", "--grant-project", "once", "--", "true"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The daemon's lock event is written when the vault is locked through it.
  VelkRun lock = velk({"vault", "lock"});
  ASSERT_EQ(lock.status, 0) << lock.err;

  std::vector<std::string> schemes = daemonSchemes();
  ASSERT_FALSE(schemes.empty());
  for (const std::string& scheme : schemes) EXPECT_EQ(scheme, "hmac-sha256-v1");

  VelkRun verify = velk({"audit", "verify", "--json"});
  ASSERT_EQ(verify.status, 0) << verify.out << verify.err;
  auto report = nlohmann::json::parse(verify.out);
  EXPECT_EQ(report["chain"], "verified");
  EXPECT_FALSE(report.contains("unauthenticated_after_keyed")) << verify.out;
}

TEST_F(AuditKeyedE2E, SetAppendsKeyedEventsAndTheChainStaysAuthenticated) {
  VelkRun set = velk({"set", "--name", "Y", "--value-stdin"}, "set-value-9876\n");
  ASSERT_EQ(set.status, 0) << set.err;
  expectNothingUnkeyedAfterKeyed();
  VelkRun verify = velk({"audit", "verify", "--json"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_EQ(nlohmann::json::parse(verify.out)["status"], "ok");
}

TEST_F(AuditKeyedE2E, WithoutTheKeyAKeyedChainIsUnverifiedNotCorrupt) {
  env_["VELK_MASTER_PASSWORD"] = "";
  VelkRun verify = velk({"audit", "verify", "--json"});
  EXPECT_EQ(verify.status, 3) << verify.out << verify.err;
  auto report = nlohmann::json::parse(base::Split(verify.out, "\n").front());
  EXPECT_EQ(report["status"], "key_unavailable");
  EXPECT_NE((verify.out + verify.err).find("set VELK_MASTER_PASSWORD"), std::string::npos)
      << verify.out << verify.err;
}

TEST_F(AuditKeyedE2E, AHistoryReplacedByAnUnkeyedChainIsNotOk) {
  const auto live = dir_ / "velk-home" / "audit.jsonl";
  const auto forged = dir_ / "forged.jsonl";
  {
    audit::Log log(forged.string(), machine_);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(log.Append("init", "user", {{"i", i}}));
  }
  std::filesystem::copy_file(forged, live, std::filesystem::copy_options::overwrite_existing);

  VelkRun verify = velk({"audit", "verify", "--json"});
  EXPECT_EQ(verify.status, 1) << verify.out << verify.err;
  auto report = nlohmann::json::parse(base::Split(verify.out, "\n").front());
  EXPECT_EQ(report["status"], "unauthenticated");
  EXPECT_EQ(report["first_unauthenticated_at"], 1);
  EXPECT_EQ(slurp(live), slurp(forged)) << "verifying appends nothing";
}

// A history replaced by an unkeyed chain stays "not ok" after a command opens the vault (which
// would seed a keyed chain onto an unrecorded log), and restoring a backup of the vault with
// its log gives a history that verifies again.
TEST_F(AuditKeyedE2E, AReplacedHistoryStaysNotOkAfterAnOpeningUntilRestored) {
  const auto live = dir_ / "velk-home" / "audit.jsonl";
  auto seedSequences = [&] {
    std::vector<std::int64_t> out;
    for (const std::string& line : base::Split(slurp(live), "\n")) {
      if (line.empty()) continue;
      auto event = nlohmann::json::parse(line);
      if (event["details"].value("action", "") == "audit.hmac_key.seed") {
        out.push_back(event["sequence"].get<std::int64_t>());
      }
    }
    return out;
  };
  const std::vector<std::int64_t> seeds = seedSequences();
  ASSERT_EQ(seeds.size(), 1u) << slurp(live);
  VelkRun exported = velk(
      {"export-backup", "--output", "~/vault.velk-backup", "--recovery-passphrase-stdin"},
      "correct horse\n");
  ASSERT_EQ(exported.status, 0) << exported.err;

  {
    audit::Log forged((dir_ / "forged.jsonl").string(), machine_);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(forged.Append("init", "user", {{"i", i}}));
  }
  std::filesystem::copy_file(dir_ / "forged.jsonl", live,
                             std::filesystem::copy_options::overwrite_existing);
  VelkRun set = velk({"set", "--name", "Y", "--value-stdin"}, "set-value-9876\n");
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_TRUE(seedSequences().empty()) << "the replaced log was seeded: " << slurp(live);

  VelkRun verify = velk({"audit", "verify", "--json"});
  EXPECT_EQ(verify.status, 1) << verify.out << verify.err;
  auto report = nlohmann::json::parse(base::Split(verify.out, "\n").front());
  EXPECT_EQ(report["status"], "unauthenticated") << verify.out;
  EXPECT_EQ(report["chain"], "verified") << verify.out;
  EXPECT_EQ(report["first_unauthenticated_at"], seeds.front()) << verify.out;

  env_["VELK_BACKUP_PASSPHRASE"] = "correct horse";
  VelkRun restored =
      velk({"restore-backup", "--input", (dir_ / "home" / "vault.velk-backup").string()});
  ASSERT_EQ(restored.status, 0) << restored.err;
  env_.erase("VELK_BACKUP_PASSPHRASE");
  VelkRun again = velk({"audit", "verify", "--json"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(nlohmann::json::parse(base::Split(again.out, "\n").front())["status"], "ok")
      << again.out;
}

// A log cut back before, or deleted after, the entry where the vault's keyed chain began links
// cleanly but is not the vault's history: no view of it says verified, and `audit recover`, which
// the verification asks for, starts a chain that every view accepts again.
TEST_F(AuditKeyedE2E, ACutOrDeletedHistoryIsShownByNoViewUntilRecovered) {
  const auto live = dir_ / "velk-home" / "audit.jsonl";
  struct Case {
    const char* name;
    bool deleted;
  };
  for (const Case& c : {Case{"cut back to its first line", false}, Case{"deleted", true}}) {
    SCOPED_TRACE(c.name);
    VelkRun add = velk({"set", "--name", "Y", "--value-stdin"}, "set-value-9876\n");
    ASSERT_EQ(add.status, 0) << add.err;
    if (c.deleted) {
      std::filesystem::remove(live);
    } else {
      const std::string first = base::Split(slurp(live), "\n").front();
      std::filesystem::remove(live);
      std::ofstream(live) << first << "\n";
    }
    for (const std::vector<std::string>& view :
         {std::vector<std::string>{"audit"}, {"audit", "--format", "table"},
          {"audit", "--incident-bundle"}, {"audit", "verify"}}) {
      VelkRun shown = velk(view);
      EXPECT_EQ(shown.status, 1) << base::Join(view, " ") << ": " << shown.out << shown.err;
      EXPECT_NE(shown.err.find("audit chain is not authenticated from entry"), std::string::npos)
          << base::Join(view, " ") << ": " << shown.err;
      if (view.size() < 2 || view[1] != "verify") {
        EXPECT_EQ(shown.out, "") << base::Join(view, " ");
      }
    }
    VelkRun recovered = velk({"audit", "recover", "--json"});
    ASSERT_EQ(recovered.status, 0) << recovered.out << recovered.err;
    auto report = nlohmann::json::parse(recovered.out);
    EXPECT_TRUE(std::filesystem::exists(report["archived_path"].get<std::string>()));
    // The report says what the verification found, not that the chain was fine.
    EXPECT_EQ(report["chain_ok_before"], false) << recovered.out;
    EXPECT_NE(report.value("verification_error", ""), "") << recovered.out;
    VelkRun plain = velk({"audit"});
    EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
    VelkRun verify = velk({"audit", "verify", "--json"});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  }
}

// A command run before the vault exists starts the daemon; once `velk init` has created the
// vault, the events that daemon writes are keyed, and the chain verifies, also after the daemon
// has stopped.
struct EarlyDaemonCase {
  std::string name;
  std::vector<std::string> args;  // the command that starts the daemon before `velk init`
  int status;
};
void PrintTo(const EarlyDaemonCase& c, std::ostream* os) { *os << c.name; }

class AuditKeyedEarlyDaemonE2E : public AuditKeyedE2E,
                                 public ::testing::WithParamInterface<EarlyDaemonCase> {
 protected:
  void beforeInit() override {
    VelkRun early = velk(GetParam().args);
    ASSERT_EQ(early.status, GetParam().status) << early.out << early.err;
    ASSERT_TRUE(std::filesystem::exists(dir_ / "velk-home" / "runtime" / "daemon.pid"))
        << "no daemon was started before the vault existed";
  }
};

TEST_P(AuditKeyedEarlyDaemonE2E, ItsEventsAfterInitAreKeyed) {
  VelkRun add = velk({"secret", "add", "T", "--from-stdin", "--expose=always"}, "early-tok-4321");
  ASSERT_EQ(add.status, 0) << add.err;
  VelkRun run = velk({"run", "--env", "KEY=@T", "--grant-project", "once", "--", "true"});
  ASSERT_EQ(run.status, 0) << run.err;

  auto expectVerified = [&](const std::string& when) {
    SCOPED_TRACE(when);
    VelkRun verify = velk({"audit", "verify", "--json"});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    auto report = nlohmann::json::parse(base::Split(verify.out, "\n").front());
    EXPECT_EQ(report["status"], "ok") << verify.out;
  };
  expectVerified("daemon running");

  EXPECT_GT(expectNothingUnkeyedAfterKeyed(), 0) << "the early daemon wrote no event after init";

  VelkRun stop = velk({"daemon", "stop"});
  ASSERT_EQ(stop.status, 0) << stop.out << stop.err;
  expectVerified("daemon stopped");
}

INSTANTIATE_TEST_SUITE_P(Commands, AuditKeyedEarlyDaemonE2E,
                         ::testing::Values(EarlyDaemonCase{"run", {"run", "--", "true"}, 3},
                                           EarlyDaemonCase{"session_list", {"session", "list"}, 0}),
                         [](const ::testing::TestParamInfo<EarlyDaemonCase>& info) {
                           return info.param.name;
                         });

}  // namespace audit_keyed_e2e
}  // namespace velk
