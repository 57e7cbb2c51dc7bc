// The doctor's checks, version rule, repairs and table, and the proof's verdicts, with the
// daemon probes and the brokered run replaced.
#include "app/doctorops/doctor.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/cli/global_flags.hpp"
#include "app/cli/vault_access.hpp"
#include "base/proc.hpp"
#include "daemonclient/version.hpp"
#include "store/bindings.hpp"
#include "store/errors.hpp"
#include "support/cheap_kdf.hpp"
#include "support/invocation.hpp"
#include "support/support.hpp"

namespace velk::app::doctorops {
namespace {

namespace fs = std::filesystem;

// A unix socket bound at `path`; listening or closed again (a stale socket file).
int bindSocket(const fs::path& path, bool listen) {
  // The caller owns the descriptor when a listening socket is asked for and has to close it.
  // Closing does not delete the socket file, which is how the other form leaves a stale one behind
  // and returns -1.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; as the address was zeroed above, the path
  // always ends in a null byte.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
  if (listen) {
    EXPECT_EQ(::listen(fd, 1), 0);
    return fd;
  }
  ::close(fd);
  return -1;
}

// A starter that records what the doctor asks of it.
class fakeStarter final : public daemonclient::Starter {
 public:
  // Connecting fails every time, so a test that gets a running daemon has it from a replaced probe
  // and not from this starter.
  base::Result<std::shared_ptr<daemonclient::Client>> Connect(const base::Context&) override {
    return base::Fail(base::NewError("dial unix: connection refused"));
  }
  base::Error EnsureDaemon(const base::Context&) override {
    // Counted before the result is returned, so a start that fails is counted too.
    ++ensured;
    return ensureErr;
  }
  int ensured = 0;
  // An empty error means success; a test sets it to make the start fail.
  base::Error ensureErr;
};

// The machine the checks run on.
const base::Environment kMachine = base::Environment::System();

// Gives each test its own directories and a daemon that does not answer. SetUp creates the user
// directory and the plain directory, which is no git repository, but not the vault home: tests
// that need a vault or a log make it themselves. Tests replace single members of probes_ and leave
// the rest.
class Doctor : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("VELK_HOME", (root() / "home").string());
    env_.Set("HOME", (root() / "user").string());
    env_.Set("XDG_CONFIG_HOME", (root() / "config").string());
    env_.Set("VELK_MASTER_PASSWORD", "correct-horse-battery");
    env_.Set("VELK_SKIP_PATH_DIAGNOSTICS", "1");
    env_.Set("VELK_SOCKET", std::nullopt);
    // Cleared so that a setting in the developer's shell cannot change the result.
    env_.Set("NO_COLOR", std::nullopt);
    fs::create_directories(root() / "user");
    fs::create_directories(root() / "plain");
  }
  fs::path root() const { return fs::path(dir_.path()); }

  testsupport::TempDir dir_{"velk-doctor-test"};
  testsupport::EnvGuard env_;
  // The machine, with the version this build reports.
  const base::Environment machine_ = [] {
    base::Environment env = testsupport::CheapKdf(base::Environment::System());
    // Fixes the CLI side of the version comparison, so the expected version numbers do not change
    // with each release.
    env.processes.VersionOverride = [] { return std::optional<std::string>("2.0.1"); };
    return env;
  }();
  // No daemon answers.
  doctorProbes probes_{
      .RuntimeStatus = [](const base::Context&, const cli::starterPtr&) { return doctorStatusProbe{}; },
      .DaemonPing = [](const base::Context&, const cli::starterPtr&) { return doctorPingProbe{}; },
  };
};

