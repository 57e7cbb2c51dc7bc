/*
 * Runs RuntimeCommand with the words of a command line and checks the returned error, the printed
 * text and the calls that reach a faked daemon. The fixture builds a Deps whose ConnectIfRunning
 * hands out a FakeClient or null, and a test replaces further hooks, such as StopDaemon or
 * HTTPKeyring, before it calls run. The fake client and the restart hooks append to one call list,
 * so their relative order can be compared. The output streams belong to the fixture and are
 * emptied at the start of run, so a test may call it repeatedly and read the latest output.
 */
#include "app/runtimeops/runtimeops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/ttyutil/ttyutil.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "store/keyring.hpp"
#include "support/support.hpp"

namespace velk::app::runtimeops {
namespace {

// Kept apart from the client because a client lives only as long as one connection, while the
// reply and the recorded calls must outlast it.
struct FakeDaemon {
  daemonclient::StatusResponse status;
  std::vector<std::string> calls;
};

// Answers from the shared FakeDaemon and records each call there. It holds a reference, so the
// daemon has to outlive every client made from it.
class FakeClient final : public RuntimeClient {
 public:
  explicit FakeClient(FakeDaemon& d) : d_(d) {}
  base::Error Close() override {
    d_.calls.push_back("close");
    return {};
  }
  base::Result<daemonclient::LockVaultResponse> LockVaultWithCause(
      const base::Context&, std::string_view cause) override {
    // The cause is part of the entry, so a test can check why the vault was locked as well as
    // when.
    d_.calls.push_back("lock " + std::string(cause));
    return daemonclient::LockVaultResponse{2, true};
  }
  base::Result<daemonclient::PingResponse> Ping(const base::Context&) override {
    d_.calls.push_back("ping");
    // 1800000000 seconds after the Unix epoch is 2027-01-15T08:00:00Z, the time the expected
    // outputs show.
    return daemonclient::PingResponse{"velk", "1.0.0", base::Time::FromUnix(1'800'000'000)};
  }
  base::Result<daemonclient::StatusResponse> Status(const base::Context&) override {
    d_.calls.push_back("status");
    return d_.status;
  }

 private:
  FakeDaemon& d_;
};

// Connecting through the starter fails, so a command that went around the ConnectIfRunning hook
// would see an error instead of reaching the fake daemon.
class FakeStarter final : public Starter {
 public:
  base::Result<std::shared_ptr<daemonclient::Client>> Connect(const base::Context&) override {
    return base::Fail(base::Error::New("dial unix: connection refused"));
  }
  base::Error EnsureDaemon(const base::Context&) override { return {}; }
};

class RuntimeopsTest : public ::testing::Test {
 protected:
  RuntimeopsTest() {
    // The length matters: the shortening test computes its cut from these 40 bytes, so changing
    // the path means changing its numbers.
    daemon_.status.SocketPath = "/tmp/velk-abcdefghij/runtime/daemon.sock";  // 40 bytes
    daemon_.status.PID = 4242;
    // The part below the second is set on purpose; the table prints whole seconds, 08:00:00Z,
    // while the JSON form is compared with the full value.
    daemon_.status.StartedAt = base::Time::FromUnix(1'800'000'000, 500);
    daemon_.status.ActiveSessions = 3;
  }
  // Deps with a daemon that answers when `running`.
  Deps deps(bool running) {
    Deps d;
    d.NewStarter = [] { return base::Result<StarterPtr>(std::make_shared<FakeStarter>()); };
    // A null client is the way to say that no daemon runs. The lambda captures the fixture, so the
    // Deps must not be used after the test ends.
    d.ConnectIfRunning = [this, running](const base::Context&,
                                         const StarterPtr&) -> RuntimeClientPtr {
      if (!running) return nullptr;
      return std::make_shared<FakeClient>(daemon_);
    };
    return d;
  }
  // Makes a manager over empty paths on this fixture's machine.
  std::function<base::Result<daemonclient::ManagerPtr>()> managerOfNoPaths() {
    // A real Manager is needed because the lifecycle hooks take one by reference. The replacements
    // in these tests ignore it, so empty paths are enough.
    return [this] {
      return base::Result<daemonclient::ManagerPtr>(
          std::make_shared<daemonclient::Manager>(paths::Paths{}, machine_));
    };
  }
  base::Error run(const std::vector<std::string>& args, const Deps& d) {
    // Both streams are emptied first; without this a second call in the same test would be
    // compared with the text of two runs.
    out_.str("");
    err_.str("");
    return RuntimeCommand(base::Background(), args, nullptr, out_, d, err_, machine_);
  }

  FakeDaemon daemon_;
  const base::Environment machine_ = base::Environment::System();
  std::ostringstream out_;
  std::ostringstream err_;
};

// Words are compared with their case, so "Ping" is unknown. With no word at all the message has
// nothing to quote.
TEST_F(RuntimeopsTest, EntryMatchesWordsExactly) {
  EXPECT_EQ(run({}, deps(false)).message(), "unknown command");
  EXPECT_EQ(run({"Ping"}, deps(false)).message(), "unknown command \"Ping\"");
}

// A daemon that is not running is an ordinary answer for ping and status, in text and in JSON.
// Surplus words are ignored here, unlike with most forms of daemon below that reject them as
// misuse.
TEST_F(RuntimeopsTest, NotRunningIsNoError) {
  for (const std::string word : {"ping", "status"}) {
    SCOPED_TRACE(word);
    EXPECT_FALSE(run({word, "extra", "words"}, deps(false)));
    EXPECT_EQ(out_.str(), "not running\n");
    EXPECT_FALSE(run({word, "--json"}, deps(false)));
    EXPECT_EQ(out_.str(), "{\"_schema\":1,\"running\":false}\n");
  }
  // Without a client there is nothing to ask or to close, so the list stays empty over all four
  // runs.
  EXPECT_TRUE(daemon_.calls.empty());
}

TEST_F(RuntimeopsTest, PingPrintsTheNameAndClosesTheClient) {
  EXPECT_FALSE(run({"ping"}, deps(true)));
  EXPECT_EQ(out_.str(),
            "== Daemon reachable ==\n[ok] The local VELK daemon responded.\n\nDaemon\n"
            "  Name         velk\n  Version      1.0.0\n  Server time  2027-01-15T08:00:00Z\n\n");
  // The close must come last, after the reply has been received, and must happen although the
  // caller only sees printed text.
  EXPECT_EQ(daemon_.calls, (std::vector<std::string>{"ping", "close"}));
}

// The room for the path is the width less the 6 letters of "socket" and 2 blanks. At 30 columns
// that leaves 22: an ellipsis and the last 21 bytes, "j/runtime/daemon.sock". At 48 the 40 bytes
// fit exactly. At 9 only one column would be left and at 0 no width is known, so both print the
// whole path.
TEST_F(RuntimeopsTest, StatusTableShortensTheSocketToTheTerminal) {
  struct Case {
    int columns;
    std::string socket;
  };
  const std::vector<Case> cases = {
      {30, "\u2026" + daemon_.status.SocketPath.substr(40 - 21)},
      {0, daemon_.status.SocketPath},
      {9, daemon_.status.SocketPath},
      {48, daemon_.status.SocketPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    // The table is as wide as the terminal the output stream's environment names.
    base::Environment terminal = base::Environment::System();
    // Answers for COLUMNS alone and reports other variables as unset, so the real terminal's
    // settings cannot leak into the width.
    terminal.processes.Getenv = [&c](std::string_view name) -> std::optional<std::string> {
      if (name == "COLUMNS") return std::to_string(c.columns);
      return std::nullopt;
    };
    // Bound to the very stream that run writes to, and held in a named variable so that the
    // binding lasts through the call below.
    const ttyutil::BindEnvironment bound(out_, terminal);
    ASSERT_FALSE(run({"status"}, deps(true)));
    // The values line up behind the longest label, process_identity_degraded, and two blanks,
    // whatever the width of the terminal.
    EXPECT_EQ(out_.str(), "socket                     " + c.socket +
                              "\n"
                              "pid                        4242\n"
                              "started_at                 2027-01-15T08:00:00Z\n"
                              "active_sessions            3\n"
                              "audit_degraded             false\n"
                              "process_identity_degraded  false\n");
  }
}

// The optional rows appear only when the daemon reports a degradation. They add two lines to the
// usual six, and the longer label process_identity_degraded_reason moves the value column to the
// right.
TEST_F(RuntimeopsTest, StatusTableShowsDegradationRows) {
  daemon_.status.AuditDegraded = true;
  // Sixty seconds after the start time, hence 08:01:00Z below; the difference tells the two times
  // apart in the output.
  daemon_.status.AuditDegradedAt = base::Time::FromUnix(1'800'000'060);
  daemon_.status.ProcessIdentityDegraded = true;
  daemon_.status.ProcessIdentityDegradedReason = "identity probe unavailable";
  ASSERT_FALSE(run({"daemon", "status"}, deps(true)));
  const std::string text = out_.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
  EXPECT_NE(text.find("audit_degraded_at                 2027-01-15T08:01:00Z\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("process_identity_degraded_reason  identity probe unavailable\n"),
            std::string::npos);
}

TEST_F(RuntimeopsTest, StatusJsonCarriesTheWholeReply) {
  Deps d = deps(true);
  std::string written;
  // Catches the JSON value before it is written, so the test compares the reply itself and does
  // not depend on how the stream output is framed.
  d.WriteJSONResponse = [&](std::ostream&, const base::OrderedJson& v) {
    written = base::Encode(v);
    return base::Error();
  };
  ASSERT_FALSE(run({"status", "--json"}, d));
  // Compared with the encoding of the full status, so a field dropped on the way would be noticed
  // without listing the fields here.
  EXPECT_EQ(written, base::Encode(daemonclient::ToJson(daemon_.status)));
}

// Asking for help, by a bare "daemon" or by --help, succeeds; wrong words return an error with the
// usage of the subcommand concerned. Restart reasons are matched exactly, so "Operator" is refused
// although "operator" is allowed.
TEST_F(RuntimeopsTest, DaemonDispatchAndUsage) {
  Deps d = deps(false);
  EXPECT_FALSE(run({"daemon"}, d));
  EXPECT_EQ(out_.str(),
            "Usage: velk daemon <subcommand>\n\nSubcommands: run, serve, start, stop, restart, "
            "status, http-key\n");
  EXPECT_FALSE(run({"daemon", "--help"}, d));
  d.NewRuntimeManager = managerOfNoPaths();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"daemon", "bogus"}, "unknown daemon subcommand \"bogus\""},
      {{"daemon", "run", "now"}, "usage: velk daemon run [--foreground] [--gui-listener]"},
      {{"daemon", "restart", "--reason", "upgrade"}, "invalid restart reason \"upgrade\""},
      {{"daemon", "restart", "--reason", "Operator"}, "invalid restart reason \"Operator\""},
      {{"daemon", "restart", "x"},
       "usage: velk daemon restart [--reason app-update|operator|update]"},
      {{"daemon", "http-key", "fingerprint", "extra"},
       "usage: velk daemon http-key fingerprint|reinitialize"},
  };
  std::vector<std::string> lifecycle;
  // Records a stop instead of performing one. The list must stay empty, because a restart with a
  // bad reason has to be refused before a running daemon is stopped.
  d.StopDaemon = [&](daemonclient::Manager&) {
    lifecycle.push_back("stop");
    return base::Error();
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.args, d).message(), c.error);
  }
  EXPECT_TRUE(lifecycle.empty());
}

// The manager (the per-user paths) is made before any word but http-key is looked at: an unknown
// word reports the manager's failure, and the HTTP key works without one.
TEST_F(RuntimeopsTest, DaemonMakesTheManagerFirstExceptForHTTPKey) {
  Deps d = deps(false);
  int made = 0;
  // Fails each time and counts the attempts, which separates "the manager was tried" from "the
  // word was examined".
  d.NewRuntimeManager = [&made] {
    ++made;
    return base::Result<daemonclient::ManagerPtr>(
        base::Fail(base::Error::New("no home directory")));
  };
  d.HTTPKeyring = [] { return std::make_shared<store::unsupportedKeyring>(); };
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"daemon", "bogus"}, "no home directory"},
      {{"daemon", "stop"}, "no home directory"},
      {{"daemon", "status"}, "no home directory"},
  };
  for (const auto& [args, error] : cases) EXPECT_EQ(run(args, d).message(), error) << args[1];
  EXPECT_EQ(made, 3);
  base::Error key = run({"daemon", "http-key", "fingerprint"}, d);
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
  // keyring's own wording open.
  EXPECT_EQ(key.message().rfind("read HTTP HMAC key: ", 0), 0u) << key.message();
  // Still the three attempts of the loop above: the HTTP key command did not ask for a manager.
  EXPECT_EQ(made, 3);
}

