/*
 * Runs the audit recover command end to end against a scratch home and checks what it leaves on
 * disk, what it prints and which error it returns. The fixture writes a keyed log of three
 * entries; a test then breaks the chain, drops the key or replaces file operations before calling
 * recover(). A successful run moves the old log into an archive directory, starts a fresh log with
 * one marker event and writes a report beside the archive. The refusal tests compare the live log
 * byte for byte with a copy taken beforehand, so any partial change shows.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <sstream>

#include "app/auditops/audit_cmd.hpp"
#include "app/cli/errors.hpp"
#include "app/cli/vault_access.hpp"
#include "auditlog/auditlog.hpp"
#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "support/invocation.hpp"
#include "store/store.hpp"
#include "support/cheap_kdf.hpp"
#include "support/support.hpp"

namespace velk::app::auditops {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testsupport::EnvGuard;

// Each test starts from the same intact chain: sequences 1 to 3, keyed with key_, with details i=1
// to i=3. Tests that need an unkeyed or empty home must clear the key and remove the log
// themselves, since SetUp has already run.
class AuditRecoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testsupport::ScratchDir("velk-audit-recover");
    env_.Set("VELK_HOME", home_.string());
    // Unset so that a password in the developer's own environment cannot supply a vault key and
    // change which chains can be verified.
    env_.Set("VELK_MASTER_PASSWORD", std::nullopt);
    // The key goes both into the machine's key slot, where the command can find it, and into this
    // log, which signs the entries. Both must hold the same bytes or the untouched chain would not
    // verify.
    machine_.auditKey->Set(key_);
    audit::Log log(auditPath(), machine_);
    log.WithKey(key_);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(log.Append("t", "user", Json{{"i", i}}));
  }
  void TearDown() override {
    // The key slot comes from the system environment, so it is emptied here rather than left
    // holding this test's key.
    machine_.auditKey->Clear();
    fs::remove_all(home_);
  }

  std::string auditPath() const { return (home_ / "audit.jsonl").string(); }

  // An err that tests false means success. Only standard output is kept; what the command writes
  // to the error stream is dropped.
  struct Outcome {
    base::Error err;
    std::string out;
  };
  Outcome recover(const std::vector<std::string>& args) { return recover(args, machine_); }
  // Takes the environment explicitly so a test can pass a copy of machine_ with failing file
  // operations. The subcommand name is put in front here, so callers list only the flags.
  Outcome recover(const std::vector<std::string>& args, const base::Environment& env) {
    std::istringstream in;
    std::ostringstream out, errOut;
    std::vector<std::string> all = {"recover"};
    all.insert(all.end(), args.begin(), args.end());
    base::Error err = testsupport::Invoke(auditCommandWithArgs, env, base::Context::Background(),
                                          all, in, out, errOut);
    return {err, out.str()};
  }

  // Changes the second entry's details without touching its stored hash, so verification first
  // fails at sequence 2. The match is five characters and so is its replacement, which leaves the
  // file length and the other lines as they were. If the text were not found, replace would throw
  // rather than let a test go on with an intact chain.
  void breakChain() {
    std::string text = testsupport::ReadAll(auditPath());
    text.replace(text.find("\"i\":2"), 5, "\"i\":9");
    testsupport::WriteAll(auditPath(), text);
  }

  fs::path home_;
  EnvGuard env_;
  const std::string key_ = std::string(32, 'k');
  // The machine, its clock stopped at one instant.
  const base::Environment machine_ = [] {
    base::Environment env = base::Environment::System();
    // This instant is 2027-01-15 08:00:00 UTC, which gives the default archive directory its name,
    // 20270115T080000Z. Because the clock does not move, two default recoveries in one test aim at
    // the same directory.
    env.clock.Now = [] { return base::Time::FromUnix(1'800'000'000, 0); };
    return env;
  }();
};

TEST_F(AuditRecoverTest, IntactChainNeedsForceAndNeverOverwrites) {
  const std::string original = testsupport::ReadAll(auditPath());
  // An intact chain without --force is an error, and the refusal must come before the archive
  // directory is created.
  Outcome refused = recover({});
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.message(),
            "audit chain verifies; recovery not needed (use --force to rotate anyway)");
  EXPECT_EQ(testsupport::ReadAll(auditPath()), original);
  EXPECT_FALSE(fs::exists(home_ / "audit-recovery"));

  // A reason made only of blanks is trimmed to nothing and then counts as not given, so it is
  // absent from both the report and the marker.
  Outcome forced = recover({"--force", "--reason", "   ", "--json"});
  ASSERT_FALSE(forced.err) << forced.err.message();
  const fs::path dir = home_ / "audit-recovery" / "20270115T080000Z";
  EXPECT_EQ(testsupport::ReadAll(dir / "audit.jsonl"), original);
  const std::string reportText = testsupport::ReadAll(dir / "recovery-report.json");
  ASSERT_TRUE(reportText.ends_with("}\n"));
  Json report = Json::parse(reportText);
  EXPECT_EQ(report["status"], "recovered");
  EXPECT_EQ(report["chain_ok_before"], true);
  EXPECT_EQ(report["total_entries_before"], 3);
  EXPECT_FALSE(report.contains("first_corruption_at"));
  EXPECT_FALSE(report.contains("reason"));
  // The digest covers the exact bytes of the old log, so the archive can be checked against the
  // report later.
  EXPECT_EQ(report["archive_sha256"], base::Sha256Hex(original));
  // The fresh chain counts from 1 again instead of continuing after the three archived entries.
  EXPECT_EQ(report["recovery_marker_sequence"], 1);
  EXPECT_EQ(report["recovery_marker_scheme"], "hmac-sha256-v1");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "recovery-report.json").c_str(), &st), 0);
  // The report may be read and written by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Json printed = Json::parse(forced.out);
  EXPECT_EQ(printed["status"], "recovered");
  // The printed JSON keeps the key with a null value where the report file leaves it out, so
  // readers of the two must handle absence differently.
  EXPECT_TRUE(printed["first_corruption_at"].is_null());
  EXPECT_EQ(printed["verification_error"], "");

  audit::Log fresh(auditPath(), machine_);
  fresh.WithKey(key_);
  // Verify returns an error, so false here means that the new chain verifies under the same key.
  EXPECT_FALSE(fresh.Verify());
  auto events = fresh.Events();
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].Type, "audit.recovery.rotate");
  EXPECT_FALSE((*events)[0].Details.contains("reason"));

  const std::string live = testsupport::ReadAll(auditPath());
  // The stopped clock leads to the same directory as the first rotation. An existing archive is
  // refused even with --force, and the live log, now holding just the marker, stays as it is.
  Outcome again = recover({"--force"});
  ASSERT_TRUE(again.err);
  EXPECT_EQ(again.err.message(), "archive path already exists: " + (dir / "audit.jsonl").string());
  EXPECT_EQ(testsupport::ReadAll(auditPath()), live);
}

TEST_F(AuditRecoverTest, BrokenChainIsArchivedBehindAMarker) {
  breakChain();
  // No --force is needed once verification fails. The reason is stored without its surrounding
  // blanks, and --output replaces the dated directory with the given one.
  Outcome got = recover({"--reason", " tampered ", "--output", (home_ / "r").string()});
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_NE(got.out.find("Audit recovered"), std::string::npos);
  Json report = Json::parse(testsupport::ReadAll(home_ / "r" / "recovery-report.json"));
  EXPECT_EQ(report["chain_ok_before"], false);
  EXPECT_EQ(report["first_corruption_at"], 2);
  EXPECT_EQ(report["reason"], "tampered");
  EXPECT_FALSE(report["verification_error"].get<std::string>().empty());

  auto events = audit::Log(auditPath(), machine_).WithKey(key_).Events();
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  // The marker repeats the report's findings inside the new chain, so the log itself says where
  // its predecessor went and why.
  const Json& details = (*events)[0].Details;
  EXPECT_EQ(details["first_corruption_at"], 2);
  EXPECT_EQ(details["verification_error"], report["verification_error"]);
  EXPECT_EQ(details["reason"], "tampered");
  EXPECT_EQ(details["archived_path"], (home_ / "r" / "audit.jsonl").string());
}

TEST_F(AuditRecoverTest, WithoutTheKeyAKeyedChainIsNotCorruption) {
  // The log on disk was signed with a key that the command can no longer obtain. Verification
  // fails, but that proves nothing about the entries.
  machine_.auditKey->Clear();
  const std::string original = testsupport::ReadAll(auditPath());
  Outcome refused = recover({"--json"});
  EXPECT_EQ(refused.err.message(),
            "audit log is keyed and the audit key is not available; cannot tell corruption from "
            "a missing key, so nothing was changed");
  // Scripts can tell this refusal by its exit code, and the hint names the two ways forward.
  EXPECT_EQ(cli::appErrorExitCode(refused.err), 3);
  EXPECT_EQ(cli::classifyAppError(refused.err)->Hint,
            "set VELK_MASTER_PASSWORD so the keyed chain can be verified, or pass --force to "
            "rotate the log anyway");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(testsupport::ReadAll(auditPath()), original);
  EXPECT_FALSE(fs::exists(home_ / "audit-recovery"));

  // Asked for explicitly, the rotation goes ahead and says what it could not check.
  Outcome forced = recover({"--force", "--json"});
  ASSERT_FALSE(forced.err) << forced.err.message();
  Json printed = Json::parse(forced.out);
  EXPECT_EQ(printed["chain_ok_before"], false);
  Json report = Json::parse(testsupport::ReadAll(printed["report_path"].get<std::string>()));
  // With no key available the marker can only be hashed, not signed, so the fresh chain starts
  // under the plain scheme. In the first test, where the key is present, it is hmac-sha256-v1.
  EXPECT_EQ(report["recovery_marker_scheme"], "sha256");
  EXPECT_NE(report["verification_error"].get<std::string>().find("hmac key not installed"),
            std::string::npos);
}

TEST_F(AuditRecoverTest, WithoutAnyKeyABrokenUnkeyedChainIsRecovered) {
  machine_.auditKey->Clear();
  // The fixture's keyed log is replaced by one written without a key. Such a chain can be checked
  // in full, so the break at 2 counts as real corruption and needs no --force.
  fs::remove(auditPath());
  {
    audit::Log log(auditPath(), machine_);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(log.Append("t", "user", Json{{"i", i}}));
  }
  breakChain();
  Outcome got = recover({"--json"});
  ASSERT_FALSE(got.err) << got.err.message();
  Json printed = Json::parse(got.out);
  EXPECT_EQ(printed["first_corruption_at"], 2);
}

TEST_F(AuditRecoverTest, Refusals) {
  // With a broken chain, recovery would otherwise go ahead, so each refusal below is due to the
  // arguments alone.
  breakChain();
  const std::string original = testsupport::ReadAll(auditPath());
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"extra"},
       "usage: velk audit recover [--output <dir>] [--reason <text>] [--force] [--json]"},
      {{"--output", home_.string()}, "--output must not be the active VELK home directory"},
      {{"--output", "~bob"},
       "--output: ~user expansion not supported (got \"~bob\"); use an absolute path or $HOME "
       "instead"},
  };
  for (const Case& c : cases) {
    Outcome got = recover(c.args);
    ASSERT_TRUE(got.err) << c.want;
    EXPECT_EQ(got.err.message(), c.want);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(testsupport::ReadAll(auditPath()), original);
  }
}

TEST_F(AuditRecoverTest, FailedMarkerPutsTheLogBack) {
  breakChain();
  const std::string original = testsupport::ReadAll(auditPath());
  // The fresh log cannot be appended to: its lock cannot be taken.
  base::Environment noAppend = machine_;
  // Fails the way the system call does, with -1 and errno set. Reading and renaming still work, so
  // the run gets as far as archiving the log before the marker append fails.
  noAppend.files.Flock = [](int, int) {
    errno = ENOSPC;
    return -1;
  };
  Outcome got = recover({"--output", (home_ / "r").string()}, noAppend);
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(got.err.message().starts_with("append recovery marker: ")) << got.err.message();
  // The archived log has been moved back, still broken, which is why the next run needs no --force
  // either.
  EXPECT_EQ(testsupport::ReadAll(auditPath()), original);

  int renames = 0;
  base::Environment secondRenameFails = noAppend;
  secondRenameFails.files.Rename = [&renames](std::string_view from, std::string_view to) {
    // The first rename archives the log and must succeed; the second is the attempt to restore it.
    // Refusing that one shows that the rollback failure is added to the append error instead of
    // replacing it.
    if (++renames == 2) return base::Error::New("rename refused");
    return base::Error(std::rename(std::string(from).c_str(), std::string(to).c_str()) == 0
                           ? base::Error()
                           : base::Error::New("rename failed"));
  };
  Outcome both = recover({"--output", (home_ / "r2").string()}, secondRenameFails);
  ASSERT_TRUE(both.err);
  EXPECT_TRUE(both.err.message().ends_with("; restore archived audit log: rename refused"))
      << both.err.message();
}

// With the vault's audit key, a recovery records the fresh chain's start in the vault. When that
// write fails the rotation stays and its report is written, but the command fails: the vault
// would not take the fresh chain as its history, and the next verification says so.
TEST_F(AuditRecoverTest, AFreshChainTheVaultCannotRecordIsAnError) {
  // Neither the fixture's key nor its log may take part here: the key has to come from the vault,
  // opened with the master password.
  machine_.auditKey->Clear();
  fs::remove(auditPath());
  const base::Environment env = testsupport::CheapKdf(machine_);
  env_.Set("VELK_MASTER_PASSWORD", "correct-horse-battery");
  auto vault = store::Store::New(env);
  ASSERT_TRUE(vault.has_value());
  ASSERT_FALSE(vault->Init(base::Context::Background(), "correct-horse-battery"));

  // A first recovery records where the vault's keyed chain begins.
  Outcome first = recover({"--force", "--output", (home_ / "r0").string()}, env);
  ASSERT_FALSE(first.err) << first.err.message();

  base::Environment vaultWriteFails = env;
  vaultWriteFails.files.Rename = [](std::string_view from, std::string_view to) {
    // Only the write that replaces the vault file fails. Renames of the log and other files go
    // through, so the failure falls after the rotation.
    if (to.ends_with("vault.json.enc")) return base::Error::New("no space left on device");
    return base::Error(std::rename(std::string(from).c_str(), std::string(to).c_str()) == 0
                           ? base::Error()
                           : base::Error::New("rename failed"));
  };
  Outcome got = recover({"--force", "--output", (home_ / "r").string()}, vaultWriteFails);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.message(),
            "record the fresh audit chain's start in the vault: rename vault: no space left on device; "
            "run "
            "velk audit recover again");
  // Nothing is printed as a success, although the archive and report checked below do exist.
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(fs::exists(home_ / "r" / "recovery-report.json"));
  EXPECT_TRUE(fs::exists(home_ / "r" / "audit.jsonl"));

  // Works without --force because the vault does not accept the chain left by the failed run, so
  // verification fails and recovery counts as needed. This time the vault write succeeds.
  Outcome again = recover({"--output", (home_ / "r2").string()}, env);
  EXPECT_FALSE(again.err) << again.err.message();
}

}  // namespace
}  // namespace velk::app::auditops
