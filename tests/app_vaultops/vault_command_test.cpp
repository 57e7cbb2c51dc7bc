/*
 * Runs VaultCommand against a vault file on disk, with its collaborators replaced by lambdas that
 * read a variable map owned by the test. A typical test creates the vault, fills env_, swaps
 * single entries of deps_ for failing or counting ones, and calls Run or RunJSON, which leave the
 * output of that run in out_. The daemon side is played by whatever lies at the socket path:
 * nothing, a stale socket or a listening one. Results are judged by the returned error, the exact
 * output, the call counters and the vault file read back. The lambdas look at env_ when they are
 * called, so a test may change it between two runs.
 */
#include "app/vaultops/vault_command.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "../store/vault_fixture.hpp"
#include "app/cli/errors.hpp"
#include "base/environment.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "daemonclient/client.hpp"
#include "store/envelope.hpp"
#include "support/real_machine.hpp"

namespace velk::app::vaultops {
namespace {

using testsupport::RealMachine;

using store::testing::kPassword;

// The counters are raised by the GrantOps lambda before it forwards to the store's own operation,
// so a call that then fails is counted as well.
struct recordingOps {
  int revokeCalls = 0;
  int disableCalls = 0;
};

// Dials the given socket and launches nothing, so a test decides whether a daemon exists by what
// it puts at that path.
class connectingStarter final : public Starter {
 public:
  explicit connectingStarter(std::string socket) : socket_(std::move(socket)) {}
  base::Result<std::shared_ptr<daemonclient::Client>> Connect(const base::Context& ctx) override {
    // Counted before the dial, so attempts that find no daemon show up too.
    ++calls;
    return daemonclient::Client::Dial(ctx, socket_);
  }
  // Public because tests keep their own shared_ptr to the starter and read the count after the
  // command has returned.
  int calls = 0;

 private:
  std::string socket_;
};

class VaultCommandTest : public store::testing::VaultTest {
 protected:
  // Installs the default collaborators. They capture this, so they work on the env_ and ops_ of
  // the running test, and a test can replace a single one without touching the others.
  VaultCommandTest() {
    deps_.OpenVaultHandle = [this](const base::Context& ctx) -> base::Result<store::Handle> {
      // Asks only whether the name is present: an entry with an empty value goes on to the store
      // as a password. LoadMasterPassword, in contrast, treats an empty value as missing.
      if (env_.count("VELK_MASTER_PASSWORD") == 0) {
        return base::Fail(base::NewError(
            "VELK_MASTER_PASSWORD is not set and convenience unlock is unavailable: keyring "
            "convenience unlock unavailable"));
      }
      return store_.OpenWithPassword(ctx, env_["VELK_MASTER_PASSWORD"]);
    };
    deps_.LoadMasterPassword = [this]() -> base::Result<std::string> {
      // Reading with operator[] also leaves an empty entry behind when the name was missing.
      if (env_["VELK_MASTER_PASSWORD"].empty()) {
        return base::Fail(base::NewError("VELK_MASTER_PASSWORD is required for this command"));
      }
      return env_["VELK_MASTER_PASSWORD"];
    };
    deps_.LoadNewMasterPassword = [this]() -> base::Result<std::string> {
      std::string v = env_["VELK_NEW_MASTER_PASSWORD"];
      // Trimming serves the blank check alone. " \t " is refused here, while " new words\t" is
      // returned with its blanks, so that the vault's own check gets to see them.
      if (base::TrimSpace(v).empty()) {
        return base::Fail(
            base::NewError("VELK_NEW_MASTER_PASSWORD must be set to the new master password"));
      }
      return v;
    };
    deps_.RenderJSONOrHuman = [](const base::Context&, std::ostream& out, bool json,
                                 const base::OrderedJson& payload, const HumanRenderer& human) {
      // The human renderer runs only when JSON was not asked for; otherwise the payload becomes
      // one encoded line and the renderer is not called.
      if (!json) return human(out);
      out << base::Encode(payload) << "\n";
      return base::Error();
    };
    deps_.RenderSimpleAction = [](const base::Context&, std::ostream& out, std::string_view title,
                                  std::string_view lead, const LabelValues& pairs) {
      // A fixed layout of title, lead and one "label: value" line per pair keeps the expected
      // texts below free of the real renderer's columns and marks.
      out << title << "\n" << lead << "\n";
      for (const auto& [label, value] : pairs) out << label << ": " << value << "\n";
      return base::Error();
    };
    deps_.GrantOps = [this] {
      // Copied by value into both lambdas, because this local is gone by the time the command
      // calls them.
      GrantOpsDeps real = StoreGrantOps();
      return GrantOpsDeps{
          .RevokeAllGrants =
              [this, real](store::Handle& h) {
                ++ops_.revokeCalls;
                return real.RevokeAllGrants(h);
              },
          .DisableConvenienceUnlock =
              [this, real](store::Handle& h, const base::Context& ctx) {
                ++ops_.disableCalls;
                return real.DisableConvenienceUnlock(h, ctx);
              },
      };
    };
  }

