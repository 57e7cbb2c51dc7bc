/*
 * Checks how a backup passphrase is obtained and in what order the export and restore commands do
 * their work. The passphrase tests feed real pipes to the reader. The refusal tests run the
 * commands with fake dependencies that record each step, to show that bad arguments are turned
 * down before a vault is opened. The restore test uses real vaults and a pretend daemon, and
 * compares the recorded calls to prove that the daemon is stopped after the backup is accepted and
 * before the home changes.
 */
#include "app/runtimeops/backup_cmd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "app/cli/passphrase.hpp"
#include "app/cli/terminal_helpers.hpp"
#include "app/cli/vault_access.hpp"
#include "app/runtimeops/runtimeops.hpp"
#include "app/wiring.hpp"
#include "base/environment.hpp"
#include "store/store.hpp"
#include "support/cheap_kdf.hpp"
#include "support/support.hpp"

namespace velk::app::runtimeops {
namespace {

using testsupport::EnvGuard;

// A pipe whose read end holds `data` and EOF.
int pipeWith(const std::string& data) {
  // Both ends are close-on-exec so that a child process cannot inherit them and hold the pipe
  // open. The caller owns the returned read end.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  // Nothing is reading yet, so the data has to fit in the pipe's buffer or this write would block.
  // The largest input used here is 5000 bytes.
  EXPECT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fds[1]);
  return fds[0];
}

TEST(ReadPassphrase_Sources, CountsAndMessages) {
  struct Case {
    const char* name;
    bool fromStdin;
    // Minus one means that no descriptor was given.
    int fd;
    std::string env;
    std::string want;  // passphrase, or the error text prefixed with "!"
  };
  const std::string none =
      "!passphrase is required; use --recovery-passphrase-stdin, --recovery-passphrase-fd N, or "
      "set VELK_BACKUP_PASSPHRASE";
  const std::string many =
      "!specify exactly one passphrase source (--recovery-passphrase-stdin, "
      "--recovery-passphrase-fd, or VELK_BACKUP_PASSPHRASE)";
  // The sources are counted before any is used: none and more than one are different errors. A
  // variable holding only line ends still counts as one source, then trims to nothing and is
  // reported as empty rather than missing. Other blanks belong to the passphrase, so " pass word "
  // keeps both outer spaces.
  std::vector<Case> cases = {
      {"none", false, -1, "", none},
      {"stdin and fd", true, 3, "", many},
      {"stdin and env", true, -1, "x", many},
      {"fd and env", false, 3, "x", many},
      {"env as given", false, -1, " pass word ", " pass word "},
      {"env trailing CR LF", false, -1, "pw\r\n\n", "pw"},
      {"env of line ends", false, -1, "\r\n", "!passphrase must not be empty"},
  };
  for (const Case& c : cases) {
    auto got = cli::readPassphrase(c.fromStdin, c.fd, c.env, "");
    std::string text = got ? got->str() : "!" + got.error().message();
    EXPECT_EQ(text, c.want) << c.name;
  }
}

TEST(ReadPassphrase_Stdin, TrimsLineEndsAndStopsAtLimit) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // Trailing carriage returns and line feeds are removed, however many there are, but spaces stay.
  // Input past the limit is cut off without an error: 5000 bytes come back as the first
  // kPassphraseReadLimit of them.
  std::vector<Case> cases = {
      {"CR LF", "  secret \r\n", "  secret "},
      {"several LF", "secret\n\n\n", "secret"},
      {"only LF", "\n\n", "!passphrase must not be empty"},
      {"5000 bytes", std::string(5000, 'a'), std::string(cli::kPassphraseReadLimit, 'a')},
  };
  for (const Case& c : cases) {
    int fd = pipeWith(c.input);
    // The pipe stands in for standard input through the options, so the test process's own input
    // is not touched.
    auto got = cli::readPassphrase(true, -1, "", "VELK_BACKUP_PASSPHRASE", {.stdinFD = fd});
    std::string text = got ? got->str() : "!" + got.error().message();
    EXPECT_EQ(text, c.want) << c.name;
    ::close(fd);
  }
}