TEST_F(RuntimeopsTest, RunFlagsAreAcceptedAndIgnored) {
  Deps d = deps(false);
  d.NewRuntimeManager = managerOfNoPaths();
  int runs = 0;
  // Counts the runs in place of starting a daemon, which lets the refusals below show that the
  // count stays at two.
  d.RunDaemon = [&](daemonclient::Manager&, const base::Context&) {
    ++runs;
    return base::Error();
  };
  EXPECT_FALSE(run({"daemon", "run", "--foreground", "--gui-listener"}, d));
  EXPECT_FALSE(run({"daemon", "serve"}, d));
  EXPECT_EQ(runs, 2);
  // The starter gives the detached daemon no further words: one is misuse, and nothing runs.
  EXPECT_EQ(run({"daemon", "serve", "extra"}, d).message(), "usage: velk daemon serve");
  EXPECT_EQ(run({"daemon", "run", "extra"}, d).message(),
            "usage: velk daemon run [--foreground] [--gui-listener]");
  EXPECT_EQ(runs, 2);
}

// Several stop failures mean that there was no daemon to stop, and these become one internal
// error. Other failures must reach the user unchanged, since a daemon may still be running.
TEST_F(RuntimeopsTest, StopMapsADeadDaemon) {
  Deps d = deps(false);
  d.NewRuntimeManager = managerOfNoPaths();
  // The prefix marks errors built through this hook, so the expected texts show which failures
  // were mapped and which were passed on.
  d.NewInternalError = [](std::string message) { return base::Error::New("internal: " + message); };
  struct Case {
    std::string stopError, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"signal daemon: os: process already finished", "internal: daemon was not running"},
      {"refusing to signal daemon pid 7: pidfile does not match live VELK daemon socket",
       "internal: daemon was not running"},
      // A pid file that cannot be read for another reason than its absence is reported.
      {"read pid file: open /x: permission denied", "read pid file: open /x: permission denied"},
  };
  for (const Case& c : cases) {
    d.StopDaemon = [&](daemonclient::Manager&) {
      // An empty text stands for a successful stop, whose error message is empty as well.
      return c.stopError.empty() ? base::Error() : base::Error::New(c.stopError);
    };
    EXPECT_EQ(run({"daemon", "stop"}, d).message(), c.want);
    EXPECT_EQ(out_.str(), "");
  }
  // No pid file at all: no daemon runs.
  d.StopDaemon = [](daemonclient::Manager&) {
    // The ENOENT error is handed over as an error and also formatted into the text. This is the
    // counterpart of the permission case above, where a pid file exists but cannot be read.
    return base::Errorf(base::PathError("open", "/x", ENOENT), "read pid file: {}",
                        base::PathError("open", "/x", ENOENT));
  };
  EXPECT_EQ(run({"daemon", "stop"}, d).message(), "internal: daemon was not running");
}