  // Clears out_ first, so it holds the last run's output until the next call. Text sent to errOut
  // is dropped. An Error is true when it carries a failure, so EXPECT_FALSE(Run(...)) asserts
  // success.
  base::Error Run(const std::vector<std::string>& args) {
    out_.str("");
    std::ostringstream errOut;
    return VaultCommand(base::Context::Background(), args, nullptr, out_, deps_, errOut);
  }

  // For runs that must succeed. Output that does not parse is reported and yields an empty Json,
  // so the caller's comparison fails instead of reading an empty optional.
  base::Json RunJSON(const std::vector<std::string>& args) {
    base::Error err = Run(args);
    EXPECT_FALSE(err) << err.message();
    auto parsed = base::Parse(out_.str());
    EXPECT_TRUE(parsed.has_value()) << out_.str();
    return parsed ? *parsed : base::Json();
  }

  // Writes a wrap straight into the header of the vault file, so Init must have run before. The
  // ordered type keeps the other keys in their order. A failed ASSERT leaves this helper only, not
  // the calling test.
  void AddConvenienceWrap() {
    auto env = nlohmann::ordered_json::parse(ReadVault());
    // Used purely as something to be cleared; no test here unlocks the vault with it.
    env["header"]["convenience_wrap"] = {{"nonce", "bm9uY2U="}, {"ciphertext", "Y3Q="}};
    ASSERT_FALSE(RealMachine().files.WriteFile(paths_.StatePath, env.dump(), 0600));
  }

  // The variables as the loaders see them. Tests fill this map and leave the process environment
  // alone.
  std::map<std::string, std::string> env_;
  Deps deps_;
  recordingOps ops_;
  std::ostringstream out_;
};

// No vault is created here: help, unknown names and wrong arguments have to be settled from the
// arguments alone.
TEST_F(VaultCommandTest, Dispatch_HelpUnknownAndUsage) {
  EXPECT_FALSE(Run({}));
  EXPECT_EQ(out_.str(),
            "Usage: velk vault <subcommand>\n\nSubcommands: lock, forget-device, rekey, rekdf\n");
  // The help word is matched after trimming and without regard to case. Subcommand names are
  // stricter: "Lock" is unknown in the table below.
  EXPECT_FALSE(Run({" --HELP "}));
  EXPECT_NE(out_.str().find("Subcommands:"), std::string::npos);

  std::vector<std::string> topics;
  // Up to here the hook is unset and the command prints its built-in usage. Once set, it receives
  // the topic words in place of that text.
  deps_.PrintHelpTopic = [&](std::ostream&, const std::vector<std::string>& words) {
    topics = words;
    return base::Error();
  };
  EXPECT_FALSE(Run({"help"}));
  EXPECT_EQ(topics, std::vector<std::string>{"vault"});
  // "-help" is no help word of the command line's.
  EXPECT_EQ(Run({"-help"}).message(), "unknown vault subcommand \"-help\"");

  // A surplus argument yields the usage line of its own subcommand, even after a valid flag, as in
  // "rekdf --json x". An unknown flag is named with a single dash, however it was typed.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"Lock"}, "unknown vault subcommand \"Lock\""},
      {{"unlock"}, "unknown vault subcommand \"unlock\""},
      {{"lock", "extra"}, "usage: velk vault lock [--json]"},
      {{"forget-device", "x"}, "usage: velk vault forget-device [--json]"},
      {{"rekey", "new-password"}, "usage: velk vault rekey [--json]"},
      {{"rekdf", "--json", "x"}, "usage: velk vault rekdf [--json]"},
      {{"lock", "--force"}, "flag provided but not defined: -force"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.args).message(), c.want) << c.args[0];
  }
  EXPECT_EQ(ops_.revokeCalls, 0);
}