TEST(ReadPassphrase_Fd, ReadsClosesAndNamesBadDescriptor) {
  int fd = pipeWith("from-fd\n");
  auto got = cli::readPassphrase(false, fd, "", "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "from-fd");
  // Asking for the descriptor's flags fails once it is closed, which proves that the reader closed
  // it after use. A caller must therefore not close or reuse a descriptor handed over this way.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "descriptor left open";

  // A high number that the test process is not expected to have open. Here the read itself fails,
  // and the message names the descriptor.
  auto bad = cli::readPassphrase(false, 987, "", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "read passphrase from fd 987: read passphrase-fd: bad file descriptor");

  // A failing open hook is a separate case from a failing read and has its own message. The hook
  // answers first, so descriptor 5 does not need to exist.
  auto unopened = cli::readPassphrase(false, 5, "", "", {.openFD = [](int) { return -1; }});
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().message(), "could not open fd 5 for passphrase");
}

// Records which steps ran; no vault is ever opened.
// The machine the commands run on.
const base::Environment kMachine = base::Environment::System();

// Each flag is set when the matching fake is called and is not reset, so every case needs a new
// value.
struct Calls {
  bool readPassphrase = false;
  bool openVault = false;
  bool newStore = false;
};

// The fakes keep a reference to calls, which must outlive the returned dependencies. Both ways to
// a vault record the attempt and then fail, so a command that gets that far cannot do any work.
runtimeops::Deps fakeDeps(Calls& calls) {
  runtimeops::Deps d;
  // The package's own error values are passed in, not copies of their text, so that callers can
  // still recognise them by identity.
  d.ErrArgvPassphrase = ErrArgvPassphrase;
  d.ErrArgvMasterPassword = ErrArgvMasterPassword;
  d.ReadPassphrase = [&calls](bool, int, std::string_view, std::string_view) {
    calls.readPassphrase = true;
    return base::Result<std::string>("pass");
  };
  d.OpenVault = [&calls](const base::Context&) -> base::Result<store::Handle> {
    calls.openVault = true;
    return base::Fail(base::NewError("no vault here"));
  };
  d.NewVaultStore = [&calls]() -> base::Result<store::Store> {
    calls.newStore = true;
    return base::Fail(base::NewError("no store here"));
  };
  return d;
}

TEST(BackupCommands_Refusals, ComeFirstAndInOrder) {
  EnvGuard env;
  // Set but empty, which the restore command treats the same as no master password.
  env.Set("VELK_MASTER_PASSWORD", "");
  const std::string argvPass =
      "passphrase via argv is not allowed; use --recovery-passphrase-stdin, "
      "--recovery-passphrase-fd N, or VELK_BACKUP_PASSPHRASE";
  const std::string argvMaster =
      "master-password via argv is not allowed; use --recovery-passphrase-stdin, "
      "--recovery-passphrase-fd N, or VELK_MASTER_PASSWORD";
  struct Case {
    const char* name;
    bool restore;
    std::vector<std::string> args;
    std::string want;
    // False demands that the passphrase was not read. True only lifts that check, for refusals
    // that may come after the read; it does not require one.
    bool readsPassphrase;
  };
  // The cases fix the order of the checks. A passphrase in the arguments wins over a master
  // password there, and both win over the usage message, as the restore case with only
  // --master-password shows. Usage in turn comes before the passphrase is read, so a command
  // lacking its path does not wait for standard input.
  std::vector<Case> cases = {
      {"export argv passphrase",
       false,
       {"--output", "/tmp/x", "--recovery-passphrase", "p"},
       argvPass,
       false},
      {"export usage before stdin",
       false,
       {"--recovery-passphrase-stdin"},
       "usage: velk export-backup --output <path> (--recovery-passphrase-stdin | "
       "--recovery-passphrase-fd N | VELK_BACKUP_PASSPHRASE)",
       false},
      {"restore passphrase before master",
       true,
       {"--input", "/tmp/x", "--recovery-passphrase", "p", "--master-password", "m"},
       argvPass,
       false},
      {"restore master before usage", true, {"--master-password", "m"}, argvMaster, false},
      {"restore usage",
       true,
       {},
       "usage: velk restore-backup --input <path> (--recovery-passphrase-stdin | "
       "--recovery-passphrase-fd N | VELK_BACKUP_PASSPHRASE)",
       false},
      {"export ~user output",
       false,
       {"--output", "~bob/b.velk-backup"},
       "--output: ~user expansion not supported (got \"~bob/b.velk-backup\"); use an absolute "
       "path or $HOME instead",
       true},
      {"restore empty master password",
       true,
       {"--input", "/tmp/b"},
       "VELK_MASTER_PASSWORD is required for this command",
       true},
      {"export unknown flag",
       false,
       {"--passphrase", "x"},
       "flag provided but not defined: -passphrase",
       false},
  };
  for (const Case& c : cases) {
    Calls calls;
    runtimeops::Deps deps = fakeDeps(calls);
    std::ostringstream out;
    base::Error err = c.restore
                          ? runtimeops::restoreBackupCommand(base::Context::Background(), c.args,
                                                             nullptr, out, deps, kMachine)
                          : runtimeops::exportBackupCommand(base::Context::Background(), c.args,
                                                            nullptr, out, deps, kMachine);
    EXPECT_EQ(err.message(), c.want) << c.name;
    if (!c.readsPassphrase) {
      EXPECT_FALSE(calls.readPassphrase) << c.name;
    }
    // Whatever the reason for the refusal, no vault is opened or created and nothing is printed.
    EXPECT_FALSE(calls.openVault) << c.name;
    EXPECT_FALSE(calls.newStore) << c.name;
    EXPECT_EQ(out.str(), "") << c.name;
  }
}

