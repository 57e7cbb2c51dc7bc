// `velk vault` as the command line wires it: passwords from the environment, the vault of
// VELK_HOME, exit statuses of the failures.
#include <gtest/gtest.h>

#include <sstream>

#include "../store/vault_fixture.hpp"
#include "app/cli/errors.hpp"
#include "app/wiring.hpp"
#include "base/environment.hpp"
#include "base/json.hpp"
#include "support/cheap_kdf.hpp"
#include "support/invocation.hpp"
#include "support/real_machine.hpp"
#include "support/support.hpp"

namespace velk::app {
namespace {

using testsupport::RealMachine;

using store::testing::kPassword;

class VaultCommandLineTest : public ::testing::Test {
 protected:
  VaultCommandLineTest() {
    env_.Set("VELK_HOME", base::JoinPath(dir_.path(), "home"));
    env_.Set("HOME", dir_.path());
    env_.Set("XDG_CONFIG_HOME", base::JoinPath(dir_.path(), "config"));
    env_.Set("XDG_RUNTIME_DIR", base::JoinPath(dir_.path(), "run"));
    env_.Set("VELK_MASTER_PASSWORD", std::nullopt);
    env_.Set("VELK_NEW_MASTER_PASSWORD", std::nullopt);
  }

  base::Error Run(const std::vector<std::string>& args) {
    out_.str("");
    std::istringstream in;
    std::ostringstream err;
    return testsupport::Invoke([](const ui::Invocation& call) { return vaultCommand(call); },
                               machine_, base::Context::Background(), args, in, out_, err);
  }

  store::testing::TempDir dir_;
  testsupport::EnvGuard env_;
  // The machine the commands run on, with the cheap password derivation.
  const base::Environment machine_ = testsupport::CheapKdf(base::Environment::System());
  std::ostringstream out_;
};

TEST_F(VaultCommandLineTest, Rekey_RefusesBlanksAtTheEndsAndThenTheOldPassword) {
  auto st = store::Store::New(machine_);
  ASSERT_TRUE(st.has_value());
  ASSERT_FALSE(st->Init(base::Context::Background(), kPassword));

  env_.Set("VELK_MASTER_PASSWORD", kPassword);
  base::Error err = Run({"rekey"});
  EXPECT_EQ(err.message(), "VELK_NEW_MASTER_PASSWORD must be set to the new master password");
  EXPECT_EQ(cli::appErrorExitCode(err), 1);

  // Stored trimmed, the password the user types next would no longer open the vault.
  const std::string before = *RealMachine().files.ReadFile(st->paths().StatePath);
  env_.Set("VELK_NEW_MASTER_PASSWORD", " \tnext words \n");
  err = Run({"rekey", "--json"});
  EXPECT_EQ(err.message(), "master password must not begin or end with white space");
  EXPECT_EQ(cli::appErrorExitCode(err), 2);
  EXPECT_EQ(cli::classifyAppError(err)->Hint,
            "choose a master password without leading or trailing white space; nothing was "
            "changed");
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(*RealMachine().files.ReadFile(st->paths().StatePath), before);

  env_.Set("VELK_NEW_MASTER_PASSWORD", "next words");
  err = Run({"rekey", "--json"});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out_.str().find("next words"), std::string::npos);
  EXPECT_TRUE(base::Is(st->OpenWithPassword(base::Context::Background(), kPassword).error(),
                       store::ErrInvalidMasterPassword));
  EXPECT_TRUE(st->OpenWithPassword(base::Context::Background(), "next words").has_value());

  // A refused password is a locked vault to the caller.
  err = Run({"rekdf"});
  EXPECT_EQ(err.message(), "invalid master password");
  EXPECT_EQ(cli::appErrorExitCode(err), 3);
}

TEST_F(VaultCommandLineTest, LockWithoutDaemonOrPasswordAndForgetDeviceNeedingTheVault) {
  // No daemon running means no session to revoke; the unopened vault is reported, with a
  // failing status, and no daemon is started.
  base::Error err = Run({"lock", "--json"});
  EXPECT_EQ(cli::appErrorExitCode(err), 3) << err.message();
  auto got = base::Parse(out_.str());
  ASSERT_TRUE(got.has_value()) << out_.str();
  EXPECT_EQ(*got, (base::Json{{"_schema", 1},
                              {"convenience_state", "unchanged"},
                              {"revoked_grants", 0},
                              {"revoked_sessions", 0},
                              {"skipped", {"vault"}},
                              {"vault_state", "partially_locked"}}));

  err = Run({"forget-device"});
  EXPECT_TRUE(err);
  EXPECT_EQ(cli::appErrorExitCode(err), 3);
  err = Run({"lock", "extra"});
  EXPECT_EQ(err.message(), "usage: velk vault lock [--json]");
  EXPECT_EQ(cli::appErrorExitCode(err), 2);
}

}  // namespace
}  // namespace velk::app