// Three runs on one vault, differing in which side can be reached. The exit code is 3 whenever the
// vault was not opened and 4 when the daemon alone was missed.
TEST_F(VaultCommandTest, Lock_ReportsTheSidesItCouldNotReach) {
  ASSERT_FALSE(store_.Init(base::Context::Background(), kPassword));
  auto starter = std::make_shared<connectingStarter>(paths_.SocketPath);
  deps_.NewStarter = [starter]() -> base::Result<StarterPtr> { return StarterPtr(starter); };
  // No daemon running (no socket): no session to revoke; only the unopened vault is missing.
  base::Error err = Run({"lock", "--json"});
  EXPECT_EQ(cli::appErrorExitCode(err), 3) << err.message();
  // rfind with position 0 yields 0 exactly when the message starts with this text; the keyring
  // detail that follows is left open.
  EXPECT_EQ(err.message().rfind("vault lock incomplete: the vault was not opened, so its grants "
                                "were not revoked: VELK_MASTER_PASSWORD is not set",
                                0),
            0u)
      << err.message();
  // "skipped" lists the vault alone, since an absent daemon has no sessions to lose and counts as
  // done. That is also why the state is "partially_locked" although nothing was revoked.
  EXPECT_EQ(*base::Parse(out_.str()), (base::Json{{"_schema", 1},
                                                  {"convenience_state", "unchanged"},
                                                  {"revoked_grants", 0},
                                                  {"revoked_sessions", 0},
                                                  {"skipped", {"vault"}},
                                                  {"vault_state", "partially_locked"}}));
  EXPECT_EQ(starter->calls, 1);
  EXPECT_EQ(ops_.revokeCalls, 0);
  // The path is still empty after the run, so locking did not bring up a daemon of its own.
  EXPECT_FALSE(RealMachine().files.Lstat(paths_.SocketPath).has_value());

  // A daemon that runs but cannot be reached: a skipped side, reported with both.
  deps_.NewStarter = []() -> base::Result<StarterPtr> {
    return base::Fail(base::NewError("no runtime"));
  };
  err = Run({"lock", "--json"});
  EXPECT_EQ(cli::appErrorExitCode(err), 3) << err.message();
  EXPECT_EQ(err.message().rfind(
                "vault lock incomplete: the daemon was not reached, so its sessions were not "
                "revoked: no runtime; the vault was not opened, so its grants were not revoked: ",
                0),
            0u)
      << err.message();
  // With both sides missed the state drops from "partially_locked" to "not_locked".
  EXPECT_EQ(base::Parse(out_.str())->at("vault_state"), "not_locked");

  // The vault alone: its grants are revoked and the missing daemon is still reported.
  env_["VELK_MASTER_PASSWORD"] = kPassword;
  // A missing starter factory is reported as an unreached daemon and not called.
  deps_.NewStarter = nullptr;
  err = Run({"lock"});
  EXPECT_EQ(cli::appErrorExitCode(err), 4) << err.message();
  EXPECT_EQ(err.message(),
            "vault lock incomplete: the daemon was not reached, so its sessions were not revoked: "
            "no daemon starter");
  EXPECT_EQ(out_.str(),
            "Vault lock incomplete\nRevoked the vault's grants and the saved keychain unlock; the "
            "daemon was not reached, so its sessions were not revoked.\n"
            "Vault state: partially_locked\nRevoked sessions: 0\nRevoked grants: 0\n"
            "Convenience unlock: unchanged\nSkipped: daemon\n");
  // Exactly one: the two runs without a password never got as far as the grants.
  EXPECT_EQ(ops_.revokeCalls, 1);
}

