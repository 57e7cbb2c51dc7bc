// The session family through its `Deps` record: dispatch and help, the checks a subcommand makes
// before it contacts the daemon, the session table, and the operator's confirmation on a terminal.
#include "app/sessionops/session_command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "app/session_consumers.hpp"
#include "base/environment.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace velk::app::sessionops {
namespace {

// The real machine, for setting up and checking the files around the code under test.
const base::Environment& realMachine() {
  static const base::Environment env = base::Environment::System();
  return env;
}

class SessionCommandTest : public ::testing::Test {
 protected:
  SessionCommandTest() {
    deps_.NewStarter = [this]() -> base::Result<StarterPtr> {
      ++starterCalls_;
      return base::Fail(base::NewError("no daemon in this test"));
    };
    deps_.ParsePlaintextAction = [](std::string_view w) -> base::Result<store::PlaintextAction> {
      if (w == "reveal" || w == "copy") return std::string(w);
      return base::Fail(base::NewError("unsupported plaintext action"));
    };
    deps_.ParseMutationAction = [](std::string_view w) -> base::Result<std::string> {
      return std::string(w);
    };
    deps_.ParseGrantScope = [](std::string_view w) { return std::string(base::TrimSpace(w)); };
    deps_.OpenVault = [](const base::Context&) -> base::Result<store::Handle> {
      return base::Fail(base::NewError("VELK_MASTER_PASSWORD is not set"));
    };
  }

  base::Error Run(const std::vector<std::string>& args) {
    out_.str("");
    std::ostringstream err;
    return SessionCommand(base::Context::Background(), args, nullptr, out_, deps_, err, machine_);
  }

  Deps deps_;
  const base::Environment machine_ = base::Environment::System();
  int starterCalls_ = 0;
  std::ostringstream out_;
};

TEST_F(SessionCommandTest, HelpAndUnknownWords) {
  EXPECT_FALSE(Run({}));
  EXPECT_EQ(out_.str(),
            "Usage: velk session <subcommand>\n\nSubcommands: open, grant-plaintext, "
            "grant-mutation, revoke, list, resolve\n");
  EXPECT_FALSE(Run({" --HELP "}));
  std::vector<std::string> topic;
  deps_.PrintHelpTopic = [&](std::ostream&, const std::vector<std::string>& words) {
    topic = words;
    return base::Error();
  };
  EXPECT_FALSE(Run({"help"}));
  EXPECT_EQ(topic, std::vector<std::string>{"session"});
  EXPECT_EQ(Run({"-help"}).message(), "unknown session subcommand \"-help\"");
  EXPECT_EQ(Run({"Open"}).message(), "unknown session subcommand \"Open\"");
}

TEST_F(SessionCommandTest, RefusalsComeBeforeTheDaemonIsContacted) {
  const std::string plaintextUsage =
      "usage: velk session grant-plaintext --token <token> --item <name> --action reveal|copy "
      "[--scope once] [--grant-window 60s]";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"grant-plaintext", "--item", "K", "--action", "reveal"}, plaintextUsage},
      {{"grant-plaintext", "--token", "t", "--item", " ", "--action", "reveal"}, plaintextUsage},
      {{"grant-plaintext", "--token", "t", "--item", "K", "--action", "show"},
       "unsupported plaintext action"},
      {{"grant-plaintext", "--token", "t", "--item", "K", "--action", "reveal", "--scope",
        "window"},
       "plaintext grants only support --scope \"once\""},
      {{"grant-mutation", "--token", "t", "--item", "K", "--action", "hide", "--scope", "session"},
       "secret mutation grants only support --scope \"once\""},
      {{"grant-mutation", "--token", "t", "--item", "K", "--action", "hide"},
       "VELK_MASTER_PASSWORD is not set"},
      {{"revoke", "--all", "--token", "x"}, "choose either --all or --token"},
      {{"revoke"}, "usage: velk session revoke (--token <token> | --all)"},
      {{"resolve"}, "usage: velk session resolve --token <token>"},
      {{"list", "extra"}, "usage: velk session list [--mine] [--json]"},
  };
  deps_.RefuseProtectedCaller = [](const base::Context&, store::Handle&, std::string_view) {
    return base::Error();
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args).message(), c.err) << c.args[0];
  }
  EXPECT_EQ(starterCalls_, 0);

  // Without the protection check wired the grant fails closed.
  deps_.RefuseProtectedCaller = nullptr;
  deps_.OpenVault = [](const base::Context&) -> base::Result<store::Handle> {
    return base::Fail(base::NewError("unreachable"));
  };
  EXPECT_EQ(Run({"grant-plaintext", "--token", "t", "--item", "K", "--action", "copy"}).message(),
            "sessionops: RefuseProtectedCaller not wired");
  deps_.NewStarter = nullptr;
  EXPECT_EQ(Run({"list"}).message(), "sessionops: NewStarter not wired");
}