// The base case: each part of the report has to hold a usable state and text even though nothing
// could be reached.
TEST_F(Doctor, NothingAnswersOutsideARepository) {
  doctorReport r = buildDoctorReport(base::Context::Background(), machine_,
                                     (root() / "plain").string(), {}, probes_);
  EXPECT_FALSE(r.DaemonRunning);
  EXPECT_EQ(r.VaultState, "missing");
  EXPECT_EQ(r.VaultDetail, "vault check failed; run velk init or set VELK_MASTER_PASSWORD");
  // "unknown" means the binding was not looked at, since no vault was open; an open vault without
  // a binding gives "unbound".
  EXPECT_EQ(r.BindingState, "unknown");
  EXPECT_EQ(r.BindingDetail, "project binding was not checked");
  EXPECT_EQ(r.Hooks.State, "not_git");
  // The hook state with "hooks_" in front: not_git becomes hooks_not_git.
  EXPECT_EQ(r.RepoProtectionState, "hooks_not_git");
  // Taken from the pinned version "2.0.1": major 2, patch 1.
  EXPECT_EQ(r.VersionMajor, 2);
  EXPECT_EQ(r.VersionPatch, 1);
  EXPECT_TRUE(r.RedactorANSIAware);
  EXPECT_TRUE(r.AgentMCPWrappersOK);
}

// Feeds one problem through each replaced probe and checks that it reaches its own field of the
// report together with a text a user can act on.
TEST_F(Doctor, DaemonStatusPingAndWrappers) {
  probes_.RuntimeStatus = [](const base::Context&, const cli::starterPtr&) {
    doctorStatusProbe p{.Running = true};
    p.Status.AuditDegraded = true;
    p.Status.ProcessIdentityDegraded = true;
    p.Status.ProcessIdentityDegradedReason = "peer pid unavailable";
    return p;
  };
  probes_.DaemonPing = [](const base::Context&, const cli::starterPtr&) {
    return doctorPingProbe{"v2.0.2", true};
  };
  // A text that is not empty marks the wrappers as broken and is shown as it is.
  probes_.WrapperProblems = [](const base::Environment&) {
    return std::string("wrapper for codex missing");
  };
  doctorReport r = buildDoctorReport(base::Context::Background(), machine_,
                                     (root() / "plain").string(), {}, probes_);
  EXPECT_TRUE(r.DaemonRunning);
  EXPECT_EQ(r.DaemonDetail, "daemon is running");
  EXPECT_EQ(r.AuditDetail,
            "audit append is degraded; check disk space, permissions, and the audit path");
  // The reason given by the daemon is appended to a fixed explanation, so the user sees both the
  // effect and the cause.
  EXPECT_EQ(r.ProcessIdentityDetail,
            "implicit process binding is fail-closed: peer pid unavailable");
  EXPECT_TRUE(r.VersionMismatch);
  // The daemon answered "v2.0.2", but the text shows 2.0.2: the cleaned versions are both compared
  // and printed.
  EXPECT_EQ(r.VersionMismatchDetail,
            "CLI 2.0.1 vs daemon 2.0.2; restart the daemon: velk daemon stop && velk daemon start");
  EXPECT_FALSE(r.AgentMCPWrappersOK);
  EXPECT_EQ(r.WrappersDetail, "wrapper for codex missing");
}