// The counterpart to a daemon that cannot be reached: where nothing listens there is nothing to
// revoke, so the lock is complete and reports no skipped side.
TEST_F(VaultCommandTest, Lock_WithoutARunningDaemonIsAFullLock) {
  ASSERT_FALSE(store_.Init(base::Context::Background(), kPassword));
  env_["VELK_MASTER_PASSWORD"] = kPassword;
  auto starter = std::make_shared<connectingStarter>(paths_.SocketPath);
  deps_.NewStarter = [starter]() -> base::Result<StarterPtr> { return StarterPtr(starter); };
  auto lockedJSON = [&] {
    base::Json got = RunJSON({"lock", "--json"});
    EXPECT_EQ(got["vault_state"], "locked") << got.dump();
    EXPECT_FALSE(got.contains("skipped")) << got.dump();
  };
  // No socket at all.
  lockedJSON();
  // A socket left behind by a daemon that is gone: nothing listens on it any more.
  {
    // bind creates the socket file but not its directory.
    std::filesystem::create_directories(paths_.RuntimeDir);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", paths_.SocketPath.c_str());
    // Bound but never put into listening state, then closed. Closing does not remove the file, so
    // the next dial finds a socket that refuses connections.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  lockedJSON();
  // Both runs dialled and both went on to revoke grants, so neither kind of missing daemon cuts
  // the lock short.
  EXPECT_EQ(starter->calls, 2);
  EXPECT_EQ(ops_.revokeCalls, 2);
}

// The starter fails throughout, which fixes the exit code at 4 and leaves the vault side as the
// part under test.
TEST_F(VaultCommandTest, Lock_RevokesGrantsAndTheConvenienceWrap) {
  ASSERT_FALSE(store_.Init(base::Context::Background(), kPassword));
  AddConvenienceWrap();
  env_["VELK_MASTER_PASSWORD"] = kPassword;
  deps_.NewStarter = []() -> base::Result<StarterPtr> {
    return base::Fail(base::NewError("no runtime"));
  };
  auto lockJSON = [&] {
    base::Error err = Run({"lock", "--json"});
    EXPECT_EQ(cli::appErrorExitCode(err), 4) << err.message();
    return base::Parse(out_.str()).value_or(base::Json());
  };
  auto got = lockJSON();
  EXPECT_EQ(got["convenience_state"], "forgotten");
  EXPECT_EQ(got["vault_state"], "partially_locked");
  EXPECT_EQ(got["skipped"], base::Json::array({"daemon"}));
  EXPECT_EQ(ops_.revokeCalls, 1);
  EXPECT_EQ(ops_.disableCalls, 1);
  auto env = nlohmann::ordered_json::parse(ReadVault());
  // An absent key and a null value both count as cleared; the check does not depend on how the
  // store writes it.
  EXPECT_FALSE(env["header"].contains("convenience_wrap") &&
               !env["header"]["convenience_wrap"].is_null());

  // A second lock finds no wrap, so it says "unchanged" where the first said "forgotten".
  EXPECT_EQ(lockJSON()["convenience_state"], "unchanged");

  // Now the revoke itself fails. The second operation is left null, as the run is expected to end
  // with the first one's error.
  deps_.GrantOps = [] {
    return GrantOpsDeps{
        .RevokeAllGrants = [](store::Handle&) -> base::Result<int> {
          return base::Fail(base::NewError("write vault: disk full"));
        },
        .DisableConvenienceUnlock = nullptr,
    };
  };
  // A store failure is returned as it is, without the "vault lock incomplete" prefix, and nothing
  // is printed, not even a partial result.
  EXPECT_EQ(Run({"lock"}).message(), "write vault: disk full");
  EXPECT_EQ(out_.str(), "");
}

// A daemon that answers the dial but drops the call is a failure, unlike a missing one. The revoke
// count of 0 at the end shows that the daemon is dealt with before the vault's grants.
TEST_F(VaultCommandTest, Lock_AFailedDaemonCallFailsTheCommand) {
  // A socket that accepts and hangs up: the daemon call itself fails.
  ASSERT_FALSE(RealMachine().files.MkdirAll(paths_.RuntimeDir, 0700));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", paths_.SocketPath.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the thread and the command do, so the dial cannot come too early; the
  // backlog holds it until accept4 runs.
  ASSERT_EQ(::listen(fd, 1), 0);
  // Takes one connection and closes it unanswered. accept4 blocks until the command dials, so the
  // join below depends on that dial.
  std::jthread server([fd] {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) ::close(conn);
  });
  auto starter = std::make_shared<connectingStarter>(paths_.SocketPath);
  deps_.NewStarter = [starter]() -> base::Result<StarterPtr> { return StarterPtr(starter); };
  base::Error err = Run({"lock"});
  // Joined before the listening descriptor is closed, because the thread may still be using it.
  server.join();
  ::close(fd);
  EXPECT_TRUE(err);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(ops_.revokeCalls, 0);
}