// For a restart, "nothing to stop" is no obstacle and the start follows. A stop that failed for
// another reason must prevent the start, or a second daemon could be launched beside the first.
TEST_F(RuntimeopsTest, RestartStartsWhenNoDaemonRuns) {
  Deps d = deps(true);
  d.NewRuntimeManager = managerOfNoPaths();
  struct Case {
    base::Error stopError;
    bool starts;
  };
  const std::vector<Case> cases = {
      {base::Errorf(base::PathError("open", "/x", ENOENT), "read pid file: open /x"), true},
      {base::Error::New("refusing to signal daemon pid 7: pidfile does not match live VELK "
                        "daemon socket"),
       true},
      {base::Error::New("signal daemon: operation not permitted"), false},
  };
  for (const Case& c : cases) {
    // The client of each restart records into the same list, so it is emptied per case and only
    // the "start" entries are counted.
    daemon_.calls.clear();
    d.StopDaemon = [&](daemonclient::Manager&) { return c.stopError; };
    d.StartDaemon = [&](daemonclient::Manager&, const base::Context&) {
      daemon_.calls.push_back("start");
      return base::Error();
    };
    base::Error err = run({"daemon", "restart"}, d);
    EXPECT_EQ(!err, c.starts) << c.stopError.message();
    EXPECT_EQ(std::count(daemon_.calls.begin(), daemon_.calls.end(), "start"), c.starts ? 1 : 0);
  }
}

