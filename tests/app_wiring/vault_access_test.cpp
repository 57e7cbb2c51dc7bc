// Opening the vault in process, the password loaders, the daemon client and the status table.
#include "app/cli/vault_access.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli/errors.hpp"
#include "app/cli/terminal_helpers.hpp"
#include "app/ttyutil/ttyutil.hpp"
#include "base/environment.hpp"
#include "daemonclient/client.hpp"
#include "store/errors.hpp"
#include "store/password_policy.hpp"
#include "store/store.hpp"
#include "support/cheap_kdf.hpp"
#include "support/support.hpp"

// Records are built with designated initializers that leave the other members at their
// defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velk::app {
namespace {

using testsupport::EnvGuard;

// The tests that unlock successfully both create the vault with this value and supply it through
// the environment, so the two must stay identical.
constexpr const char* kPassword = "correct horse battery staple";

// A scratch VELK_HOME, no master password in the environment, cheap key derivation and an
// environment of its own (no audit key installed).
class VaultAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testsupport::ScratchDir("velk-wiring");
    env_.Set("VELK_HOME", home_.string());
    // nullopt removes the variable, so a password exported in the shell that runs the tests cannot
    // unlock a vault. Tests that want one set it themselves.
    env_.Set("VELK_MASTER_PASSWORD", std::nullopt);
  }
  void TearDown() override {
    std::filesystem::remove_all(home_);
  }

  // Initialises a vault in the current VELK_HOME. The ASSERT macros return only from this helper,
  // so after a failure here the calling test is marked failed but still runs on.
  void createVault() {
    auto vault = store::Store::New(machine_);
    ASSERT_TRUE(vault) << vault.error().message();
    base::Error err = vault->Init(base::Context::Background(), kPassword);
    ASSERT_FALSE(err) << err.message();
  }

  std::filesystem::path home_;
  EnvGuard env_;
  // Built before SetUp sets VELK_HOME, so the tests depend on variables being looked up when they
  // are used, not when this object is made. One instance serves a whole test, and so does the
  // audit key it holds.
  const base::Environment machine_ = testsupport::CheapKdf(base::Environment::System());
};

TEST_F(VaultAccessTest, OpenVaultHandle_PasswordCases) {
  struct Case {
    const char* name;
    bool vaultExists;
    std::optional<std::string> password;  // VELK_MASTER_PASSWORD
    std::string wantError;                // empty: opens
    // Compared only for cases that expect an error; the 0 of the successful case is never checked.
    int wantExit;
  };
  const std::string noConvenience =
      "VELK_MASTER_PASSWORD is not set and convenience unlock is unavailable: keyring "
      "convenience unlock unavailable: no saved convenience key is configured for this vault";
  // The rows also pin the order of the checks. With no vault the answer is "vault not initialized"
  // whether or not a password is given, so that check wins over the missing password. Three blanks
  // count as a real password and fail as a wrong one, while an empty string falls through to
  // convenience unlock exactly as an unset variable does.
  std::vector<Case> cases{
      {"correct password", true, kPassword, "", 0},
      {"wrong password", true, "not the password", "invalid master password", 3},
      {"password of blanks is used as given", true, "   ", "invalid master password", 3},
      {"missing password", true, std::nullopt, noConvenience, 3},
      {"empty password counts as missing", true, "", noConvenience, 3},
      {"missing password and no vault", false, std::nullopt, "vault not initialized", 3},
      {"password but no vault", false, kPassword, "vault not initialized", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty home; otherwise the vault made by an earlier row would still
    // be there for the two rows that expect none.
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    if (c.vaultExists) createVault();
    env_.Set("VELK_MASTER_PASSWORD", c.password);
    // The key installed by the successful first row would otherwise survive in machine_ and make
    // the emptiness check at the end of the loop fail for later rows.
    machine_.auditKey->Clear();

    auto handle = cli::openVaultHandle(base::Context::Background(), machine_);
    if (c.wantError.empty()) {
      ASSERT_TRUE(handle) << handle.error().message();
      // A successful open must install the handle's own audit key in the environment, and the log
      // must already mention the key's seed. Hex keeps a mismatch readable in the test output.
      EXPECT_EQ(base::HexEncode(machine_.auditKey->Get()), base::HexEncode(handle->AuditHMACKey()));
      EXPECT_NE(testsupport::ReadAll(home_ / "audit.jsonl").find("audit.hmac_key.seed"),
                std::string::npos);
      continue;
    }
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().message(), c.wantError);
    EXPECT_EQ(cli::appErrorExitCode(handle.error()), c.wantExit);
    EXPECT_TRUE(machine_.auditKey->Get().empty()) << "a failed open installed an audit key";
  }
}