// Forgetting is repeatable: the first run clears the wrap, later ones succeed and report that it
// was already gone.
TEST_F(VaultCommandTest, ForgetDevice_ClearsOnceThenReportsAlreadyForgotten) {
  ASSERT_FALSE(store_.Init(base::Context::Background(), kPassword));
  EXPECT_EQ(Run({"forget-device"}).message(),
            "VELK_MASTER_PASSWORD is not set and convenience unlock is unavailable: keyring "
            "convenience unlock unavailable");

  env_["VELK_MASTER_PASSWORD"] = kPassword;
  // The source of "Had saved wrap: true" in the output below; Init alone is followed by no such
  // edit.
  AddConvenienceWrap();
  // The unsupported keyring of this platform is no error when the entry is deleted.
  EXPECT_FALSE(Run({"forget-device"}));
  EXPECT_EQ(out_.str(),
            "Device forgotten\n"
            "Deleted the keychain entry and cleared the saved convenience-unlock wrap.\n"
            "Convenience unlock: forgotten\nHad saved wrap: true\n");
  EXPECT_EQ(RunJSON({"forget-device", "--json"}),
            (base::Json{
                {"_schema", 1}, {"convenience_state", "already_forgotten"}, {"had_wrap", false}}));
  EXPECT_FALSE(Run({"forget-device"}));
  EXPECT_NE(out_.str().find("The convenience-unlock keychain entry is already cleared."),
            std::string::npos);
}

TEST_F(VaultCommandTest, Rekey_NewPasswordOpensAndTheOldOneIsRefused) {
  ASSERT_FALSE(store_.Init(base::Context::Background(), kPassword));
  AddConvenienceWrap();
  env_["VELK_MASTER_PASSWORD"] = kPassword;
  env_["VELK_NEW_MASTER_PASSWORD"] = "new secret words";
  EXPECT_EQ(RunJSON({"rekey", "--json"}),
            (base::Json{
                {"_schema", 1}, {"convenience_cleared", true}, {"vault_state", "rekey_complete"}}));
  // out_ still holds the JSON of the run above; the new password must not have leaked into it.
  EXPECT_EQ(out_.str().find("new secret"), std::string::npos);
  // Tested in both directions: the old password has to fail with the store's specific error and
  // the new one has to open the same file.
  EXPECT_TRUE(base::Is(store_.OpenWithPassword(base::Context::Background(), kPassword).error(),
                       store::ErrInvalidMasterPassword));
  EXPECT_TRUE(store_.OpenWithPassword(base::Context::Background(), "new secret words"));
  auto env = nlohmann::ordered_json::parse(ReadVault());
  EXPECT_FALSE(env["header"].contains("convenience_wrap") &&
               !env["header"]["convenience_wrap"].is_null());

  // The second rotation starts from the first one's result. The wrap is already gone by now, yet
  // the human text still says "cleared".
  env_["VELK_MASTER_PASSWORD"] = "new secret words";
  env_["VELK_NEW_MASTER_PASSWORD"] = "third";
  EXPECT_FALSE(Run({"rekey"}));
  EXPECT_EQ(out_.str(),
            "Vault password rotated\nRewrapped the vault key under the new master password and "
            "cleared the saved keychain unlock.\nVault state: rekey_complete\n"
            "Convenience unlock: cleared\n");
}