// Doctor says what `velk audit verify` says about the log's chain, also while no daemon
// reports a degraded append.
TEST_F(Doctor, ReportsWhatAuditVerifyReports) {
  // The stream below does not create directories, and SetUp leaves the home out.
  fs::create_directories(root() / "home");
  // One line of 1048576 + 10 = 1048586 bytes, just over the limit named in the expected error. No
  // probe is replaced yet, so the real check reads this file.
  std::ofstream(root() / "home" / "audit.jsonl", std::ios::binary)
      << std::string((1 << 20) + 10, 'x') << "\n";
  doctorReport r = buildDoctorReport(base::Context::Background(), machine_,
                                     (root() / "plain").string(), {}, probes_);
  // No daemon answers in this test, so the flag comes from the log alone.
  EXPECT_TRUE(r.AuditDegraded);
  EXPECT_EQ(r.AuditDetail,
            "audit verify reports corrupt: decode audit event: line of 1048576 bytes or more; run "
            "velk audit verify, then velk audit recover");

  struct Case {
    base::Result<auditops::auditChainCheck> chain;
    bool degraded;
    std::string detail;
  };
  // The flag and the text are separate decisions. A missing key is described but not counted as
  // damage, because the chain could not be judged; a failed check and an unreadable log both set
  // the flag.
  const std::vector<Case> cases = {
      {auditops::auditChainCheck{"ok", ""}, false,
       "audit subsystem reports healthy or unknown state"},
      {auditops::auditChainCheck{"key_unavailable", "audit scheme at 2: hmac key not installed"},
       false,
       "audit verify reports key_unavailable: audit scheme at 2: hmac key not installed; set "
       "VELK_MASTER_PASSWORD and run velk audit verify"},
      {auditops::auditChainCheck{"unauthenticated", "audit entry 3 is not authenticated"}, true,
       "audit verify reports unauthenticated: audit entry 3 is not authenticated; run velk audit "
       "verify, then velk audit recover"},
      {base::Fail(base::Error::New("open audit log: permission denied")), true,
       "audit log cannot be read: open audit log: permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    // The replaced probe hides the oversized log, which is still on disk. The lambda refers to the
    // loop's row, which is enough because it is called within the same pass and replaced in the
    // next.
    probes_.AuditChain = [&c](const base::Context&, const base::Environment&) { return c.chain; };
    doctorReport got = buildDoctorReport(base::Context::Background(), machine_,
                                         (root() / "plain").string(), {}, probes_);
    EXPECT_EQ(got.AuditDegraded, c.degraded);
    EXPECT_EQ(got.AuditDetail, c.detail);
  }
}

TEST(DoctorVersionRule, ComparesTheCleanedTexts) {
  struct Case {
    const char* cli;
    const char* daemon;
    bool mismatch;
  };
  // Cleaning takes off one leading "v" and the surrounding blanks: "v 2.0.1" and "2.0.1 " both
  // become "2.0.1". Only one "v" goes, so "vv1.0.0" becomes "v1.0.0" and differs from "1.0.0".
  // What is left is compared as text, which makes "1.4.0-dev" a mismatch, and an empty version on
  // either side counts as none.
  const Case cases[] = {
      {"v2.0.1", "2.0.1", false},   {"2.0.1", "", false},        {"1.4.0", "v1.4.0", false},
      {"1.4.0", "1.4.0-dev", true}, {"2.0.1", "2.0.2", true},    {"v 2.0.1", "2.0.1 ", false},
      {"", "2.0.2", false},         {"vv1.0.0", "v1.0.0", true},
  };
  for (const Case& c : cases) {
    doctorReport r;
    applyDoctorVersionRule(r, c.cli, c.daemon);
    EXPECT_EQ(r.VersionMismatch, c.mismatch) << c.cli << " / " << c.daemon;
    // The explanation is present exactly when there is a mismatch.
    EXPECT_EQ(r.VersionMismatchDetail.empty(), !c.mismatch);
  }
}

// A vault that is there is never reported missing: one that does not open says why, and what
// an open finds wrong with the previous copy is named.
TEST_F(Doctor, AVaultThatIsThereIsNeverMissing) {
  auto vault = store::Store::New(machine_);
  ASSERT_TRUE(vault.has_value());
  ASSERT_FALSE(vault->Init(base::Context::Background(), "correct-horse-battery"));
  {
    auto h = vault->OpenWithPassword(base::Context::Background(), "correct-horse-battery");
    ASSERT_TRUE(h.has_value());
    // A write that changes nothing, made after Init so that the vault has been saved once more.
    // The handle ends with this block, before the cases open the vault again.
    ASSERT_FALSE(h->Mutate([](store::State&) { return base::Error{}; }));
  }
  const std::string statePath = vault->paths().StatePath;
  struct Case {
    std::string name;
    std::optional<std::string> password;
    std::function<void()> arrange;
    std::string state;
    std::string detail;  // a part of the vault detail
  };
  // The rows share one vault and run in order, each starting from the files the row before left.
  // The last one deletes the vault, so new rows belong above it.
  const std::vector<Case> cases = {
      {"wrong password", "not the password", [] {}, "locked", "invalid master password"},
      {"no password", std::nullopt, [] {}, "locked", "VELK_MASTER_PASSWORD is not set"},
      {"previous copy a second name of the vault file", "correct-horse-battery",
       [&] {
         // A hard link cannot be made over an existing name, so the previous copy goes first;
         // removing a file that is not there is no error. Afterwards both names lead to the same
         // file, which means there is no real second copy.
         fs::remove(statePath + ".prev");
         fs::create_hard_link(statePath, statePath + ".prev");
       },
       "unlocked",
       "second name of the vault file (a write was cut short); the open wrote it afresh"},
      {"no vault", "correct-horse-battery",
       [&] {
         // Both names go, so nothing of the vault is left and "missing" is the right word; the
         // password is correct, so it cannot be the cause.
         fs::remove(statePath);
         fs::remove(statePath + ".prev");
       },
       "missing", "run velk init"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each row, because the row before may have changed or removed it.
    env_.Set("VELK_MASTER_PASSWORD", c.password);
    c.arrange();
    doctorReport r = buildDoctorReport(base::Context::Background(), machine_,
                                       (root() / "plain").string(), {}, probes_);
    EXPECT_EQ(r.VaultState, c.state);
    // Part of the text is enough here, as the full detail can contain more than the cause.
    EXPECT_NE(r.VaultDetail.find(c.detail), std::string::npos) << r.VaultDetail;
  }
}

TEST_F(Doctor, BindingStatesOfAnOpenVault) {
  auto vault = store::Store::New(machine_);
  ASSERT_TRUE(vault.has_value());
  ASSERT_FALSE(vault->Init(base::Context::Background(), "correct-horse-battery"));
  // A blank and a single quote in the name put the quoting of the suggested command to the test.
  const fs::path odd = root() / "it's here";
  fs::create_directories(odd);

  doctorReport r =
      buildDoctorReport(base::Context::Background(), machine_, odd.string(), {}, probes_);
  EXPECT_EQ(r.VaultState, "unlocked");
  // The vault opens but holds no binding for this directory, so the state is "unbound" and the
  // text offers the command that makes one.
  EXPECT_EQ(r.BindingState, "unbound");
  // The path appears twice: as it is in the sentence and quoted in the command. The quote in
  // "it's" is written by closing the quoted part, adding an escaped quote and opening it again, so
  // the command can be pasted into a shell.
  EXPECT_EQ(r.BindingDetail, "project binding is missing for " + odd.string() +
                                 "; run velk project bind --project-root '" + root().string() +
                                 "/it'\\''s here'")
      << "the path is quoted for a POSIX shell";
  EXPECT_EQ(r.RepoProtectionState, "hooks_not_git");

  // The error carries the project, the alias and the item as separate values, and the advice is
  // built from them, not from the error's own text.
  const store::MissingBindingItemError missing{"/repo", "secret_01", "API_KEY"};
  EXPECT_EQ(doctorBindingFailureDetail("/repo", missing.AsError(), kMachine),
            "project \"/repo\" references missing secret \"API_KEY\" as \"secret_01\"; create it "
            "with `velk secret add --vault-only API_KEY` or remove the reference from "
            ".velk.manifest.json");
  EXPECT_EQ(doctorBindingFailureDetail("/repo", base::Wrap(missing.AsError(), "resolve"), kMachine)
                .substr(0, 8),
            "project ");
  // An error of another kind gets the general sentence with its text at the end.
  EXPECT_EQ(doctorBindingFailureDetail("/repo", base::NewError("boom"), kMachine),
            "project binding check failed for /repo: boom");
}

TEST_F(Doctor, StaleDaemonSocketIsTheOnlyThingRemoved) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    int removed;
    bool stays;
  };
  // Keeps the listening descriptor open until all rows have run; closed earlier, the live socket
  // would turn into a stale one.
  int live = -1;
  // Just the stale socket may be deleted. Whatever else can stand at that path, such as a file, a
  // directory or a socket in use, has to stay, and finding it gives a count of 0 and not an error.
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, 0, false},
      {"stale socket", [](const fs::path& p) { bindSocket(p, false); }, 1, false},
      {"live socket", [&live](const fs::path& p) { live = bindSocket(p, true); }, 0, true},
      {"regular file", [](const fs::path& p) { testsupport::WriteAll(p, "x"); }, 0, true},
      {"directory", [](const fs::path& p) { fs::create_directories(p); }, 0, true},
      {"link to a stale socket",
       [](const fs::path& p) {
         // The link leads to a socket that would itself be removable, so the row fails if the
         // check follows the link instead of judging the path itself.
         bindSocket(p.parent_path() / "other.sock", false);
         fs::create_symlink(p.parent_path() / "other.sock", p);
       },
       0, true},
  };
  for (const Case& c : cases) {
    // Each row works in its own directory, so one row's remains cannot change the result of the
    // next.
    const fs::path dir = root() / "rt" / c.name;
    fs::create_directories(dir);
    const fs::path sock = dir / "daemon.sock";
    c.make(sock);
    auto n = removeStaleDaemonSocket(sock.string());
    ASSERT_TRUE(n.has_value()) << c.name << ": " << n.error().message();
    EXPECT_EQ(*n, c.removed) << c.name;
    // Looks at the entry itself without following links; fs::exists on the path alone would answer
    // for the target of the link.
    EXPECT_EQ(fs::exists(fs::symlink_status(sock)), c.stays) << c.name;
  }
  if (live >= 0) ::close(live);
}

