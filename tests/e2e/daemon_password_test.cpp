// The daemon opens the vault for `config` and `policy` with the master password it was started
// with. A rekey, or a command run with a wrong password, must not leave a daemon behind that
// answers the right password's commands with the password error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace velk::testing {
namespace daemon_password_e2e {

constexpr char kFirstPassword[] = "daemon-password-first";
constexpr char kSecondPassword[] = "daemon-password-second";

// What reads and changes the vault through the daemon.
const std::vector<std::vector<std::string>> kDaemonVaultCalls = {
    {"config", "show"},
    {"policy", "show"},
    {"config", "set", "backup.schedule", "daily"},
};

class DaemonPasswordE2E : public ProjectSandbox {
 protected:
  DaemonPasswordE2E() : ProjectSandbox(kFirstPassword) {}

  bool daemonRunning() { return velk({"status"}).out != "not running\n"; }

  void expectDaemonOpensTheVault() {
    for (const auto& args : kDaemonVaultCalls) {
      VelkRun r = velk(args);
      EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.err;
    }
  }
};

TEST_F(DaemonPasswordE2E, AfterARekeyTheNewPasswordReachesTheVaultThroughTheDaemon) {
  ASSERT_EQ(velk({"config", "show"}).status, 0);  // starts the daemon with the first password
  ASSERT_TRUE(daemonRunning());

  env_["VELK_NEW_MASTER_PASSWORD"] = kSecondPassword;
  VelkRun rekey = velk({"vault", "rekey", "--json"});
  ASSERT_EQ(rekey.status, 0) << rekey.err;
  EXPECT_EQ(
      nlohmann::json::parse(rekey.out, nullptr, false),
      nlohmann::json(
          {{"_schema", 1}, {"convenience_cleared", true}, {"vault_state", "rekey_complete"}}));
  EXPECT_EQ(rekey.err, "");
  env_.erase("VELK_NEW_MASTER_PASSWORD");

  env_["VELK_MASTER_PASSWORD"] = kSecondPassword;
  expectDaemonOpensTheVault();
}

TEST_F(DaemonPasswordE2E, AWrongPasswordLeavesNoDaemonBehindForTheRightOne) {
  ASSERT_FALSE(daemonRunning());
  env_["VELK_MASTER_PASSWORD"] = "not-the-daemon-password";
  for (const auto& args : kDaemonVaultCalls) {
    VelkRun wrong = velk(args);
    EXPECT_EQ(wrong.status, 3) << args[0] << " " << args[1] << ": " << wrong.err;
    EXPECT_EQ(wrong.err, "invalid master password\n");
    EXPECT_FALSE(daemonRunning());
  }

  env_["VELK_MASTER_PASSWORD"] = kFirstPassword;
  expectDaemonOpensTheVault();
}

}  // namespace daemon_password_e2e
}  // namespace velk::testing