TEST(SessionList, TableBadgesAndVerboseColumn) {
  brokerstate::SessionView live;
  live.ID = "abc";
  live.LocalUser = "dev";
  live.HostLabel = "human-cli";
  live.ProjectRoot = "/p";
  live.ExpiresAt = realMachine().clock.Now().Add(std::chrono::minutes(5));
  brokerstate::SessionView dead = live;
  dead.ID = "old";
  dead.LocalUser.clear();
  dead.AgentSafe = true;
  dead.ConsumerName = "claude";
  dead.ExpiresAt = base::Time{};

  std::ostringstream out;
  ASSERT_FALSE(renderSessionListWithColor(out, {}, {}));
  EXPECT_EQ(out.str(), "No active sessions.\n");

  out.str("");
  ASSERT_FALSE(renderSessionListWithColor(out, {live, dead}, ColorOptions{.Verbose = true}));
  const std::string table = out.str();
  EXPECT_EQ(table.rfind("STATE      ID   USER  HOST       PROJECT  CONSUMER  AGENT_SAFE  ", 0), 0u)
      << table;
  EXPECT_NE(table.find("\n[active]   abc  dev   human-cli  /p       -         false       "),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("\n[expired]  old  -     human-cli  /p       claude    true        "),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("0001-01-01T00:00:00Z\n"), std::string::npos) << table;

  // Colour only for an interactive writer without the switch off.
  EXPECT_EQ(sessionStateBadge(realMachine().clock.Now(),
                              ColorOptions{.Interactive = true, .Disable = true}, dead),
            "[expired]");
  EXPECT_NE(sessionStateBadge(realMachine().clock.Now(), ColorOptions{.Interactive = true}, live),
            "[active]");
}

// The confirmation on a pseudo-terminal: the question is written there and the answer read from
// there; a path that is not a terminal never answers.
class ConfirmOnTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&primary_, &secondary_, nullptr, nullptr, nullptr), 0);
    deps_.TerminalPath = ::ttyname(secondary_);
    session_.HostLabel = "agent:claude";
    session_.ProjectRoot = " ";
  }
  void TearDown() override {
    ::close(primary_);
    ::close(secondary_);
  }

  // Types `answer` and gives the confirmation's result and what the terminal showed.
  std::pair<base::Error, std::string> answer(const std::string& answer) {
    EXPECT_EQ(::write(primary_, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    base::Error err = confirmPlaintextGrantWithDeps("API_KEY", "secret-delete", deps_, session_);
    std::string shown;
    char buf[512];
    for (;;) {
      pollfd p{primary_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) break;
      ssize_t n = ::read(primary_, buf, sizeof buf);
      if (n <= 0) break;
      shown.append(buf, static_cast<size_t>(n));
    }
    return {err, shown};
  }

  int primary_ = -1, secondary_ = -1;
  ConfirmPlaintextGrantDeps deps_;
  brokerstate::SessionView session_;
};

TEST_F(ConfirmOnTerminal, OnlyTheExactPhraseTypedThereApproves) {
  auto [ok, shown] = answer("  grant secret-delete API_KEY \n");
  EXPECT_FALSE(ok) << ok.message();
  EXPECT_NE(shown.find("Approve one-time secret-delete of API_KEY for agent:claude\r\nProject: (no "
                       "project root)\r\nType \"grant secret-delete API_KEY\" to approve: "),
            std::string::npos)
      << shown;
  for (const char* typed : {"grant SECRET-DELETE API_KEY\n", "grant secret-delete OTHER\n", "\n"}) {
    EXPECT_EQ(answer(typed).first.message(), "plaintext grant approval was cancelled") << typed;
  }
  deps_.TerminalPath = "/dev/null";
  EXPECT_EQ(confirmPlaintextGrantWithDeps("API_KEY", "reveal", deps_, session_).message(),
            "plaintext grants require local interactive operator approval");
}

}  // namespace
}  // namespace velk::app::sessionops
