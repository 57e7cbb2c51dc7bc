// The command families' records as the command line fills them and the runtime and vault root
// handlers.
#include "app/wiring.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/agentops/session_env.hpp"
#include "app/cli/errors.hpp"
#include "app/cli/global_flags.hpp"
#include "app/cli/output.hpp"
#include "app/cli/terminal_helpers.hpp"
#include "app/cli/vault_access.hpp"
#include "app/command_inventory.hpp"
#include "app/help.hpp"
#include "app/session_consumers.hpp"
#include "app/ttyutil/ttyutil.hpp"
#include "auditlog/auditlog.hpp"
#include "base/environment.hpp"
#include "daemonclient/client.hpp"
#include "daemonclient/status.hpp"
#include "support/invocation.hpp"
#include "support/support.hpp"

// Records are built with designated initializers that leave the other members at their
// defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velk::app {
namespace {

using testsupport::EnvGuard;

using vaultOpener = std::function<base::Result<store::Handle>(const base::Context&)>;

// A starter that records its calls.
class recordingStarter : public cli::starter {
 public:
  // The name prefixes both the recorded calls and the error text, so a test can tell which of two
  // starters was used from either one.
  explicit recordingStarter(std::string name) : name_(std::move(name)) {}
  // Kept in call order and compared as a whole vector, so an extra or repeated call fails a test
  // just as a missing one does.
  std::vector<std::string> calls;

  // Connecting always fails, with the starter's name in the message. "given: nothing listens"
  // therefore proves that the call reached the starter named "given", and no daemon is needed.
  base::Result<std::shared_ptr<daemonclient::Client>> Connect(const base::Context&) override {
    calls.push_back(name_ + ".Connect");
    return base::Fail(base::NewError("{}: nothing listens", name_));
  }
  // Reports success without starting anything. The entry in calls is the one trace it leaves.
  base::Error EnsureDaemon(const base::Context&) override {
    calls.push_back(name_ + ".EnsureDaemon");
    return {};
  }

 private:
  std::string name_;
};

// What a family entry received.
struct received {
  std::vector<std::string> args;
  // Starts as true although the tests expect false, so an entry that was never called cannot pass
  // for one that got no input.
  bool hadInput = true;
  // Compared by address with the caller's stream to see whether the handler passed that stream on
  // or put another in its place.
  std::ostream* err = nullptr;
  std::string connectError;  // from the record's starter
};

// Gives each test its own scratch VELK_HOME, so the default records find neither a vault nor a
// daemon of the user running the tests.
class WiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testsupport::ScratchDir("velk-wiring");
    env_.Set("VELK_HOME", home_.string());
    // A master password from the surrounding shell must not reach the records under test, so it is
    // cleared along with the change of home.
    env_.Set("VELK_MASTER_PASSWORD", std::nullopt);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  std::filesystem::path home_;
  EnvGuard env_;
  base::Context ctx_ = base::Context::Background();
  const base::Environment machine_ = base::Environment::System();

  // Runs a runtime or vault root handler with the words, no input, `out`, `err`, the starter and
  // the family entries.
  template <class Handler>
  base::Error invoke(Handler handler, const std::vector<std::string>& args, std::ostream& out,
                     std::ostream& err, const cli::starterPtr& st, const familyEntries& entries) {
    // A real but empty stream goes in at this end. The family entries are still expected to see a
    // null input pointer, which the tests check through hadInput.
    std::istringstream in;
    // Handlers take the family entries as a second argument while Invoke expects a callable of the
    // invocation alone, so the lambda binds them. Capturing by reference is enough because the
    // result is returned from this same call.
    return testsupport::Invoke([&](const ui::Invocation& call) { return handler(call, entries); },
                               machine_, ctx_, args, in, out, err, st);
  }
};

// Connects through a family record's starter and gives the error text.
template <class Deps>
std::string connectThrough(const Deps& deps, const base::Context& ctx) {
  // Making a starter and connecting through it can fail separately. The "starter: " prefix keeps
  // the first kind of failure from being mistaken for a Connect error in a comparison.
  auto st = deps.NewStarter();
  if (!st) return "starter: " + st.error().message();
  auto client = (*st)->Connect(ctx);
  return client ? "connected" : client.error().message();
}