TEST_F(Doctor, FixesRecordEachAttempt) {
  const fs::path home = root() / "home";
  // Sets up one problem for each repair: a home open to others, a stale socket at the daemon's
  // place and a daemon that is not running. A second .sock file, which is no socket, lies next to
  // them as bait.
  fs::create_directories(home / "runtime");
  ::chmod(home.c_str(), 0755);
  bindSocket(home / "runtime" / "daemon.sock", false);
  testsupport::WriteAll(home / "a.sock", "not a socket");
  auto st = std::make_shared<fakeStarter>();
  bool probed = false;
  probes_.RuntimeStatus = [&probed](const base::Context&, const cli::starterPtr&) {
    probed = true;
    doctorStatusProbe p{.Running = true};
    p.Status.AuditDegraded = true;
    return p;
  };

  // A fresh report says the daemon is not running, which is why the start is attempted.
  doctorReport r;
  applyDoctorFixes(base::Context::Background(), machine_, r, st, probes_);
  // The order is fixed: permissions, then stale sockets, then the daemon, so an old socket file is
  // gone before a new daemon starts.
  EXPECT_EQ(r.FixesAttempted, (std::vector<std::string>{"tighten_velk_home_perms",
                                                        "remove_stale_sockets", "start_daemon"}));
  // The socket repair adds how many it removed, here one, so these names are not always equal to
  // those in the attempted list.
  EXPECT_EQ(r.FixesSucceeded, (std::vector<std::string>{"tighten_velk_home_perms",
                                                        "remove_stale_sockets:1", "start_daemon"}));
  EXPECT_TRUE(r.FixesFailed.empty());
  // Exactly 0700 is left of 0755: the owner keeps full access and all others lose theirs.
  EXPECT_EQ(fs::status(home).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(home / "runtime" / "daemon.sock"));
  EXPECT_TRUE(fs::exists(home / "a.sock")) << "only the daemon socket is a candidate";
  // After the start the status is probed again, and the two fields below are filled from that
  // answer, so the report describes the state after the repair.
  EXPECT_TRUE(probed);
  EXPECT_TRUE(r.DaemonRunning);
  EXPECT_TRUE(r.AuditDegraded);
  EXPECT_EQ(st->ensured, 1);

  doctorReport running;
  running.DaemonRunning = true;
  // Uses the same starter, so a second start would raise the count to 2.
  applyDoctorFixes(base::Context::Background(), machine_, running, st, probes_);
  EXPECT_EQ(st->ensured, 1) << "a running daemon is not started again";

  env_.Set("VELK_HOME", std::nullopt);
  st->ensureErr = base::NewError("start daemon: boom");
  doctorReport unset;
  // Without a home, tightening fails with a reason and the socket repair is not attempted at all,
  // yet the daemon start still is: one failed repair does not end the list.
  applyDoctorFixes(base::Context::Background(), machine_, unset, st, probes_);
  EXPECT_EQ(unset.FixesAttempted,
            (std::vector<std::string>{"tighten_velk_home_perms", "start_daemon"}));
  EXPECT_EQ(unset.FixesFailed, (std::vector<std::string>{"tighten_velk_home_perms: VELK_HOME unset",
                                                         "start_daemon: start daemon: boom"}));
  // The probe would have answered that the daemon runs, but after a failed start its answer is not
  // taken over.
  EXPECT_FALSE(unset.DaemonRunning);
}