TEST_F(VaultAccessTest, OpenVaultHandle_KeyringErrorStaysInTheChain) {
  createVault();
  // SetUp left the password unset, so this open ends at the convenience unlock. The keyring cause
  // must still be found by base::Is, even though the error as a whole is classified as a locked
  // vault.
  auto handle = cli::openVaultHandle(base::Context::Background(), machine_);
  ASSERT_FALSE(handle);
  EXPECT_TRUE(base::Is(handle.error(), store::ErrKeyringUnavailable));
  EXPECT_EQ(cli::classifyAppError(handle.error())->Code, cli::E_VAULT_LOCKED);
}

TEST_F(VaultAccessTest, OpenVaultHandle_HomeErrorComesBackUnchanged) {
  createVault();
  env_.Set("VELK_MASTER_PASSWORD", kPassword);
  // The vault exists and the password is right by now, so the added write permission is the only
  // reason left for the open to fail. The expected message is the complete text, which shows that
  // nothing is wrapped around it.
  std::filesystem::permissions(home_, std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  auto handle = cli::openVaultHandle(base::Context::Background(), machine_);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().message(), "velk home " + home_.string() +
                                          " is writable by group or others; run: chmod go-w " +
                                          home_.string());
  EXPECT_TRUE(machine_.auditKey->Get().empty()) << "a failed open installed an audit key";
}

TEST(PasswordLoaders, MasterIsTakenAsSetNewWithBlanksAtItsEndsIsRefused) {
  EnvGuard env;
  env.Set("VELK_MASTER_PASSWORD", "  pw with blanks \t");
  EXPECT_EQ(*cli::loadMasterPassword(base::Environment::System()), "  pw with blanks \t");
  env.Set("VELK_MASTER_PASSWORD", std::nullopt);
  EXPECT_EQ(cli::loadMasterPassword(base::Environment::System()).error().message(),
            "VELK_MASTER_PASSWORD is required for this command");

  env.Set("VELK_NEW_MASTER_PASSWORD", "new pw");
  EXPECT_EQ(*cli::loadNewMasterPassword(base::Environment::System()), "new pw");
  // Blanks at the front, at the end and on both sides are tried, using space, newline and tab.
  // Each gets the edge-blanks error, unlike the master password above, which keeps its blanks.
  for (std::string edged : {"  new pw", "new pw \n", "\tnew pw\t"}) {
    env.Set("VELK_NEW_MASTER_PASSWORD", edged);
    EXPECT_TRUE(base::Is(cli::loadNewMasterPassword(base::Environment::System()).error(),
                         store::ErrMasterPasswordEdgeBlanks))
        << edged;
  }
  // A value of nothing but blanks is reported as not set, the same as an unset or empty variable,
  // and not as a password with blanks at its ends.
  for (std::optional<std::string> blank :
       {std::optional<std::string>("   "), std::optional<std::string>(),
        std::optional<std::string>("")}) {
    env.Set("VELK_NEW_MASTER_PASSWORD", blank);
    EXPECT_EQ(cli::loadNewMasterPassword(base::Environment::System()).error().message(),
              "VELK_NEW_MASTER_PASSWORD must be set to the new master password");
  }
}

// A starter that records its calls and answers as told.
class fakeStarter : public cli::starter {
 public:
  // A default-constructed error means success, so a fresh starter succeeds at both calls until a
  // test fills in one of these.
  base::Error ensureErr;
  base::Error connectErr;
  std::vector<std::string> calls;

  base::Result<std::shared_ptr<daemonclient::Client>> Connect(const base::Context&) override {
    calls.push_back("Connect");
    if (connectErr) return base::Fail(connectErr);
    // Success carries a null client, so tests using this starter may check the result and the
    // recorded calls but must not dereference the client.
    return std::shared_ptr<daemonclient::Client>();
  }
  base::Error EnsureDaemon(const base::Context&) override {
    calls.push_back("EnsureDaemon");
    return ensureErr;
  }
};

TEST(EnsureClient, StartsTheDaemonThenConnects) {
  auto st = std::make_shared<fakeStarter>();
  EXPECT_TRUE(cli::ensureClient(base::Context::Background(), st));
  EXPECT_EQ(st->calls, (std::vector<std::string>{"EnsureDaemon", "Connect"}));

  // The same starter is reused, so the record is emptied before each step. When EnsureDaemon
  // fails, its error comes back as it is and Connect must not be called.
  st->calls.clear();
  st->ensureErr = base::NewError("velk daemon not reachable: start timed out");
  auto failed = cli::ensureClient(base::Context::Background(), st);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "velk daemon not reachable: start timed out");
  EXPECT_EQ(st->calls, (std::vector<std::string>{"EnsureDaemon"}));

  st->calls.clear();
  // EnsureDaemon has to succeed again, or the connect error set next would never be reached.
  st->ensureErr = {};
  st->connectErr = base::NewError("dial unix /s: connect: connection refused");
  EXPECT_EQ(cli::ensureClient(base::Context::Background(), st).error().message(),
            "dial unix /s: connect: connection refused");
}