TEST(BackupCommands_Refusals, ArgvPassphraseKeepsItsIdentity) {
  Calls calls;
  std::ostringstream out;
  base::Error err = runtimeops::exportBackupCommand(
      base::Context::Background(), {"--output", "/tmp/x", "--recovery-passphrase=p"}, nullptr, out,
      fakeDeps(calls), kMachine);
  // Compares identity rather than text: the command has to return the error so that it can still
  // be matched.
  EXPECT_TRUE(base::Is(err, ErrArgvPassphrase));
}

// A daemon that answers; it records what it is asked.
class answeringDaemon final : public runtimeops::RuntimeClient {
 public:
  // Keeps a reference to the test's list, so that the client's calls and the stop hook's entry end
  // up in one sequence. The list must outlive the client.
  explicit answeringDaemon(std::vector<std::string>& calls) : calls_(calls) {}
  base::Error Close() override {
    calls_.push_back("close");
    return {};
  }
  base::Result<daemonclient::LockVaultResponse> LockVaultWithCause(
      const base::Context&, std::string_view cause) override {
    // The cause is recorded as well, since restore must say why it locks the vault.
    calls_.push_back("lock " + std::string(cause));
    return daemonclient::LockVaultResponse{1, true};
  }
  base::Result<daemonclient::PingResponse> Ping(const base::Context&) override {
    // Restore is not expected to ask for this; an error makes an unexpected use visible.
    return base::Fail(base::NewError("not used"));
  }
  base::Result<daemonclient::StatusResponse> Status(const base::Context&) override {
    return base::Fail(base::NewError("not used"));
  }

 private:
  std::vector<std::string>& calls_;
};