TEST(DoctorTable, LinesAndTones) {
  // Filled by hand, so the table is tested without a vault, a repository or a daemon. The two
  // hooks differ in state, and one fix fails while none succeeds.
  doctorReport r;
  r.ProjectRoot = "/work/repo";
  r.Hooks.State = "missing";
  r.Hooks.ScanState = "not_run";
  r.Hooks.PreCommit = {.Path = "/work/repo/.git/hooks/pre-commit", .State = "missing"};
  r.Hooks.PrePush = {.Path = "/work/repo/.git/hooks/pre-push", .State = "ready"};
  r.Hooks.Repair = "velk project hooks install";
  r.RepoProtectionState = "hooks_missing";
  r.VersionMismatch = true;
  r.VersionMismatchDetail = "CLI 1 vs daemon 2";
  r.FixesAttempted = {"a", "b"};
  r.FixesFailed = {"b: no"};

  std::ostringstream plain;
  ASSERT_FALSE(renderDoctorHumanWithColor(plain, {}, r));
  const std::string text = plain.str();
  // Searching backwards from position 0 can only match at the start, so this checks the first
  // lines of the table.
  EXPECT_EQ(text.rfind("VELK doctor\nproject_root", 0), 0u) << text;
  // The blanks are part of the check, including those at the end of the pre_commit line. The
  // second column is not equally wide throughout: in the hook rows it takes 15 characters, as
  // "hooks_missing" needs 13 and two follow, but at version_mismatch it takes 7.
  for (const char* line : {
           "daemon                     false    daemon is not reachable; run velk daemon start or "
           "retry the command\n",
           "pre_commit                 missing        /work/repo/.git/hooks/pre-commit  \n",
           "repo_protection            hooks_missing  scan not_run\n",
           "hooks_repair               velk project hooks install\n",
           "version_mismatch           true   CLI 1 vs daemon 2\n",
           "fixes_attempted            a, b\n",
           "fixes_failed               b: no\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // An empty list has no line of its own.
  EXPECT_EQ(text.find("fixes_succeeded"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);

  std::ostringstream coloured;
  ASSERT_FALSE(renderDoctorHumanWithColor(coloured, {.Interactive = true}, r));
  // 31 is red and 33 is yellow. A true value can therefore be a warning: the tone depends on what
  // the row means and not on the word.
  EXPECT_NE(coloured.str().find("\x1b[31mfalse\x1b[0m"), std::string::npos);
  EXPECT_NE(coloured.str().find("\x1b[33mtrue\x1b[0m"), std::string::npos);
  std::ostringstream disabled;
  // Disable wins over an interactive terminal, and the result matches the plain table byte for
  // byte, so colour adds nothing but the escape codes.
  ASSERT_FALSE(renderDoctorHumanWithColor(disabled, {.Interactive = true, .Disable = true}, r));
  EXPECT_EQ(disabled.str(), text);
}

TEST(DoctorCommand, ArgumentErrorsComeFirst) {
  std::istringstream in;
  std::ostringstream out, errOut;
  // All calls share the same streams and none is cleared, so the check for empty output at the end
  // covers the three of them.
  auto doctor = [&](const std::vector<std::string>& args) {
    return testsupport::Invoke(doctorCommand, kMachine, base::Context::Background(), args, in, out,
                               errOut);
  };
  base::Error err = doctor({"extra"});
  EXPECT_EQ(err.message(),
            "usage: velk doctor [--json] [--fix] [--project-root <path>] [--target "
            "<integration-id>] [--profile <profile-id>]");
  // The error names the flag in front of the reason; the rest of the text is left open.
  err = doctor({"--project-root", "~nobody/x"});
  EXPECT_EQ(err.message().rfind("--project-root: ~user expansion not supported", 0), 0u)
      << err.message();
  // These arguments are valid, so the command gets past parsing and fails on the daemon it needs.
  // The sentinel is compared because callers tell this case apart by it.
  err = doctor({"--target", "cursor"});
  EXPECT_TRUE(base::Is(err, cli::ErrDaemonUnavailable)) << err.message();
  EXPECT_EQ(out.str(), "");
}

// --- proof --------------------------------------------------------------------------------------

struct proofCall {
  std::vector<std::string> args;
  int calls = 0;
};

TEST(Proof, UsageErrorsStartNoRun) {
  proofCall seen;
  proofRunFunc run = [&seen](const base::Context&, const std::vector<std::string>&, std::ostream&,
                             std::ostream&, const cli::starterPtr&) {
    ++seen.calls;
    return base::Error();
  };
  // No secret, a blank one and a surplus word all get the same usage text. The count below shows
  // that none of them reached the run.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--secret", "  "}, {"--secret", "KEY", "extra"}}) {
    std::ostringstream out;
    base::Error err = proofCommandWithRun(base::Context::Background(), args, out, {}, run,
                                          base::Environment::System());
    EXPECT_EQ(err.message(), "usage: velk proof --secret <name|alias> [--project-root <path>]");
  }
  EXPECT_EQ(seen.calls, 0);
}

TEST(Proof, VerdictsRepeatTheSecretAsTyped) {
  proofCall seen;
  base::Error outcome;
  proofRunFunc run = [&](const base::Context&, const std::vector<std::string>& args,
                         std::ostream& out, std::ostream& err, const cli::starterPtr&) {
    seen.args = args;
    // Written to the streams the proof hands over. As the output below is the verdict alone, this
    // text must not be passed on to the user.
    out << "child output s3cr3t";
    err << "run notice";
    return outcome;
  };
  std::ostringstream out;
  std::ostringstream err;
  ASSERT_FALSE(proofCommandWithRun(base::Context::Background(),
                                   {"--secret", " @API_KEY ", "--project-root", "/repo"}, out, {},
                                   run, base::Environment::System()));
  // The name is trimmed to "@API_KEY" before it is used as a reference. The child command only
  // tests that the variable is not empty, so success shows that a value arrived without the value
  // being printed.
  EXPECT_EQ(seen.args,
            (std::vector<std::string>{"--project-root", "/repo", "--env",
                                      "VELK_SETUP_PROOF=@API_KEY", "--grant-project", "window",
                                      "--grant-secret", "session", "--grant-window", "15m", "--",
                                      "sh", "-c", "test -n \"$VELK_SETUP_PROOF\""}));
  // The verdict repeats the name with its blanks, unlike the trimmed reference passed to the run.
  EXPECT_EQ(
      out.str(),
      "PASS: brokered run injected \" @API_KEY \" as VELK_SETUP_PROOF; audit chain appended.\n");
  EXPECT_EQ(err.str(), "");

  // JSON output is asked for through the context, as a global flag, and is not among the proof's
  // own arguments.
  const base::Context json = cli::contextWithGlobalFlags(base::Context::Background(), {.json = true});
  out.str("");
  ASSERT_FALSE(
      proofCommandWithRun(json, {"--secret", "K"}, out, {}, run, base::Environment::System()));
  EXPECT_EQ(out.str(),
            "{\"_schema\":1,\"audit_appended\":true,\"env\":\"VELK_SETUP_PROOF\",\"ok\":true,"
            "\"secret\":\"K\"}\n");

  outcome = base::NewError("command exited with code 1");
  out.str("");
  base::Error failed = proofCommandWithRun(base::Context::Background(), {"--secret", " K "}, out,
                                           {}, run, base::Environment::System());
  EXPECT_EQ(failed.message(), "command exited with code 1");
  // The two blanks after the colon are one from the format and one from the name as typed, " K ".
  // The run's error is both printed here and returned to the caller.
  EXPECT_EQ(out.str(), "FAIL:  K  \u2014 command exited with code 1\n");
  // Emptied so that the check for no output sees this call alone.
  out.str("");
  failed = proofCommandWithRun(json, {"--secret", "K"}, out, {}, run, base::Environment::System());
  EXPECT_EQ(failed.message(), "command exited with code 1");
  EXPECT_EQ(out.str(), "") << "JSON mode leaves the failure to the error envelope";
  EXPECT_EQ(err.str(), "");
}

TEST(Proof, AnItemNameThatIsNoAliasIsTriedAsTheNamedReference) {
  struct tc {
    const char* name;
    std::string secret;
    std::vector<std::string> aliases;  // what the stand-in run knows as aliases
    std::vector<std::string> wantRefs;
    bool ok;
  };
  // A plain name is tried as an alias first and then, if that fails, as a named reference with "@"
  // in front. One that already starts with "@" has no second form, so its first failure is final.
  const std::vector<tc> cases = {
      {"an alias runs once", "secret_01", {"secret_01"}, {"secret_01"}, true},
      {"an item name runs again as @name", "API_KEY", {}, {"API_KEY", "@API_KEY"}, true},
      {"an explicit named reference is not retried", "@API_KEY", {}, {"@API_KEY"}, false},
  };
  for (const tc& c : cases) {
    std::vector<std::string> refs;
    proofRunFunc run = [&](const base::Context&, const std::vector<std::string>& args,
                           std::ostream&, std::ostream&, const cli::starterPtr&) {
      // Relies on the argument order of the run: the --project-root pair comes first even though
      // it was not given here, then --env, which puts the assignment at index 3. Cutting off the
      // variable name leaves the reference.
      const std::string ref = args[3].substr(std::string("VELK_SETUP_PROOF=").size());
      refs.push_back(ref);
      // Accepts a reference with "@" only if the proof added the sign itself. The explicit
      // "@API_KEY" therefore fails, which would bring out a needless second try.
      if (ref.starts_with("@") && c.secret != ref) return base::Error();
      for (const std::string& a : c.aliases) {
        if (a == ref) return base::Error();
      }
      return base::NewError("authorize references: reference not found: \"{}\"", ref);
    };
    std::ostringstream out;
    base::Error err = proofCommandWithRun(base::Context::Background(), {"--secret", c.secret}, out,
                                          {}, run, base::Environment::System());
    EXPECT_EQ(!err, c.ok) << c.name;
    // Compares the whole sequence, so an extra run, a missing one or the wrong order all fail.
    EXPECT_EQ(refs, c.wantRefs) << c.name;
  }
}

}  // namespace
}  // namespace velk::app::doctorops