// One fake Runtime entry serves six commands. It notes what it was given, and the table then
// checks the command word put before the arguments, the choice of error stream and the choice of
// starter.
TEST_F(WiringTest, RuntimeHandlers_FamilyWordArgumentsAndStreams) {
  received got;
  familyEntries entries;
  entries.Runtime = [&got](const base::Context& ctx, const std::vector<std::string>& args,
                           std::istream* in, std::ostream&, const runtimeops::Deps& deps,
                           std::ostream& err, const base::Environment&) {
    // The record is used here, inside the entry, because deps is a reference that is good for this
    // call. Assigning the whole struct leaves nothing behind from the previous case.
    got = {args, in != nullptr, &err, connectThrough(deps, ctx)};
    // Written to whatever stream the entry got. It turns up in callerErr just when the handler
    // passed the caller's own stream through.
    err << "family warning\n";
    return base::Error();
  };
  auto given = std::make_shared<recordingStarter>("given");
  auto fallback = std::make_shared<recordingStarter>("default");
  // Stands in for the default starter factory. It hands out the same object each time and ignores
  // the environment, so "default" in an error means the handler did not use the caller's starter.
  entries.NewStarter = [fallback](const base::Environment&) -> base::Result<cli::starterPtr> {
    return cli::starterPtr(fallback);
  };
  std::ostringstream out;
  std::ostringstream callerErr;

  struct Case {
    const char* name;
    // Held back as a callable so that the loop can empty callerErr before the command runs.
    std::function<base::Error()> run;
    std::vector<std::string> wantArgs;
    // True when the entry must receive the caller's error stream itself, false when it must get a
    // different one and the caller sees no text.
    bool callerErrKept;
    std::string wantConnect;
  };
  // Having a starter is not the same as using it: daemon stop and ping connect through the given
  // one, while export-backup, restore-backup and tui are given one and still end up with the
  // default. Status is passed null and falls back to the default.
  std::vector<Case> cases{
      {"daemon stop",
       [&] { return invoke(daemonCommand, {"stop"}, out, callerErr, given, entries); },
       {"daemon", "stop"},
       false,
       "given: nothing listens"},
      {"ping with starter",
       [&] { return invoke(pingCommandWithArgs, {"--json"}, out, callerErr, given, entries); },
       {"ping", "--json"},
       false,
       "given: nothing listens"},
      {"status without starter",
       [&] { return invoke(statusCommandWithArgs, {}, out, callerErr, nullptr, entries); },
       {"status"},
       false,
       "default: nothing listens"},
      {"export-backup",
       [&] {
         return invoke(exportBackupCommand, {"--out", "b"}, out, callerErr, given, entries);
       },
       {"export-backup", "--out", "b"},
       false,
       "default: nothing listens"},
      {"restore-backup",
       [&] { return invoke(restoreBackupCommand, {"b"}, out, callerErr, given, entries); },
       {"restore-backup", "b"},
       false,
       "default: nothing listens"},
      {"tui keeps standard error",
       [&] { return invoke(tuiCommand, {}, out, callerErr, given, entries); },
       {"tui"},
       true,
       "default: nothing listens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share this stream. Without the reset, a warning from an earlier case would be read
    // as output of the current one.
    callerErr.str("");
    EXPECT_FALSE(c.run());
    EXPECT_EQ(got.args, c.wantArgs);
    EXPECT_FALSE(got.hadInput);
    // Both sides are booleans: the left is true when the entry got the very same stream object, so
    // one line covers the kept and the replaced stream.
    EXPECT_EQ(got.err == &callerErr, c.callerErrKept);
    EXPECT_EQ(callerErr.str(), c.callerErrKept ? "family warning\n" : "");
    EXPECT_EQ(got.connectError, c.wantConnect);
  }
}

// The error a family entry returns must still match the sentinel after it has passed through a
// runtime handler and the vault handler, since callers classify errors by identity and not by
// text.
TEST_F(WiringTest, RootHandlers_ReturnTheFamilyErrorUnchanged) {
  const base::Error familyErr = base::Error::Sentinel("family failed");
  familyEntries entries;
  entries.Runtime = [&](const base::Context&, const std::vector<std::string>&, std::istream*,
                        std::ostream&, const runtimeops::Deps&, std::ostream&,
                        const base::Environment&) { return familyErr; };
  entries.Vault = [&](const base::Context&, const std::vector<std::string>&, std::istream*,
                      std::ostream&, const vaultops::Deps&, std::ostream&) { return familyErr; };
  std::ostringstream out, err;
  // No starter is given and NewStarter stays unset. That is enough here because the fake entries
  // return at once and ask their record for no connection.
  EXPECT_TRUE(base::Is(invoke(pingCommandWithArgs, {}, out, err, nullptr, entries), familyErr));
  EXPECT_TRUE(base::Is(invoke(vaultCommand, {}, out, err, nullptr, entries), familyErr));
}

// Goes through the command table and not through a handler named in the test, so it also proves
// that the word "setup" is registered with a handler that parses its own arguments.
TEST_F(WiringTest, RootHandlers_SetupReachesItsOwnFlagSet) {
  const rootCommandSpec* setup = lookupRootCommand("setup");
  // Fatal, because the handler is read through this pointer below.
  ASSERT_NE(setup, nullptr);
  std::istringstream in;
  std::ostringstream out, errOut;
  base::Error err = testsupport::Invoke(setup->handler, ctx_, {"extra"}, in, out, errOut);
  // Compares the start of the usage line alone, which leaves the rest of the flag list free to
  // change without touching this test.
  EXPECT_TRUE(err.message().starts_with("usage: velk setup [--agent <value>] ")) << err.message();
  EXPECT_EQ(cli::appErrorExitCode(err), 2);
  // Joining the two streams lets one comparison show that both are empty.
  EXPECT_EQ(out.str() + errOut.str(), "") << "a refused command line writes nothing";
}

// Unlike the runtime handlers, the vault handler puts no command word in front: {"lock", "--json"}
// arrives as it was typed. A starter from the caller wins, and null falls back to the default.
TEST_F(WiringTest, VaultCommand_ArgumentsUnchangedAndTheCallersStarter) {
  received got;
  familyEntries entries;
  entries.Vault = [&got](const base::Context& ctx, const std::vector<std::string>& args,
                         std::istream* in, std::ostream&, const vaultops::Deps& deps,
                         std::ostream& err) {
    got = {args, in != nullptr, &err, connectThrough(deps, ctx)};
    // The handler leaves this member unset in the record it passes on.
    EXPECT_FALSE(deps.GrantOps);
    return base::Error();
  };
  auto given = std::make_shared<recordingStarter>("given");
  auto fallback = std::make_shared<recordingStarter>("default");
  entries.NewStarter = [fallback](const base::Environment&) -> base::Result<cli::starterPtr> {
    return cli::starterPtr(fallback);
  };
  std::ostringstream out, err;

  EXPECT_FALSE(invoke(vaultCommand, {"lock", "--json"}, out, err, given, entries));
  EXPECT_EQ(got.args, (std::vector<std::string>{"lock", "--json"}));
  EXPECT_FALSE(got.hadInput);
  EXPECT_EQ(got.connectError, "given: nothing listens");
  // Exactly one Connect and no EnsureDaemon: filling the record must not itself start or contact a
  // daemon.
  EXPECT_EQ(given->calls, (std::vector<std::string>{"given.Connect"}));

  EXPECT_FALSE(invoke(vaultCommand, {"forget-device"}, out, err, nullptr, entries));
  EXPECT_EQ(got.connectError, "default: nothing listens");
}

TEST_F(WiringTest, RuntimeDepsWithoutStarterIsTheDefaultRecord) {
  auto fallback = std::make_shared<recordingStarter>("default");
  // The factory below captures this variable by reference, so assigning another starter to it
  // changes what later calls return.
  cli::starterPtr current = fallback;
  const cli::newStarterFunc defaultStarter =
      [&current](const base::Environment&) -> base::Result<cli::starterPtr> { return current; };
  runtimeops::Deps withNone = runtimeDepsWithStarter(machine_, nullptr, defaultStarter);
  runtimeops::Deps plain = defaultRuntimeDeps(machine_, defaultStarter);
  EXPECT_EQ(connectThrough(withNone, ctx_), connectThrough(plain, ctx_));
  // Function objects cannot be compared with each other, so the test settles for both being set or
  // both being unset.
  EXPECT_EQ(bool(withNone.ConnectIfRunning), bool(plain.ConnectIfRunning));

  // The default starter is looked up when it is asked for, not when the record was filled.
  auto later = std::make_shared<recordingStarter>("later");
  current = later;
  EXPECT_EQ(connectThrough(withNone, ctx_), "later: nothing listens");
}

// A failed connection comes back as a null client and not as an error. The plain record uses the
// starter passed to the call, while a record bound to a starter ignores the passed one.
TEST_F(WiringTest, RuntimeRecord_ConnectIfRunningNeverFailsAndUsesTheGivenStarter) {
  auto given = std::make_shared<recordingStarter>("given");
  auto passed = std::make_shared<recordingStarter>("passed");
  runtimeops::Deps plain = defaultRuntimeDeps(machine_);
  EXPECT_EQ(plain.ConnectIfRunning(ctx_, nullptr), nullptr);
  EXPECT_EQ(plain.ConnectIfRunning(ctx_, passed), nullptr);
  EXPECT_EQ(passed->calls, (std::vector<std::string>{"passed.Connect"}));

  // Cleared so that the emptiness check below speaks for the bound record alone and not for the
  // plain record's earlier call.
  passed->calls.clear();
  runtimeops::Deps bound = runtimeDepsWithStarter(machine_, given);
  EXPECT_EQ(bound.ConnectIfRunning(ctx_, passed), nullptr);
  EXPECT_TRUE(passed->calls.empty());
  EXPECT_EQ(given->calls, (std::vector<std::string>{"given.Connect"}));
}

// Calls members of the default records instead of just checking that they are set, so a member
// wired to the wrong operation shows up as a different error.
TEST_F(WiringTest, FilledFieldsReachTheRealOperations) {
  agentops::Deps agent = defaultAgentDeps(machine_);
  appops::Deps app = defaultAppDeps(machine_);
  secretops::Deps secret = defaultSecretDeps(machine_);
  runtimeops::Deps runtime = defaultRuntimeDeps(machine_);
  sessionops::Deps session = defaultSessionDeps(machine_);
  vaultops::Deps vault = defaultVaultDeps(machine_, nullptr);

  // The vault operations of every record open the vault under VELK_HOME (none there yet).
  for (const auto& [name, open] :
       std::vector<std::pair<const char*, vaultOpener>>{{"agent", agent.OpenVault},
                                                        {"app", app.OpenVault},
                                                        {"secret", secret.OpenVault},
                                                        {"runtime", runtime.OpenVault},
                                                        {"session", session.OpenVault},
                                                        {"vault", vault.OpenVaultHandle}}) {
    SCOPED_TRACE(name);
    // Calling an empty function object would throw, so an unset member stops the test here under
    // the name of its record.
    ASSERT_TRUE(open);
    auto opened = open(ctx_);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "vault not initialized");
  }

  // The vault method is set.
  EXPECT_TRUE(agent.StoreGetAgent);

  // The terminal test.
  std::ostringstream notATerminal;
  EXPECT_FALSE(secret.RevealIsTTY(notATerminal));
}

