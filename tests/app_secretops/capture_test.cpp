// `velk capture` in process: the broker session is stubbed, everything else is real (the vault
// in a temporary home, the project binding of a git working tree, the capture authorization).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "../store/vault_fixture.hpp"
#include "app/cli/errors.hpp"
#include "app/cli/vault_access.hpp"
#include "app/secretops/capture_cmd.hpp"
#include "base/environment.hpp"
#include "base/proc.hpp"
#include "brokerops/authorization_error.hpp"
#include "brokerops/session.hpp"
#include "store/bindings.hpp"
#include "support/real_machine.hpp"
#include "support/support.hpp"

namespace velk::app::secretops {
namespace {

using testsupport::RealMachine;

// Gives each test an initialised vault, a fresh git repo and a file holding the value. The env_
// declared here hides the one inherited from VaultTest, which is why capture() names the base
// member in full.
class CaptureTest : public store::testing::VaultTest {
 protected:
  void SetUp() override {
    env_.Set("VELK_HOME", base::JoinPath(dir_.path(), "home"));
    env_.Set("XDG_CONFIG_HOME", base::JoinPath(dir_.path(), "config"));
    // The same password opens the vault in the tests' own OpenWithPassword calls, so the command
    // and the checks work on one vault.
    env_.Set("VELK_MASTER_PASSWORD", store::testing::kPassword);
    InitAndOpen();
    repo_ = base::JoinPath(dir_.path(), "repo");
    auto git = RealMachine().processes.LookPath("git");
    ASSERT_TRUE(git.has_value());
    base::SpawnOptions opts{.path = *git, .argv = {"git", "init", "-q", repo_}};
    auto made = base::RunCapture(base::Context::Background(), opts);
    // The result is tested before it is dereferenced: the first part fails if git could not be
    // run, the second if it ran and exited with an error.
    ASSERT_TRUE(made && made->status.Success());
    // Temporary directories can sit behind a symbolic link. Resolving the path, once git has
    // created it, makes repo_ match the resolved root that the session stub receives and that a
    // test compares as text.
    repo_ = *RealMachine().files.EvalSymlinks(repo_);
    valueFile_ = base::JoinPath(dir_.path(), "value.txt");
    std::ofstream(valueFile_) << "captured-value-1\n";
  }

  // err is the error that the command returned, while err_ is the text it wrote to standard error.
  struct Run {
    base::Error err;
    std::string out;
    std::string err_;
  };
  // The stub in place of the broker records "<root> <host>" for each session asked for and always
  // supplies the token "tok". An empty sessions_ thus proves that the command stopped before it
  // needed the broker.
  Run capture(std::vector<std::string> args) {
    std::ostringstream out, err;
    Run r;
    r.err = captureCommand(
        base::Context::Background(), store::testing::VaultTest::env_, args, out, err, nullptr,
        [this](const base::Context&, brokerops::Connector&, std::string_view root, std::string_view,
               std::string_view host) {
          sessions_.push_back(std::string(root) + " " + std::string(host));
          return base::Result<brokerops::BrokerSession>(brokerops::BrokerSession{"tok", {}});
        });
    r.out = out.str();
    r.err_ = err.str();
    return r;
  }