// The sessions of a running daemon belong to the vault a restore replaces: it is locked and
// stopped once the backup has passed every check and before the vault is touched; a backup
// that is refused leaves the daemon alone, and a failure to stop it leaves the vault alone.
TEST(RestoreBackup_Daemon, IsLockedAndStoppedAfterTheChecksBeforeTheVaultIsTouched) {
  EnvGuard env;
  const auto dir = testsupport::ScratchDir("velk-restore-daemon");
  const auto home = dir / "velk-home";
  const auto backup = dir / "b.velk-backup";
  env.Set("VELK_HOME", home.string());
  env.Set("VELK_MASTER_PASSWORD", "pw");
  // Creating, opening and restoring a vault all derive keys, and this happens in every case, so
  // the derivation is made cheap.
  static const base::Environment cheap = testsupport::CheapKdf(kMachine);
  // A restore that goes ahead leaves one .pre-restore- entry in the home, so the count tells
  // whether the home has been touched: 0 before, 1 after. The search from position 0 makes this a
  // test of the name's beginning. The home must exist when it is called.
  auto snapshots = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(home)) {
      n += e.path().filename().string().rfind(".pre-restore-", 0) == 0 ? 1 : 0;
    }
    return n;
  };
  struct Case {
    const char* name;
    bool running;
    // What the stop hook returns. A process that has already finished counts as stopped, so that
    // case still restores, while any other failure aborts.
    base::Error stopErr;
    std::string passphrase;
    std::vector<std::string> wantCalls;
    // Compared only with the beginning of the message, because the text after the decryption
    // prefix is not fixed here.
    std::string wantErr;  // empty: restored
  };
  const std::vector<Case> cases = {
      {"no daemon", false, {}, "pass", {}, ""},
      {"running", true, {}, "pass", {"lock restore-backup", "close", "stop"}, ""},
      {"gone meanwhile",
       true,
       base::NewError("os: process already finished"),
       "pass",
       {"lock restore-backup", "close", "stop"},
       ""},
      {"stop fails",
       true,
       base::NewError("read pid file: boom"),
       "pass",
       {"lock restore-backup", "close", "stop"},
       "stop the running daemon before restore: read pid file: boom"},
      {"refused backup", true, {}, "wrong", {}, "decrypt backup payload: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case without a home, so no snapshot from the previous case is counted. The
    // backup lies outside the home and is not removed with it.
    std::filesystem::remove_all(home);
    {
      auto vault = store::Store::New(cheap);
      ASSERT_TRUE(vault) << vault.error().message();
      ASSERT_FALSE(vault->Init(base::Context::Background(), "pw"));
      auto h = vault->OpenWithPassword(base::Context::Background(), "pw");
      ASSERT_TRUE(h) << h.error().message();
      // The backup is sealed with the word pass. The last case offers wrong, which fails
      // decryption, and its empty call list shows that the daemon was not even contacted.
      ASSERT_TRUE(h->ExportBackup(base::Context::Background(), backup.string(), "pass"));
    }
    std::vector<std::string> calls;
    Calls steps;
    runtimeops::Deps deps = fakeDeps(steps);
    deps.ReadPassphrase = [&](bool, int, std::string_view, std::string_view) {
      return base::Result<std::string>(c.passphrase);
    };
    deps.StopDaemon = [&](daemonclient::Manager&) {
      calls.push_back("stop");
      // Checked at the moment of stopping, since a count taken after the command could not tell
      // which came first.
      EXPECT_EQ(snapshots(), 0) << "the home was touched before the daemon stopped";
      return c.stopErr;
    };
    // The starter is null because the connect hook below ignores it.
    deps.NewStarter = [] { return base::Result<runtimeops::StarterPtr>(nullptr); };
    deps.ConnectIfRunning = [&](const base::Context&,
                                const runtimeops::StarterPtr&) -> runtimeops::RuntimeClientPtr {
      // A null client means that no daemon is running, and then the stop hook must not be called
      // either.
      if (!c.running) return nullptr;
      return std::make_shared<answeringDaemon>(calls);
    };
    // Replaces the failing fake, because this test needs a store that really restores.
    deps.NewVaultStore = [&]() { return store::Store::New(cheap); };
    std::ostringstream out;
    base::Error err = runtimeops::restoreBackupCommand(
        base::Context::Background(), {"--input", backup.string()}, nullptr, out, deps, kMachine);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(snapshots(), 1);
    } else {
      EXPECT_EQ(err.message().substr(0, c.wantErr.size()), c.wantErr) << err.message();
      // A failed stop and a refused backup both leave the home without a snapshot.
      EXPECT_EQ(snapshots(), 0);
    }
    // The order matters as much as the content: the client locks the vault and is closed before
    // the process is stopped.
    EXPECT_EQ(calls, c.wantCalls);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velk::app::runtimeops