// A running daemon still holds the old password after a rekey: it is stopped. No daemon means
// nothing to stop; a stop that fails leaves the rekey done and says so.
TEST_F(VaultCommandTest, Rekey_StopsARunningDaemon) {
  ASSERT_FALSE(store_.Init(base::Context::Background(), kPassword));
  ASSERT_FALSE(RealMachine().files.MkdirAll(paths_.RuntimeDir, 0700));
  // daemonListens chooses whether a socket is opened, and stopError is what the stop hook returns.
  // "process already finished" counts as stopped, so that case expects one stop and no error.
  struct Case {
    std::string name;
    bool daemonListens;
    base::Error stopError;
    int wantStops;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"no daemon", false, {}, 0, ""},
      {"daemon stopped", true, {}, 1, ""},
      {"daemon gone meanwhile", true, base::NewError("signal daemon: os: process already finished"),
       1, ""},
      {"daemon not stopped", true, base::NewError("timed out waiting for daemon pid 42 to exit"), 1,
       "the master password was changed, but the running daemon still holds the old one and "
       "could not be stopped (run `velk daemon stop`): timed out waiting for daemon pid 42 to "
       "exit"},
  };
  // The vault is shared by the cases, so each rotates away from the password the previous one set,
  // adding " next" every time.
  std::string current = kPassword;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int listener = -1;
    if (c.daemonListens) {
      listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(listener, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", paths_.SocketPath.c_str());
      ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      // Nobody accepts on this socket. The kernel completes the connection from the backlog, which
      // is enough for the dial to succeed and the daemon to count as running.
      ASSERT_EQ(::listen(listener, 1), 0);
    }
    auto starter = std::make_shared<connectingStarter>(paths_.SocketPath);
    deps_.NewStarter = [starter]() -> base::Result<StarterPtr> { return StarterPtr(starter); };
    int stops = 0;
    // Holds references to this pass's stops and c; the next pass installs a new lambda before it
    // runs the command.
    deps_.StopDaemon = [&] {
      ++stops;
      return c.stopError;
    };
    const std::string next = current + " next";
    env_["VELK_MASTER_PASSWORD"] = current;
    env_["VELK_NEW_MASTER_PASSWORD"] = next;
    base::Error err = Run({"rekey", "--json"});
    if (listener >= 0) {
      ::close(listener);
      // Closing leaves the socket file in place, and the next bind to the same path would fail
      // with "address in use".
      std::filesystem::remove(paths_.SocketPath);
    }
    EXPECT_EQ(err ? err.message() : "", c.wantError);
    EXPECT_EQ(stops, c.wantStops);
    // Expected in the failing case too: the result is printed and the new password opens the vault
    // even when the daemon could not be stopped.
    EXPECT_EQ(*base::Parse(out_.str()), (base::Json{{"_schema", 1},
                                                    {"convenience_cleared", true},
                                                    {"vault_state", "rekey_complete"}}));
    EXPECT_TRUE(store_.OpenWithPassword(base::Context::Background(), next));
    current = next;
  }
}