  testsupport::EnvGuard env_;
  std::string repo_;
  std::string valueFile_;
  std::vector<std::string> sessions_;
};

// The two runs differ in --grant-write, the permission that creating an item needs on top of the
// project grant; --bind and --json only shape the result. The refusal must keep its
// AuthorizationError type, since the exit code 3 is derived from the error.
TEST_F(CaptureTest, ANewItemNeedsTheWriteGrant) {
  Run refused = capture({"--name", "NEW", "--from-file", valueFile_, "--project-root", repo_,
                         "--grant-project", "once"});
  ASSERT_TRUE(refused.err);
  EXPECT_NE(base::As<brokerops::AuthorizationError>(refused.err), nullptr) << refused.err.message();
  EXPECT_EQ(cli::appErrorExitCode(refused.err), 3);
  // One session was opened, so the refusal came after the broker was reached and not from the flag
  // checks.
  EXPECT_EQ(sessions_, std::vector<std::string>{repo_ + " human-cli"});

  Run stored = capture({"--name", "NEW", "--from-file", valueFile_, "--project-root", repo_,
                        "--grant-project", "once", "--grant-write", "--bind", "--json"});
  ASSERT_FALSE(stored.err) << stored.err.message();
  EXPECT_EQ(stored.out,
            "{\"_schema\":1,\"reference\":\"secret_01\",\"alias\":\"secret_01\",\"item_name\":"
            "\"NEW\",\"item_kind\":\"kv\"}\n");
  // The vault is opened anew, so the value is read from what the command saved. Its final newline
  // is kept, as the file is stored unchanged.
  auto h = store_.OpenWithPassword(base::Context::Background(), store::testing::kPassword);
  EXPECT_EQ(*h->GetItem("NEW")->Value, "captured-value-1\n");
  std::string audit = ReadOr(paths_.AuditPath);
  EXPECT_NE(audit.find("capture.write_grant"), std::string::npos);
}

// A project's lease lets its holder replace only the items the project sees: an item exposed to
// another project, or kept in the vault alone, is refused with the not-exposed error and its
// hint, before any grant is minted, whatever grant flags were given.
TEST_F(CaptureTest, AnExistingItemIsReplacedOnlyWhereTheProjectSeesIt) {
  std::string other = base::JoinPath(dir_.path(), "other");
  ASSERT_FALSE(RealMachine().files.MkdirAll(other, 0700));
  {
    // The block ends this handle's life before the captures start, so they work on the vault as
    // saved and not beside an open handle.
    auto h = store_.OpenWithPassword(base::Context::Background(), store::testing::kPassword);
    ASSERT_TRUE(h.has_value());
    for (const char* name : {"OTHERS", "LONE", "OURS"}) {
      ASSERT_TRUE(h->UpsertItem(name, "kv", std::string("stored-") + name, {}));
    }
    ASSERT_TRUE(h->BindItemAlias(base::Context::Background(), other, "OTHERS"));
    ASSERT_TRUE(h->BindItemAlias(base::Context::Background(), repo_, "OURS"));
  }
  struct Case {
    std::string name;
    bool replaced;
  };
  // The refused cases come first on purpose of the lease check below: OURS succeeds with a project
  // grant, and a lease left by it could be counted against a later refusal.
  const std::vector<Case> cases = {
      {"OTHERS", false},  // exposed to another project only
      {"LONE", false},    // exposed to no project
      {"OURS", true},     // exposed to this project
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases pass the same full set of grants, so where the item is exposed is the only thing
    // that can decide the outcome.
    Run r = capture({"--name", c.name, "--from-file", valueFile_, "--project-root", repo_,
                     "--grant-project", "once", "--grant-write", "--bind"});
    auto h = store_.OpenWithPassword(base::Context::Background(), store::testing::kPassword);
    ASSERT_TRUE(h.has_value());
    if (c.replaced) {
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(*h->GetItem(c.name)->Value, "captured-value-1\n");
      continue;
    }
    ASSERT_TRUE(r.err);
    EXPECT_NE(base::As<store::ReferenceNotExposedError>(r.err), nullptr) << r.err.message();
    EXPECT_EQ(r.err.message(),
              "reference not found: not exposed to project: reference \"@" + c.name + "\"");
    // The classification turns the typed error into a user-input code and a hint that names the
    // item, so the error type has to survive up to this point.
    auto reported = cli::classifyAppError(r.err);
    EXPECT_EQ(reported->Code, cli::E_USER_INPUT);
    EXPECT_EQ(reported->Hint, "run `velk secret expose --project-root . " + c.name +
                                  "` to expose this existing secret to the project");
    EXPECT_EQ(*h->GetItem(c.name)->Value, "stored-" + c.name);
    EXPECT_TRUE(h->ListProjectLeases().empty());
    // LONE must still have no exposure and OTHERS only its first one, despite --bind. The empty
    // check comes first because front() on an empty list is undefined.
    EXPECT_TRUE(h->ItemExposures(c.name).empty() ||
                h->ItemExposures(c.name).front().ProjectRoot == other);
  }
}

// The directory exists but is neither a git working tree nor bound, so the refusal is about
// management and not about a missing path.
TEST_F(CaptureTest, AnUnboundDirectoryIsNotManaged) {
  std::string plain = base::JoinPath(dir_.path(), "plain");
  ASSERT_FALSE(RealMachine().files.MkdirAll(plain, 0700));
  Run r = capture({"--name", "B", "--from-file", valueFile_, "--project-root", plain});
  EXPECT_EQ(r.err.message(),
            "project \"" + plain +
                "\" is not managed yet; run inside a git repo with auto-protect enabled or bind "
                "it explicitly");
}

// A value on the command line is accepted but draws a warning, which goes to standard error and
// leaves the result on standard output.
TEST_F(CaptureTest, ValueOnArgvIsWarnedAbout) {
  Run r = capture({"--name", "NEW", "--value", "argv-value-1", "--project-root", repo_,
                   "--grant-project", "session", "--grant-write"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.err_,
            "WARNING: --value puts the secret on argv (visible in ps, shell history); prefer "
            "--from-file, or velk secret add --from-stdin\n");
  EXPECT_NE(r.out.find("== Secret captured =="), std::string::npos) << r.out;
  // The advice names only ways that exist: capture has no --value-stdin.
  EXPECT_EQ(capture({"--name", "NEW2", "--value-stdin"}).err.message(),
            "flag provided but not defined: -value-stdin");
}

TEST_F(CaptureTest, FlagProblemsStopBeforeTheDaemonAndTheVault) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The two --grant-window cases are opposites: "10m" already carries a duration, so a further 5m
  // conflicts, while "window" carries none and needs the flag.
  const std::vector<Case> cases = {
      {{"--from-file", "f"},
       "usage: velk capture --name <name> [--kind kv|file] [--value <value> | --from-file "
       "<path>] [--project-root <path>] [--bind] [--session-token <token>] [--grant-project "
       "once|session|window|<duration>] [--grant-secret once|session|window|<duration>] "
       "[--grant-window 15m] [--grant-write]"},
      {{"--name", "B"}, "no value to store: pass --from-file <path> (or --value)"},
      {{"--name", "B", "--value", "v", "--grant-project", "10m", "--grant-window", "5m"},
       "--grant-window conflicts with the duration value already on --grant-* (drop one)"},
      {{"--name", "B", "--value", "v", "--grant-project", "window"},
       "--grant-window duration is required when --grant-project, --grant-secret, or "
       "--grant-convenience is 'window'"},
  };
  for (const Case& c : cases) {
    Run r = capture(c.args);
    EXPECT_EQ(r.err.message(), c.message);
    // Two of the cases pass --value, so the empty text shows that flag problems are reported even
    // before the argv warning is printed.
    EXPECT_EQ(r.err_, "");
  }
  EXPECT_TRUE(sessions_.empty());

  // Both value sources: refused once the value is resolved, after the warning.
  Run both =
      capture({"--name", "B", "--value", "v", "--from-file", valueFile_, "--project-root", repo_});
  EXPECT_EQ(both.err.message(), "choose either --value or --from-file");
}

}  // namespace
}  // namespace velk::app::secretops