// Pins the whole order. The vault is locked while the old daemon can still answer, the client is
// closed, and only then is the daemon stopped and a new one started. The recorded cause is
// daemon-restart although the reason given is app-update.
TEST_F(RuntimeopsTest, RestartLocksStopsAndStarts) {
  Deps d = deps(true);
  d.NewRuntimeManager = managerOfNoPaths();
  d.StopDaemon = [&](daemonclient::Manager&) {
    daemon_.calls.push_back("stop");
    // The process has ended by the time it is signalled; the restart must treat this as stopped
    // and go on.
    return base::Error::New("signal daemon: os: process already finished");
  };
  d.StartDaemon = [&](daemonclient::Manager&, const base::Context&) {
    daemon_.calls.push_back("start");
    return base::Error();
  };
  EXPECT_FALSE(run({"daemon", "restart", "--reason", "app-update"}, d));
  EXPECT_EQ(daemon_.calls,
            (std::vector<std::string>{"lock daemon-restart", "close", "stop", "start"}));
}

// With a keyring that is not supported, reading the key reaches the keyring and returns its
// failure. Reinitialize is turned away earlier, at the terminal check, so its error does not
// mention the keyring.
TEST_F(RuntimeopsTest, HTTPKeyOnLinux) {
  Deps d = deps(false);
  d.HTTPKeyring = [] { return std::make_shared<store::unsupportedKeyring>(); };
  base::Error err = run({"daemon", "http-key", "fingerprint"}, d);
  EXPECT_EQ(err.message().rfind("read HTTP HMAC key: ", 0), 0u) << err.message();

  // Whether standard input is a terminal is asked of the environment bound to it.
  base::Environment notTTY = base::Environment::System();
  notTTY.processes.IsTerminal = [](int) { return false; };
  const ttyutil::BindEnvironment notBound(std::cin, notTTY);
  EXPECT_EQ(run({"daemon", "http-key", "reinitialize"}, d).message(),
            "HMAC pairing reinitialize requires local interactive operator approval");
}