TEST_F(VaultCommandTest, Rekey_ErrorsComeBeforeTheVaultIsTouched) {
  ASSERT_FALSE(store_.Init(base::Context::Background(), kPassword));
  const std::string before = ReadVault();
  int opens = 0;
  // A copy of the original function. The wrapper forwards to it; calling through deps_ instead
  // would call the wrapper again without end.
  auto open = deps_.OpenVaultHandle;
  deps_.OpenVaultHandle = [&](const base::Context& ctx) {
    ++opens;
    return open(ctx);
  };
  // wantOpens separates the two stages: 0 where a password loader refuses first, 1 where the vault
  // has to be opened before the password can be judged.
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want;
    int wantOpens;
  } cases[] = {
      {"no current password",
       {{"VELK_NEW_MASTER_PASSWORD", "n"}},
       "vault rekey requires VELK_MASTER_PASSWORD: VELK_MASTER_PASSWORD is required for this "
       "command",
       0},
      {"no new password",
       {{"VELK_MASTER_PASSWORD", kPassword}},
       "VELK_NEW_MASTER_PASSWORD must be set to the new master password",
       0},
      {"blank new password",
       {{"VELK_MASTER_PASSWORD", kPassword}, {"VELK_NEW_MASTER_PASSWORD", " \t "}},
       "VELK_NEW_MASTER_PASSWORD must be set to the new master password",
       0},
      // The family's own loader passes the blanks on: the vault refuses them before any change.
      {"new password with blanks at its ends",
       {{"VELK_MASTER_PASSWORD", kPassword}, {"VELK_NEW_MASTER_PASSWORD", " new words\t"}},
       "master password must not begin or end with white space",
       1},
      {"wrong current password",
       {{"VELK_MASTER_PASSWORD", "wrong"}, {"VELK_NEW_MASTER_PASSWORD", "n"}},
       "invalid master password",
       1},
  };
  for (const auto& c : cases) {
    // Replaces the whole map, so no variable of the previous case is left over.
    env_ = c.env;
    opens = 0;
    EXPECT_EQ(Run({"rekey"}).message(), c.want) << c.name;
    EXPECT_EQ(opens, c.wantOpens) << c.name;
    EXPECT_EQ(out_.str(), "") << c.name;
  }
  // Compares the whole file, so even a rewrite with the same meaning but other bytes would show up
  // after the five refused runs.
  EXPECT_EQ(ReadVault(), before);
}

TEST_F(VaultCommandTest, Rekdf_MovesAnOlderSpecToArgon2idThenStays) {
  ASSERT_FALSE(store_.Init(base::Context::Background(), kPassword));
  // Rewraps the password entry of the fresh vault with the older PBKDF2 parameters; without this
  // there would be nothing to migrate.
  store::testing::RewrapPassword(store_.paths().StatePath, kPassword,
                                 store::testing::OlderPbkdf2Spec());
  EXPECT_EQ(Run({"rekdf"}).message(),
            "vault rekdf requires VELK_MASTER_PASSWORD: VELK_MASTER_PASSWORD is required for this "
            "command");
  env_["VELK_MASTER_PASSWORD"] = kPassword;
  EXPECT_FALSE(Run({"rekdf"}));
  EXPECT_EQ(out_.str(),
            "Vault KDF rewritten\nRe-derived the password wrap from pbkdf2-sha256 to argon2id "
            "without rotating the underlying vault key.\nFrom KDF: pbkdf2-sha256\n"
            "To KDF: argon2id\n");
  // Running it again is no error: the starting KDF is now the target as well, so both fields read
  // argon2id.
  EXPECT_EQ(RunJSON({"rekdf", "--json"}), (base::Json{{"_schema", 1},
                                                      {"from_kdf", "argon2id"},
                                                      {"to_kdf", "argon2id"},
                                                      {"vault_state", "rekdf_complete"}}));
  // Only the derivation changed, so the same password must still open the vault.
  EXPECT_TRUE(store_.OpenWithPassword(base::Context::Background(), kPassword));

  env_["VELK_MASTER_PASSWORD"] = "wrong";
  EXPECT_EQ(Run({"rekdf"}).message(), "invalid master password");
}

}  // namespace
}  // namespace velk::app::vaultops
