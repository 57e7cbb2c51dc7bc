// `export-backup` and `restore-backup` killed before each of their file-changing calls in turn.
// An export leaves the backup file it replaces as it was, or a whole new backup that restores,
// and no other file that passes for a backup. A restore leaves, once the next command has run,
// the vault it replaced or the restored one (the vault file, its previous copy and the audit log
// of one and the same vault), never a mix, and nothing that changes what later commands do; run
// again, it succeeds.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/text.hpp"
#include "e2e_support.hpp"
#include "store/store.hpp"
#include "support/cheap_kdf.hpp"
#include "support/support.hpp"

namespace velk {
namespace e2e {
// From init_test.cpp: the vault file opened from its format alone.
std::optional<nlohmann::json> ReadVaultState(const std::filesystem::path& path,
                                             const std::string& password);
}  // namespace e2e

namespace testing {
namespace killed_backup_e2e {

namespace fs = std::filesystem;

constexpr char kPassword[] = "killed backup password";
constexpr char kPassphrase[] = "killed backup passphrase";

// Whether `name` is a temporary file that a killed atomic write of `target` leaves behind:
// ".<target>.tmp-" and 16 hex digits.
bool atomicWriteLeftover(const std::string& name, const std::string& target) {
  const std::string prefix = "." + target + ".tmp-";
  if (name.size() != prefix.size() + 16 || name.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  return name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

class KilledBackupE2E : public VelkSandbox {
 protected:
  void SetUp() override {
    VelkSandbox::SetUp();
    env_["VELK_MASTER_PASSWORD"] = kPassword;
    env_["VELK_BACKUP_PASSPHRASE"] = kPassphrase;
    backups_ = dir_ / "backups";
    fs::create_directories(backups_);
  }

  void TearDown() override {
    stopDaemon();
    if (!template_.empty()) fs::remove_all(template_);
    VelkSandbox::TearDown();
  }

  fs::path home() const { return dir_ / "velk-home"; }
  fs::path vaultFile() const { return home() / "vault.json.enc"; }
  fs::path prevFile() const { return home() / "vault.json.enc.prev"; }
  fs::path journal() const { return home() / ".restore-journal"; }

  testsupport::EnvGuard homeGuard() {
    return testsupport::EnvGuard({{"VELK_HOME", env_["VELK_HOME"]},
                                  {"HOME", env_["HOME"]},
                                  {"XDG_CONFIG_HOME", env_["XDG_CONFIG_HOME"]}});
  }

  // A new vault under a cheap key derivation (each of the many runs opens it), holding `names`.
  void makeVault(const std::vector<std::string>& names) {
    {
      auto guard = homeGuard();
      const base::Environment cheap = testsupport::CheapKdf(base::Environment::System());
      auto st = store::Store::New(cheap);
      ASSERT_TRUE(st) << st.error().message();
      ASSERT_FALSE(st->Init(base::Background(), kPassword));
    }
    for (const std::string& name : names) {
      VelkRun add = velk({"secret", "add", "--vault-only", name, "--from-stdin"},
                         "value-of-" + base::ToLower(name));
      ASSERT_EQ(add.status, 0) << add.err;
    }
  }

  // The vault file's state as JSON text, "<unreadable>" when it does not open.
  static std::string stateOf(const fs::path& vault) {
    try {
      if (auto state = e2e::ReadVaultState(vault, kPassword)) return state->dump();
    } catch (const std::exception&) {
      // Not JSON at all (an empty or cut file).
    }
    return "<unreadable>";
  }

  // Kills the daemon of this sandbox, if one runs, and waits until it is gone.
  void stopDaemon() {
    const std::string text = base::TrimSpace(slurp(home() / "runtime" / "daemon.pid"));
    const int pid = text.empty() ? 0 : std::atoi(text.c_str());
    if (pid <= 0) return;
    const std::string proc = "/proc/" + std::to_string(pid);
    if (slurp(proc + "/environ").find("VELK_HOME=" + home().string() + '\0') == std::string::npos) {
      return;
    }
    ::kill(pid, SIGKILL);
    // Gone, or a zombie that nobody here can reap: it holds no file and no socket any more.
    EXPECT_TRUE(testing::eventually([pid] { return processEnded(pid); }));
  }


  // The vault home and the backups as they are now, put back before every kill.
  void saveTemplate() {
    template_ = makeScratchDir("velk-e2e-killed-backup");
    ASSERT_FALSE(template_.empty());
    copyTreeWithoutSockets(home(), template_ / "velk-home");
    copyTreeWithoutSockets(backups_, template_ / "backups");
  }
  void restoreTemplate() {
    fs::remove_all(home());
    fs::remove_all(backups_);
    copyTreeWithoutSockets(template_ / "velk-home", home());
    copyTreeWithoutSockets(template_ / "backups", backups_);
  }

  // Runs `args` with the kill shim armed at call `point`, counting the calls of the command
  // itself (below `under` when that is not empty).
  VelkRun killedAt(int point, const std::vector<std::string>& args, const fs::path& under) {
    env_["LD_PRELOAD"] = VELK_KILL_SHIM;
    env_["VELK_KILL_AT"] = std::to_string(point);
    env_["VELK_KILL_ROLE"] = "command";
    if (!under.empty()) env_["VELK_KILL_UNDER"] = under.string();
    VelkRun r = velk(args);
    for (const char* name : {"LD_PRELOAD", "VELK_KILL_AT", "VELK_KILL_ROLE", "VELK_KILL_UNDER"}) {
      env_.erase(name);
    }
    stopDaemon();
    return r;
  }

  // The state that `backup` restores into a home of its own, or the restore's error.
  std::string restoredState(const fs::path& backup) {
    const fs::path scratch = makeScratchDir("velk-e2e-killed-backup-check");
    EXPECT_FALSE(scratch.empty());
    if (scratch.empty()) return "<no scratch dir>";
    const std::string ownHome = env_["VELK_HOME"];
    env_["VELK_HOME"] = (scratch / "velk-home").string();
    VelkRun r = velk({"restore-backup", "--input", backup.string()});
    env_["VELK_HOME"] = ownHome;
    const std::string state =
        r.status == 0 ? stateOf(scratch / "velk-home" / "vault.json.enc") : "<failed> " + r.err;
    fs::remove_all(scratch);
    return state;
  }

  // The export events in the audit log that name `target` as their output.
  int exportEvents(const fs::path& target) {
    int n = 0;
    for (const std::string& line : base::Split(slurp(home() / "audit.jsonl"), "\n")) {
      if (line.find("\"action\":\"backup.export\"") != std::string::npos &&
          line.find("\"output_path\":\"" + target.string() + "\"") != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

  // What the home holds that no command leaves when it completes: a journal, a snapshot not yet
  // named, a temporary file of a write.
  std::vector<std::string> leftoversInHome() {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(home())) {
      const std::string name = e.path().filename().string();
      if (name == ".restore-journal" || base::HasSuffix(name, ".partial") ||
          base::HasSuffix(name, ".tmp") || name.find(".tmp-") != std::string::npos) {
        found.push_back(name);
      }
    }
    return found;
  }

  fs::path backups_;
  fs::path template_;
};

// An export over an earlier backup of the same path: at every kill the earlier backup is still
// there, byte for byte, or the new one is, whole, and restores the vault as it was exported.
TEST_F(KilledBackupE2E, ExportKilledAtEveryFileCallKeepsTheEarlierBackupOrWritesAWholeOne) {
  makeVault({"API_KEY"});
  if (HasFatalFailure()) return;
  const fs::path target = backups_ / "vault.velk-backup";
  const std::vector<std::string> args = {"export-backup", "--output", target.string()};
  ASSERT_EQ(velk(args).status, 0);
  const std::string earlier = slurp(target);
  ASSERT_FALSE(earlier.empty());
  // The vault moves on, so the new backup holds more than the earlier one.
  VelkRun add = velk({"secret", "add", "--vault-only", "LATER", "--from-stdin"}, "later-value");
  ASSERT_EQ(add.status, 0) << add.err;
  const std::string exported = stateOf(vaultFile());
  ASSERT_NE(exported, "<unreadable>");
  ASSERT_NE(restoredState(target), exported) << "the earlier backup already holds LATER";
  const int eventsBefore = exportEvents(target);
  saveTemplate();
  if (HasFatalFailure()) return;

  bool finished = false;
  bool sawEventWithoutFile = false;
  int point = 1;
  for (; !finished && point < 100; ++point) {
    SCOPED_TRACE("export-backup killed before call " + std::to_string(point));
    restoreTemplate();
    VelkRun killed = killedAt(point, args, {});
    finished = killed.status == 0;
    ASSERT_TRUE(finished || killed.status == 128 + SIGKILL) << killed.status << killed.err;

    const std::string now = slurp(target);
    if (now != earlier) {
      EXPECT_GT(exportEvents(target), eventsBefore) << "a new backup without its audit event";
    }
    const bool eventWithoutFile = now == earlier && exportEvents(target) > eventsBefore;
    if (now != earlier) {
      EXPECT_EQ(restoredState(target), exported) << "the backup file is not the earlier one";
    }
    for (const auto& e : fs::directory_iterator(backups_)) {
      const std::string name = e.path().filename().string();
      if (name == target.filename().string()) continue;
      EXPECT_TRUE(atomicWriteLeftover(name, target.filename().string())) << name;
      EXPECT_FALSE(base::HasSuffix(name, ".velk-backup")) << name << " passes for a backup";
    }
    VelkRun verify = velk({"audit", "verify"});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;

    VelkRun again = velk(args);
    stopDaemon();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(slurp(target), earlier) << "the export run again left the earlier backup";
    // The next export into the directory clears what a killed one left.
    for (const auto& e : fs::directory_iterator(backups_)) {
      EXPECT_EQ(e.path().filename(), target.filename()) << "left after the next export";
    }
    sawEventWithoutFile = sawEventWithoutFile || eventWithoutFile;
    if (HasFailure()) break;
  }
  EXPECT_TRUE(finished || HasFailure()) << "still killed at call " << point;
  EXPECT_GT(point, 2) << "the export was never killed: no call of it was counted";
  // The one kill between the event and the rename leaves the event beside the earlier file.
  EXPECT_TRUE(sawEventWithoutFile || HasFailure());
  EXPECT_EQ(restoredState(target), exported);
}

// A restore of vault A's backup over vault B, killed at every call that changes the vault home:
// the next command finds B (its vault file, previous copy and audit log) or the restored A (all
// three of A), never a pair of the two; no journal stays behind; run again, the restore leaves
// what an uninterrupted one leaves.
TEST_F(KilledBackupE2E, RestoreKilledAtEveryFileCallLeavesTheOldVaultOrTheRestoredOne) {
  makeVault({"FROM_BACKUP"});
  if (HasFatalFailure()) return;
  const fs::path backup = backups_ / "a.velk-backup";
  // The backup carries the log as it was before the export's own event.
  const std::string backedUpAudit = slurp(home() / "audit.jsonl");
  ASSERT_FALSE(backedUpAudit.empty());
  {
    // Exported here under a cheap key derivation, so that each restore derives its key quickly.
    auto guard = homeGuard();
    const base::Environment cheap = testsupport::CheapKdf(base::Environment::System());
    auto st = store::Store::New(cheap);
    ASSERT_TRUE(st) << st.error().message();
    auto h = st->OpenWithPassword(base::Background(), kPassword);
    ASSERT_TRUE(h) << h.error().message();
    auto exported = h->ExportBackup(base::Background(), backup.string(), kPassphrase);
    ASSERT_TRUE(exported) << exported.error().message();
  }
  fs::remove_all(home());
  makeVault({"OLD_ONE", "OLD_TWO"});
  if (HasFatalFailure()) return;
  const std::string oldVault = slurp(vaultFile());
  const std::string oldPrev = slurp(prevFile());
  const std::string oldAudit = slurp(home() / "audit.jsonl");
  ASSERT_FALSE(oldPrev.empty());
  ASSERT_NE(oldPrev, oldVault);
  saveTemplate();
  if (HasFatalFailure()) return;

  const std::vector<std::string> args = {"restore-backup", "--input", backup.string()};
  VelkRun whole = velk(args);
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::string restored = stateOf(vaultFile());
  ASSERT_NE(restored, "<unreadable>");
  ASSERT_NE(restored.find("FROM_BACKUP"), std::string::npos) << restored;
  ASSERT_TRUE(slurp(prevFile()) == slurp(vaultFile())) << "a whole restore leaves a previous "
                                                          "copy of the restored vault";

  bool finished = false;
  int point = 1;
  for (; !finished && point < 100; ++point) {
    SCOPED_TRACE("restore-backup killed before call " + std::to_string(point));
    restoreTemplate();
    VelkRun killed = killedAt(point, args, home());
    finished = killed.status == 0;
    ASSERT_TRUE(finished || killed.status == 128 + SIGKILL) << killed.status << killed.err;

    // The next command: it rolls back what the kill left half done, then opens the vault (a
    // vault file it cannot read is told as a warning) and checks the log against it.
    VelkRun verify = velk({"audit", "verify"});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_EQ(verify.err.find("warning"), std::string::npos) << verify.err;
    EXPECT_FALSE(fs::exists(journal())) << slurp(journal());
    EXPECT_EQ(leftoversInHome(), std::vector<std::string>{});
    // A snapshot that has its name holds every file the restore replaces, as it was before.
    for (const auto& e : fs::directory_iterator(home())) {
      if (!base::HasPrefix(e.path().filename().string(), ".pre-restore-")) continue;
      std::vector<std::string> names;
      for (const auto& f : fs::directory_iterator(e.path())) {
        names.push_back(f.path().filename().string());
      }
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"audit.jsonl", "vault.json", "vault.json.prev"}))
          << e.path();
      EXPECT_TRUE(slurp(e.path() / "vault.json") == oldVault) << e.path();
      EXPECT_TRUE(slurp(e.path() / "vault.json.prev") == oldPrev) << e.path();
      EXPECT_TRUE(slurp(e.path() / "audit.jsonl") == oldAudit) << e.path();
    }
    const std::string vault = slurp(vaultFile());
    const std::string prev = slurp(prevFile());
    const std::string audit = slurp(home() / "audit.jsonl");
    if (vault == oldVault) {
      EXPECT_TRUE(prev == oldPrev || prev == oldVault) << "the previous copy is of another vault";
      EXPECT_TRUE(audit.substr(0, oldAudit.size()) == oldAudit) << "the old vault lost its log";
    } else {
      EXPECT_TRUE(stateOf(vaultFile()) == restored) << "the vault is neither the old nor the "
                                                       "restored one";
      EXPECT_TRUE(prev == vault) << "the previous copy is not of the restored vault";
      EXPECT_TRUE(audit.substr(0, backedUpAudit.size()) == backedUpAudit)
          << "the restored vault is not beside the restored log";
    }

    VelkRun again = velk(args);
    stopDaemon();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(slurp(prevFile()) == slurp(vaultFile())) << "run again, the previous copy is "
                                                            "not of the restored vault";
    EXPECT_FALSE(fs::exists(journal()));
    if (HasFailure()) break;
  }
  EXPECT_TRUE(finished || HasFailure()) << "still killed at call " << point;
  EXPECT_GT(point, 2) << "the restore was never killed: no call of it was counted";
  VelkRun verify = velk({"audit", "verify"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
}

// A restore with a daemon running: one the backup refuses leaves the daemon serving; one that
// goes through stops it before the vault is replaced, so no daemon of the replaced vault stays.
TEST_F(KilledBackupE2E, RestoreStopsARunningDaemonOnlyOnceTheBackupIsAccepted) {
  makeVault({"FROM_BACKUP"});
  if (HasFatalFailure()) return;
  const fs::path backup = backups_ / "a.velk-backup";
  ASSERT_EQ(velk({"export-backup", "--output", backup.string()}).status, 0);
  VelkRun add = velk({"secret", "add", "--vault-only", "AFTER_BACKUP", "--from-stdin"}, "v");
  ASSERT_EQ(add.status, 0) << add.err;
  ASSERT_EQ(velk({"daemon", "start"}).status, 0);
  const std::string pid = base::TrimSpace(slurp(home() / "runtime" / "daemon.pid"));
  ASSERT_FALSE(pid.empty());
  auto alive = [&] {
    const std::string stat = slurp("/proc/" + pid + "/stat");
    const size_t paren = stat.rfind(')');
    return !stat.empty() && paren != std::string::npos && stat.compare(paren, 3, ") Z") != 0;
  };

  env_["VELK_BACKUP_PASSPHRASE"] = "not the passphrase";
  VelkRun refused = velk({"restore-backup", "--input", backup.string()});
  env_["VELK_BACKUP_PASSPHRASE"] = kPassphrase;
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("decrypt backup payload"), std::string::npos) << refused.err;
  EXPECT_TRUE(alive()) << "a refused restore stopped the daemon";
  EXPECT_NE(velk({"secret", "list"}).out.find("AFTER_BACKUP"), std::string::npos);

  VelkRun restored = velk({"restore-backup", "--input", backup.string()});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_TRUE(testing::eventually([&] { return !alive(); }))
      << "the daemon of the replaced vault still runs";
  VelkRun list = velk({"secret", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out.find("AFTER_BACKUP"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("FROM_BACKUP"), std::string::npos) << list.out;
}

// The daemon's scheduled backup, killed before each call it makes in the backup directory (the
// file's write, flush and rename, the pruning's removals) and then let run once more: after
// every kill the two newest backups of the vault are there whole, nothing of another vault or
// that is not shown to be this vault's is touched, and once the next backup has run no
// temporary file is left.
TEST_F(KilledBackupE2E, DaemonBackupKilledAtEveryFileCallPrunesNoMoreThanItMeant) {
  makeVault({"API_KEY"});
  if (HasFatalFailure()) return;
  ASSERT_EQ(velk({"config", "set", "backup.destination_path", backups_.string() + "/"}).status, 0);
  ASSERT_EQ(velk({"config", "set", "backup.retention_count", "2"}).status, 0);
  ASSERT_EQ(velk({"config", "set", "backup.schedule", "daily"}).status, 0);
  ASSERT_EQ(velk({"daemon", "stop"}).status, 0);
  stopDaemon();
  // Three older backups of this vault, one of another vault and a file that is no backup.
  const fs::path own = backups_ / "own.velk-backup";
  ASSERT_EQ(velk({"export-backup", "--output", own.string()}).status, 0);
  // The copies of the template do not keep their times: they are set again after each copy.
  auto ageOldBackups = [&] {
    for (int i = 1; i <= 3; ++i) {
      const fs::path old = backups_ / fmt::format("old{}.velk-backup", i);
      fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
    }
  };
  for (int i = 1; i <= 3; ++i) fs::copy_file(own, backups_ / fmt::format("old{}.velk-backup", i));
  fs::remove(own);
  const std::string other = R"({"vault_id":"0000"})";
  const std::string junk = "no backup";
  testsupport::WriteAll((backups_ / "other.velk-backup").string(), other);
  testsupport::WriteAll((backups_ / "junk.velk-backup").string(), junk);
  saveTemplate();
  if (HasFatalFailure()) return;

  env_["VELK_TEST"] = "1";
  env_["VELK_TEST_BACKUP_TICK"] = "200ms";
  env_["VELK_BACKUP_PASSPHRASE"] = kPassphrase;
  const fs::path pidFile = home() / "runtime" / "daemon.pid";
  // Starts a daemon and waits until it has recorded its backup (the last step, after every call
  // in the backup directory) or is gone; true when it recorded it.
  auto runBackup = [&]() -> bool {
    // The daemon may be killed before the start has seen it answer.
    VelkRun start = velk({"daemon", "start"});
    const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (slurp(home() / "audit.jsonl").find("backup.last_backup_path") != std::string::npos) {
        return true;
      }
      const std::string pid = base::TrimSpace(slurp(pidFile));
      const std::string stat = pid.empty() ? "" : slurp("/proc/" + pid + "/stat");
      const size_t paren = stat.rfind(')');
      if (!pid.empty() &&
          (stat.empty() || (paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0))) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the daemon neither backed up nor died: " << start.err;
    return false;
  };
  // This vault's backups by name, newest first.
  auto ownBackups = [&] {
    std::vector<std::pair<fs::file_time_type, std::string>> found;
    for (const auto& e : fs::directory_iterator(backups_)) {
      const std::string name = e.path().filename().string();
      if (base::HasPrefix(name, "old") || base::HasPrefix(name, "VELK-")) {
        found.emplace_back(e.last_write_time(), name);
      }
    }
    std::sort(found.rbegin(), found.rend());
    std::vector<std::string> names;
    for (const auto& f : found) names.push_back(f.second);
    return names;
  };
  auto untouched = [&] {
    EXPECT_EQ(slurp(backups_ / "other.velk-backup"), other);
    EXPECT_EQ(slurp(backups_ / "junk.velk-backup"), junk);
  };

  bool finished = false;
  int point = 1;
  for (; !finished && point < 40; ++point) {
    SCOPED_TRACE("daemon backup killed before call " + std::to_string(point));
    restoreTemplate();
    ageOldBackups();
    env_["LD_PRELOAD"] = VELK_KILL_SHIM;
    env_["VELK_KILL_AT"] = std::to_string(point);
    env_["VELK_KILL_ROLE"] = "daemon";
    env_["VELK_KILL_UNDER"] = backups_.string();
    finished = runBackup();
    for (const char* name : {"LD_PRELOAD", "VELK_KILL_AT", "VELK_KILL_ROLE", "VELK_KILL_UNDER"}) {
      env_.erase(name);
    }
    stopDaemon();

    // Whatever the kill stopped, the newest old backup and the one before it (or the new one in
    // its place) are there, and every backup under its name is whole.
    const std::vector<std::string> kept = ownBackups();
    ASSERT_GE(kept.size(), 2u);
    const bool fresh = base::HasPrefix(kept[0], "VELK-");
    EXPECT_EQ(kept[fresh ? 1 : 0], "old3.velk-backup");
    if (!fresh) {
      EXPECT_EQ(kept[1], "old2.velk-backup");
    }
    for (const std::string& name : kept) {
      const std::string text = slurp(backups_ / name);
      EXPECT_NE(text.find("\"vault_id\""), std::string::npos) << name;
      EXPECT_TRUE(base::HasSuffix(text, "}")) << name << " is cut short";
    }
    untouched();

    if (!finished) {
      // The next backup into the directory clears what the killed one left.
      EXPECT_TRUE(runBackup());
      stopDaemon();
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(backups_)) {
        names.push_back(e.path().filename().string());
      }
      EXPECT_EQ(names.size(), 4u) << base::Join(names, " ");
      EXPECT_EQ(ownBackups().size(), 2u) << base::Join(names, " ");
      untouched();
    }
    if (HasFailure()) break;
  }
  EXPECT_TRUE(finished || HasFailure()) << "still killed at call " << point;
  EXPECT_GT(point, 3) << "the backup was never killed: no call of it was counted";
}

}  // namespace killed_backup_e2e
}  // namespace testing
}  // namespace velk