TEST_F(WiringTest, SecretRecord_HelpIsTheCommandLinesTopic) {
  secretops::Deps d = defaultSecretDeps(machine_);
  ASSERT_TRUE(d.PrintHelpTopic);
  std::ostringstream viaRecord;
  std::ostringstream direct;
  EXPECT_FALSE(d.PrintHelpTopic(viaRecord, {"secret"}));
  EXPECT_FALSE(printHelpTopic(direct, {"secret"}));
  // The record's topic must be the same text as the command line's own. The check for non-empty
  // output after it keeps two empty texts from passing as equal.
  EXPECT_EQ(viaRecord.str(), direct.str());
  EXPECT_FALSE(viaRecord.str().empty());
}

TEST_F(WiringTest, SecretRecord_GlobalSwitches) {
  secretops::Deps d = defaultSecretDeps(machine_);
  // All five switches are turned on at once. In the color options noColor appears as Disable,
  // quiet and verbose keep their names, and json and yes have no field of their own.
  base::Context flagged = cli::contextWithGlobalFlags(
      ctx_, {.json = true, .yes = true, .quiet = true, .verbose = true, .noColor = true});
  std::ostringstream out;
  EXPECT_EQ(
      cli::globalColorOptions(flagged, out),
      (ui::ColorOptions{.Interactive = false, .Disable = true, .Quiet = true, .Verbose = true}));
  EXPECT_TRUE(d.GlobalFlagsYes(flagged));
  // A context without stored flags reads as "yes not given", so a confirmation is not skipped by
  // default.
  EXPECT_FALSE(d.GlobalFlagsYes(ctx_));
  EXPECT_FALSE(d.RevealIsTTY(out));
}

