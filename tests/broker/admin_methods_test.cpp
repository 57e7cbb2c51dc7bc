/*
 * Exercises the broker's administrative calls: scheduling, naming and writing backups, storing a
 * backup passphrase, validating a policy, and describing the caller for the audit log. The path
 * and schedule helpers are tested as plain functions of their arguments, while the methods run
 * against a scratch broker whose environment is supplied by session hooks. Whether a call arrives
 * in process or over the socket is a flag on the broker, and the tests set it on a copy or
 * directly to reach either side. The longest test runs real backups one after another in a single
 * directory, so its steps depend on their order.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "broker/backup_methods.hpp"
#include "broker/config_methods.hpp"
#include "scratch_broker.hpp"
#include "store/config.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"

namespace velk::broker {
namespace {

// A fixed present keeps the schedule and file name tests independent of the real clock; the name
// expected below, 20261213-174005, is this instant.
const base::Time kNow = *base::ParseRFC3339("2026-12-13T17:40:05Z");

// Gives the time as the text a stored last-backup value has. It holds whole seconds, and a
// negative duration gives a time in the future.
std::string ago(base::Duration d) { return base::FormatRFC3339(kNow.Add(-d)); }

// A backup is due once the full interval has passed, with the boundary included: 24 hours is due,
// 23:59 is not. A last time that is missing or unreadable counts as due, so a damaged record
// cannot stop the backups. An unknown schedule such as "hourly" behaves like "off", however old
// the last backup is.
TEST(BackupScheduleDue, FollowsTheScheduleAndTheLastBackup) {
  using std::chrono::hours;
  using std::chrono::minutes;
  struct Case {
    const char* schedule;
    std::string last;
    bool due;
  };
  const Case cases[] = {
      {"daily", ago(hours(23) + minutes(59)), false},
      {"daily", ago(hours(24)), true},
      {" daily ", "", true},
      {"daily", "not a time", true},
      {"daily", ago(-hours(1)), false},  // in the future
      {"weekly", ago(hours(24 * 6)), false},
      {"weekly", ago(hours(24 * 7)), true},
      {"off", "", false},
      {"", "", false},
      {"hourly", ago(std::chrono::hours(24 * 30)), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backupScheduleDue(c.schedule, c.last, kNow), c.due) << c.schedule << " " << c.last;
  }
}

// A destination ending in the backup suffix is taken for a file, and its directory is used
// instead. Another extension does not count, so "/b/mine.tar" is treated as a directory. A blank
// destination gives an empty path.
TEST(ScheduledBackupPath, NamesTheFileByTheTimeInTheDestinationDirectory) {
  const std::string name = "VELK-20261213-174005.velk-backup";
  struct Case {
    const char* destination;
    std::string want;
  };
  const Case cases[] = {
      {"/b/", "/b/" + name},
      {"/b", "/b/" + name},
      {"/b/mine.velk-backup", "/b/" + name},
      {"/b/mine.tar", "/b/mine.tar/" + name},
      {"  ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(scheduledBackupPath(c.destination, kNow), c.want);
}

// This works on the text alone: other extensions are kept in front of the suffix, and a path
// ending in a slash becomes a file named just ".velk-backup".
TEST(BackupPathWithSuffix, AppendsTheSuffixUnlessPresent) {
  EXPECT_EQ(backupPathWithSuffix("backups/vault"), "backups/vault.velk-backup");
  EXPECT_EQ(backupPathWithSuffix("backups/vault.velk-backup"), "backups/vault.velk-backup");
  EXPECT_EQ(backupPathWithSuffix("backups/v.tar"), "backups/v.tar.velk-backup");
  EXPECT_EQ(backupPathWithSuffix("backups/"), "backups/.velk-backup");
  EXPECT_EQ(backupPathWithSuffix("a.d/vault"), "a.d/vault.velk-backup");
}

TEST(BackupMethod, RefusesSocketCallersAndBlankRequests) {
  testsupport::SessionHooks hooks;
  testsupport::ScratchBroker scratch(std::make_shared<brokerstate::SessionStore>(hooks.env));
  const std::string target = (scratch.dir / "x.velk-backup").string();
  BackupResponse reply;
  EXPECT_TRUE(base::Is(backupMethod(scratch.broker, {target, "pass"}, reply), ErrBackupOverSocket));
  // The refusal must come before the export begins, so no file may be left at the target.
  EXPECT_FALSE(std::filesystem::exists(target));

  // The flag is set on a copy, which gets past the socket check so that the field checks can
  // answer. White space alone counts as a missing value.
  brokerRPC inProcess = scratch.broker;
  inProcess.inProcess = true;
  EXPECT_EQ(backupMethod(inProcess, {"  ", "pass"}, reply).message(),
            "destination_path is required");
  EXPECT_EQ(backupMethod(inProcess, {target, " \t"}, reply).message(), "passphrase is required");
}

// Once the file is written it is a whole backup: when the signature status or the pruning
// then fails, the file stays, the others are still pruned, it is recorded as the last backup
// (or a scheduled one would be made again every tick, never pruned) and the error is returned.
TEST(BackupMethod, AFailureAfterTheExportKeepsTheNewFile) {
  constexpr std::string_view kPassword = "backup method password";
  testsupport::SessionHooks hooks;
  testsupport::ScratchBroker scratch(std::make_shared<brokerstate::SessionStore>(hooks.env));
  brokerRPC broker = scratch.broker;
  broker.inProcess = true;
  broker.paths.HomeDir = scratch.dir.string();
  broker.paths.StatePath = (scratch.dir / "vault.json.enc").string();
  broker.paths.AuditPath = (scratch.dir / "audit.jsonl").string();
  const std::filesystem::path backups = scratch.dir / "backups";

  std::string trustRoots;   // VELK_BACKUP_TRUST_ROOTS_HEX as the daemon sees it; "" unset
  std::string failRemoval;  // a path whose removal fails
  // The lambda captures by reference, so each case below can change trustRoots after the hook is
  // installed. Other names read as unset, which keeps the variables of the machine running the
  // test out of the result.
  hooks.env.processes.Getenv = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "VELK_MASTER_PASSWORD") return std::string(kPassword);
    if (name == "VELK_BACKUP_TRUST_ROOTS_HEX" && !trustRoots.empty()) return trustRoots;
    return std::nullopt;
  };
  // The capture copies the original Remove before the assignment replaces it. Calling
  // hooks.env.files.Remove from inside the lambda would call the lambda itself without end.
  hooks.env.files.Remove = [&, remove = hooks.env.files.Remove](std::string_view path) {
    if (path == failRemoval) return base::Error::New("no removal here");
    return remove(path);
  };
  {
    const store::Store vault = store::Store::NewForPaths(broker.paths, hooks.env);
    // An Error tests true when it holds a failure, so ASSERT_FALSE means the call succeeded.
    ASSERT_FALSE(vault.Init(base::Background(), kPassword));
    auto handle = vault.OpenWithPassword(base::Background(), kPassword);
    ASSERT_TRUE(handle) << handle.error().message();
    ASSERT_TRUE(handle->SetConfigValue(store::kConfigBackupDestinationPath,
                                       base::Json(backups.string() + "/"), "test"));
    // With a retention of one, a successful pruning leaves just the newest backup, which is what
    // the directory listings below rely on.
    ASSERT_TRUE(handle->SetConfigValue(store::kConfigBackupRetentionCount, base::Json(1), "test"));
  }
  // Opens the vault afresh on each call, so the value compared is the one that was stored. If
  // opening fails, an empty value comes back and the comparison fails without a crash.
  auto lastBackupPath = [&] {
    auto handle = store::Store::NewForPaths(broker.paths, hooks.env)
                      .OpenWithPassword(base::Background(), kPassword);
    EXPECT_TRUE(handle);
    return handle ? handle->GetConfig()[std::string(store::kConfigBackupLastBackupPath)]
                  : base::Json();
  };
  BackupResponse reply;
  const std::string first = (backups / "first.velk-backup").string();
  ASSERT_FALSE(backupMethod(broker, {first, "backup pass"}, reply));
  // Sets both timestamps to 1000 seconds after the epoch, which makes this file clearly the oldest
  // however quickly the next backups follow.
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, first.c_str(), old, 0), 0);

  auto names = [&] {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(backups)) {
      left.push_back(e.path().filename());
    }
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    return left;
  };
  struct Case {
    const char* name;
    std::string trustRoots, failRemoval, file, want;
    std::vector<std::string> left;  // the directory afterwards
  };
  // The cases share the directory and must run in this order. In the first, removing the first
  // backup fails, so two files remain. In the second, "abcd" decodes to two bytes, not 32, so the
  // signature status fails, yet pruning still removes both older files and leaves the third.
  const std::vector<Case> cases = {
      {"pruning",
       "",
       first,
       "second.velk-backup",
       "remove stale backup: no removal here",
       {"first.velk-backup", "second.velk-backup"}},
      {"signature status",
       "abcd",
       "",
       "third.velk-backup",
       "VELK_BACKUP_TRUST_ROOTS_HEX keys must be 32 bytes",
       {"third.velk-backup"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trustRoots = c.trustRoots;
    failRemoval = c.failRemoval;
    const std::string path = (backups / c.file).string();
    EXPECT_EQ(backupMethod(broker, {path, "backup pass"}, reply).message(), c.want);
    EXPECT_EQ(names(), c.left);
    // The backup is recorded as the last one even though the call returned an error.
    EXPECT_EQ(lastBackupPath(), base::Json(path));
  }

  // The files kept are ordinary backups: the next good backup prunes them.
  trustRoots.clear();
  failRemoval.clear();
  const std::string fourth = (backups / "fourth.velk-backup").string();
  ASSERT_FALSE(backupMethod(broker, {fourth, "backup pass"}, reply));
  EXPECT_EQ(names(), std::vector<std::string>{"fourth.velk-backup"});
  EXPECT_EQ(lastBackupPath(), base::Json(fourth));
}

// Asking for the status without a keyring is not an error and simply reports nothing enrolled or
// available. Storing a passphrase does fail, and since nothing changed, no audit event is written.
TEST(BackupPassphrase, IsUnavailableWithoutAKeyring) {
  testsupport::SessionHooks hooks;
  testsupport::ScratchBroker scratch(std::make_shared<brokerstate::SessionStore>(hooks.env));
  store::unsupportedKeyring keyring;
  BackupPassphraseStatusResponse status = backupPassphraseStatus(keyring, hooks.env);
  EXPECT_FALSE(status.Enrolled);
  EXPECT_FALSE(status.Available);
  auto set = setBackupPassphrase(scratch.broker, keyring, {"secret"});
  ASSERT_FALSE(set);
  EXPECT_TRUE(base::Is(set.error(), store::ErrKeyringUnavailable));
  EXPECT_TRUE(scratch.auditEvents().empty());
}

// The strings fix key names and key order. The signature flags are written even when false,
// whereas an empty source is left out, as the two status replies show. The schema number is 1
// without being set.
TEST(BackupRecords, JsonForms) {
  BackupResponse reply;
  reply.Path = "/b/x.velk-backup";
  reply.Checkpoint = {3, "h"};
  reply.Pruned = true;
  reply.Signature.TrustRootCount = 2;
  reply.Signature.Error = "backup signature is required";
  EXPECT_EQ(base::Encode(ToJson(reply)),
            R"({"_schema":1,"path":"/b/x.velk-backup","checkpoint":{"sequence":3,"hash":"h"},)"
            R"("pruned":true,"signature":{"signed":false,"trusted":false,"required":false,)"
            R"("trust_root_count":2,"error":"backup signature is required"}})");
  EXPECT_EQ(base::Encode(ToJson(BackupPassphraseStatusResponse{})),
            R"({"_schema":1,"enrolled":false,"available":false})");
  EXPECT_EQ(base::Encode(ToJson(BackupPassphraseStatusResponse{1, true, true, "keychain"})),
            R"({"_schema":1,"enrolled":true,"available":true,"source":"keychain"})");
  EXPECT_EQ(base::Encode(ToJson(BackupRequest{})), R"({"destination_path":"","passphrase":""})");
  EXPECT_EQ(base::Encode(ToJson(BackupPassphraseRequest{"p"})), R"({"passphrase":"p"})");

  BackupRequest request;
  // Keys match regardless of case, and the unknown key "x" is ignored.
  ASSERT_FALSE(
      FromJson(*base::Parse(R"({"Destination_Path":"/b","passphrase":"p","x":1})"), request));
  EXPECT_EQ(request.DestinationPath, "/b");
  EXPECT_EQ(request.Passphrase, "p");
  struct Case {
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {"[]", "json: cannot unmarshal array into Go value of type runtime.BackupRequest"},
      {R"({"passphrase":1})", "json: cannot unmarshal number into field passphrase of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BackupRequest out;
    EXPECT_EQ(FromJson(*base::Parse(c.text), out).message(), c.want);
    BackupPassphraseRequest passphrase;
    std::string want = c.want;
    // Both request types report the same errors apart from the type name, so the 13 letters of
    // "BackupRequest" are swapped for the longer name. The message about the passphrase field
    // names no type and is used as it is.
    if (auto at = want.find("BackupRequest"); at != std::string::npos) {
      want.replace(at, 13, "BackupPassphraseRequest");
    }
    EXPECT_EQ(FromJson(*base::Parse(c.text), passphrase).message(), want);
  }
}

// No vault is set up here, so these calls pass only if validation gets by without one.
TEST(SetPolicyMethod, ValidatesWithoutTheVault) {
  testsupport::SessionHooks hooks;
  testsupport::ScratchBroker scratch(std::make_shared<brokerstate::SessionStore>(hooks.env));
  daemonclient::PolicySetRequest request;
  request.ValidateOnly = true;
  request.Policy.Rules = std::vector<store::PolicyRule>{{"a", {"c", "s", "run"}, "allow", 0, 0, 0}};
  daemonclient::PolicyResponse reply;
  // Without ReturnValidated a valid policy leaves the reply at its zero values: schema 0, null
  // rules and the year 1 time.
  ASSERT_FALSE(setPolicyMethod(scratch.broker, request, reply));
  EXPECT_EQ(base::Encode(ToJson(reply)),
            R"({"_schema":0,"version":"","rules":null,"updated_at":"0001-01-01T00:00:00Z",)"
            R"("updated_by":""})");

  request.ReturnValidated = true;
  ASSERT_FALSE(setPolicyMethod(scratch.broker, request, reply));
  EXPECT_EQ(reply.Schema, 1);
  ASSERT_TRUE(reply.Policy.Rules);
  // The checked rules come back, but the version stays empty because a validated policy is not a
  // stored one.
  EXPECT_EQ(reply.Policy.Rules->front().ID, "a");
  EXPECT_EQ(reply.Policy.Version, "");

  // A second rule with the same ID, "a", makes the policy invalid.
  request.Policy.Rules->push_back(request.Policy.Rules->front());
  base::Error err = setPolicyMethod(scratch.broker, request, reply);
  EXPECT_TRUE(base::Is(err, store::ErrPolicyInvalid)) << err.message();
  // None of the three calls, the failed one included, may leave an audit event.
  EXPECT_TRUE(scratch.auditEvents().empty());
}

TEST(CallerAuditDetails, NamesTheVerifiedPeer) {
  testsupport::SessionHooks hooks;
  testsupport::ScratchBroker scratch(std::make_shared<brokerstate::SessionStore>(hooks.env));
  scratch.broker.peerPID = 4242;
  base::Json details = callerAuditDetails(scratch.broker);
  EXPECT_EQ(details["peer_pid"], 4242);
  // The peer is this same test process's user, so its uid is the effective uid here.
  EXPECT_EQ(details["peer_uid"], static_cast<std::uint32_t>(::geteuid()));
  scratch.broker.inProcess = true;
  scratch.broker.peerPID = 0;
  // A call made in process has no peer to name, so the details are an empty object.
  EXPECT_EQ(callerAuditDetails(scratch.broker), base::Json::object());
}

}  // namespace
}  // namespace velk::broker