// The status reply's fields, as the status command reads them.
struct testStatus {
  std::string SocketPath;
  int PID = 0;
  base::Time StartedAt;
  int ActiveSessions = 0;
  bool AuditDegraded = false;
  std::optional<base::Time> AuditDegradedAt;
  bool ProcessIdentityDegraded = false;
  std::string ProcessIdentityDegradedReason;
};

// COLUMNS as the terminal width steps read it (unset for none); the rest of the process's
// variables as they are.
void withColumns(base::Environment& env, std::optional<std::string> columns) {
  // The original lookup is copied out first and captured by value. Calling env.processes.Getenv
  // inside the lambda instead would call the lambda itself without end.
  auto real = env.processes.Getenv;
  env.processes.Getenv = [real, columns](std::string_view name) {
    return name == "COLUMNS" ? columns : real(name);
  };
}

std::string statusTable(const testStatus& s, const base::Environment& env) {
  std::ostringstream out;
  // The binding needs a name so that it lives until rendering is done; an unnamed temporary would
  // be gone before the next line. It is declared after the stream it refers to, so it is destroyed
  // first.
  const ttyutil::BindEnvironment bound(out, env);
  EXPECT_FALSE(cli::renderStatusHuman(out, s));
  return out.str();
}

TEST(RenderStatusHuman, AlignedTableWithOptionalLines) {
  base::Environment env = base::Environment::System();
  withColumns(env, std::nullopt);
  // Every optional row is present here, so the longest label, at 32 characters, puts the values at
  // column 34. The start time is printed in UTC with its fraction dropped: 19:24:21.5+02:00
  // becomes 17:24:21Z.
  testStatus full{"/run/velk/daemon.sock",
                  4242,
                  *base::ParseRFC3339("2026-12-13T19:24:21.5+02:00"),
                  3,
                  true,
                  *base::ParseRFC3339("2026-12-13T18:00:00Z"),
                  true,
                  "no /proc"};
  EXPECT_EQ(statusTable(full, env),
            "socket                            /run/velk/daemon.sock\n"
            "pid                               4242\n"
            "started_at                        2026-12-13T17:24:21Z\n"
            "active_sessions                   3\n"
            "audit_degraded                    true\n"
            "audit_degraded_at                 2026-12-13T18:00:00Z\n"
            "process_identity_degraded         true\n"
            "process_identity_degraded_reason  no /proc\n");
  // With no degraded time and an empty reason, those two rows vanish and the value column narrows
  // to 27. An unset start time prints as year 1.
  EXPECT_EQ(statusTable(testStatus{.SocketPath = "/s", .PID = 1}, env),
            "socket                     /s\n"
            "pid                        1\n"
            "started_at                 0001-01-01T00:00:00Z\n"
            "active_sessions            0\n"
            "audit_degraded             false\n"
            "process_identity_degraded  false\n");
}

TEST(RenderStatusHuman, SocketPathShortenedToTheTerminal) {
  const std::string path = "/home/ann/.config/velk/runtime/daemon.sock.abcdefg";  // 50 bytes
  // The offsets in the cases below are worked out from this length.
  ASSERT_EQ(path.size(), 50u);
  struct Case {
    int width;
    std::string shown;
  };
  // The path may take the width minus 8, the length of "socket" plus two spaces. At 58 all 50
  // bytes fit. At 57 there is room for 49: the ellipsis and the last 48 bytes, hence substr(2). At
  // 40 it is the ellipsis and 31 bytes, at 10 the ellipsis and one. Width 9 would leave room for
  // the ellipsis alone, so the path is shown whole, as it is for zero and negative widths.
  std::vector<Case> cases{{0, path},
                          {-1, path},
                          {9, path},
                          {58, path},
                          {57, "\u2026" + path.substr(2)},
                          {40, "\u2026" + path.substr(50 - 31)},
                          {10, "\u2026" + path.substr(49)}};
  for (const Case& c : cases) {
    base::Environment env = base::Environment::System();
    withColumns(env, std::to_string(c.width));
    std::string table = statusTable(testStatus{.SocketPath = path}, env);
    std::string first = table.substr(0, table.find('\n'));
    // The value starts after the last pair of spaces in the row, which works because the path
    // itself contains none.
    EXPECT_EQ(first.substr(first.rfind("  ") + 2), c.shown) << "width " << c.width;
  }
}

TEST(RenderNotRunning, JSONAndHuman) {
  std::ostringstream human;
  EXPECT_FALSE(cli::renderNotRunning(human, false));
  EXPECT_EQ(human.str(), "not running\n");
  std::ostringstream json;
  // The second argument selects JSON. Both forms end in a newline, and the exact string also fixes
  // the key order and the schema number.
  EXPECT_FALSE(cli::renderNotRunning(json, true));
  EXPECT_EQ(json.str(), "{\"_schema\":1,\"running\":false}\n");
}

}  // namespace
}  // namespace velk::app