// The phrase must match in case, but surrounding blanks are trimmed. "Reinitialize HMAC pairing"
// and an empty input both count as cancelled. The accepted phrase goes on to the keyring, whose
// write then fails, so the "write HTTP HMAC key" prefix is the proof that approval was given.
TEST_F(RuntimeopsTest, HTTPKeyApprovalPhrase) {
  Deps d = deps(false);
  d.HTTPKeyring = [] { return std::make_shared<store::unsupportedKeyring>(); };
  base::Environment tty = base::Environment::System();
  // Only descriptor 0, standard input, is reported as a terminal, which is what the approval
  // needs; the phrase itself is read from ApprovalInput.
  tty.processes.IsTerminal = [](int fd) { return fd == 0; };
  const ttyutil::BindEnvironment bound(std::cin, tty);
  std::ostringstream prompt;
  d.ApprovalOutput = &prompt;
  struct Case {
    std::string typed, errorPrefix;
  };
  const std::vector<Case> cases = {
      {"Reinitialize HMAC pairing\n", "HMAC pairing reinitialize approval was cancelled"},
      {"", "HMAC pairing reinitialize approval was cancelled"},
      {"  reinitialize hmac pairing \n", "write HTTP HMAC key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    std::istringstream typed(c.typed);
    // The Deps holds a bare pointer to a stream that lives for one iteration, so it has to be set
    // anew before each run.
    d.ApprovalInput = &typed;
    base::Error err = run({"daemon", "http-key", "reinitialize"}, d);
    EXPECT_EQ(err.message().rfind(c.errorPrefix, 0), 0u) << err.message();
  }
  // The prompt goes to its own stream, which collects the text of all cases and is not emptied by
  // run.
  EXPECT_NE(prompt.str().find("Type \"reinitialize hmac pairing\" to approve: "),
            std::string::npos);
}

// The fixture sets no OpenVault, so the command fails at that point. The warning has to be written
// to the error stream before, so that it is seen even when the vault cannot be opened.
TEST_F(RuntimeopsTest, TuiWarnsBeforeItNeedsTheVault) {
  EXPECT_EQ(run({"tui"}, deps(false)).message(), "runtimeops: OpenVault not configured");
  EXPECT_EQ(err_.str(),
            "warning: `velk tui` is deprecated and prints a one-shot snapshot, not an interactive "
            "UI; use `velk project status` for the structured project view.\n");
}

}  // namespace
}  // namespace velk::app::runtimeops