TEST_F(WiringTest, RuntimeRecord_FixedErrorsAndInternalErrors) {
  runtimeops::Deps d = defaultRuntimeDeps(machine_);
  EXPECT_EQ(d.ErrArgvPassphrase.message(),
            "passphrase via argv is not allowed; use --recovery-passphrase-stdin, "
            "--recovery-passphrase-fd N, or VELK_BACKUP_PASSPHRASE");
  EXPECT_EQ(d.ErrArgvMasterPassword.message(),
            "master-password via argv is not allowed; use --recovery-passphrase-stdin, "
            "--recovery-passphrase-fd N, or VELK_MASTER_PASSWORD");
  // The wrapped text must classify as an internal error with an empty hint, which means the user
  // is offered no remedy for it.
  base::Error internal = d.NewInternalError("daemon stop: pid file mismatch");
  EXPECT_EQ(cli::classifyAppError(internal)->Code, cli::E_INTERNAL);
  EXPECT_EQ(cli::classifyAppError(internal)->Hint, "");
  EXPECT_TRUE(d.HTTPKeyring());
  // Left empty in the default record, so code that takes this record has to test the member before
  // calling it.
  EXPECT_FALSE(d.NewRuntimeManager);
}

TEST_F(WiringTest, SessionRecordAndTheOperatorTerminal) {
  sessionops::Deps session = defaultSessionDeps(machine_);
  EXPECT_EQ(session.TerminalPath, "/dev/tty");
  // Blanks around the word are dropped before the scope is recognized.
  EXPECT_EQ(session.ParseGrantScope(" once "), "once");
}

// The agent family's project (trimmed, canonical, outside git) and the app record's, through the
// secret family's context.
TEST_F(WiringTest, AgentAndAppRecords_ProjectRoot) {
  // The scratch path may itself run through a symbolic link, as temporary directories do on some
  // systems, so the expected root is resolved first. The directory has to exist for canonical to
  // succeed.
  std::string canonical = std::filesystem::canonical(home_).string();
  // Padded with two blanks before and one after, to show that the path is trimmed before it is
  // resolved.
  auto agentRoot = agentops::projectContextOf(ctx_, "  " + home_.string() + " ", machine_);
  ASSERT_TRUE(agentRoot) << agentRoot.error().message();
  EXPECT_EQ(agentRoot->Root, canonical);
  EXPECT_FALSE(agentRoot->LooksLikeGitRepo);
  auto appRoot = defaultAppDeps(machine_).ResolveProjectRoot(ctx_, home_.string());
  ASSERT_TRUE(appRoot);
  EXPECT_EQ(appRoot->Root, canonical);
}

}  // namespace
}  // namespace velk::app
