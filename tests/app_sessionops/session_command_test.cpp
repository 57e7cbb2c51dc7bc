// The session family through its `Deps` record: dispatch and help, the checks a subcommand makes
// before it contacts the daemon, the session table, the operator's confirmation on a terminal,
// and the grants it lets into the vault (against a running daemon).
#include "app/sessionops/session_command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "app/sessionops/render.hpp"
#include "app/wiring.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "daemonclient/client.hpp"
#include "store/store.hpp"
#include "support/broker_server_fixture.hpp"
#include "support/real_machine.hpp"
#include "support/terminal_drain.hpp"

namespace velk::app::sessionops {
namespace {

// What a terminal showed.
std::string shownOn(int primary, int secondary) {
  return testsupport::DrainTerminal(primary, secondary);
}

using testsupport::RealMachine;

// Gives each test a `Deps` record whose daemon starter and vault opener fail with known messages.
// The error a command returns therefore tells how far it got, and a test replaces single hooks to
// move that point.
class SessionCommandTest : public ::testing::Test {
 protected:
  SessionCommandTest() {
    // Counts before it fails, so a test can show that a refused command never asked for a starter
    // at all, rather than that asking had no effect.
    deps_.NewStarter = [this]() -> base::Result<StarterPtr> {
      ++starterCalls_;
      return base::Fail(base::NewError("no daemon in this test"));
    };
    deps_.ParsePlaintextAction = [](std::string_view w) -> base::Result<store::PlaintextAction> {
      if (w == "reveal" || w == "copy") return std::string(w);
      return base::Fail(base::NewError("unsupported plaintext action"));
    };
    // Takes any word, unlike the plaintext parser above, so "hide" passes here and the mutation
    // cases get on to the scope check and the vault.
    deps_.ParseMutationAction = [](std::string_view w) -> base::Result<std::string> {
      return std::string(w);
    };
    deps_.ParseGrantScope = [](std::string_view w) { return std::string(base::TrimSpace(w)); };
    // Seeing this message from a command means that its argument checks have all passed and it
    // went on to open the vault.
    deps_.OpenVault = [](const base::Context&) -> base::Result<store::Handle> {
      return base::Fail(base::NewError("VELK_MASTER_PASSWORD is not set"));
    };
  }

  base::Error Run(const std::vector<std::string>& args) {
    // Empties the text left by an earlier run, since tests call this repeatedly and compare the
    // output exactly.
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
  // The help flag is matched without regard to case or outer blanks. That leniency does not extend
  // further: "-help" with one dash and "Open" with a capital are unknown words below.
  EXPECT_FALSE(Run({" --HELP "}));
  std::vector<std::string> topic;
  // The word "help" is handed to this hook with the family's name as topic, while the empty
  // command line above printed the usage text without it.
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
  // The cases follow the order of the checks. A blank item " " counts as missing and gives the
  // usage text; the mutation grant with scope "session" stops at the scope, while the same words
  // without a scope reach the vault and return its password error. Leaving the scope out is
  // therefore accepted.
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
      // Every input is a flag: a word left over is misuse, before the daemon is asked.
      {{"open", "extra"},
       "usage: velk session open [--host-label <value>] [--json] [--project-root <value>]"},
      {{"open", "--project-root", ".", "help"},
       "usage: velk session open [--host-label <value>] [--json] [--project-root <value>]"},
      {{"resolve", "--token", "t", "extra"},
       "usage: velk session resolve [--json] [--token <value>]"},
      {{"revoke", "--all", "extra"},
       "usage: velk session revoke [--all] [--json] [--token <value>]"},
      {{"grant-plaintext", "--token", "t", "--item", "K", "--action", "reveal", "extra"},
       plaintextUsage},
  };
  // Wired for the whole table, so that the error for a missing protection check, tested after it,
  // cannot stand in for the messages expected here.
  deps_.RefuseProtectedCaller = [](const base::Context&, store::Handle&, std::string_view) {
    return base::Error();
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args).message(), c.err) << c.args[0];
  }
  // Checked once after the loop, so it covers each case in the table, including the one that got
  // as far as the vault.
  EXPECT_EQ(starterCalls_, 0);

  // Without the protection check wired the grant fails closed.
  deps_.RefuseProtectedCaller = nullptr;
  // If the vault were opened before the missing hook is noticed, the command would return
  // "unreachable" instead of the wiring error, so this also fixes the order of the two steps.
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
  live.ExpiresAt = RealMachine().clock.Now().Add(std::chrono::minutes(5));
  // Copied from the live session, so the two rows differ only in the fields set below and a
  // cleared user can be told from a given one.
  brokerstate::SessionView dead = live;
  dead.ID = "old";
  dead.LocalUser.clear();
  dead.AgentSafe = true;
  dead.ConsumerName = "claude";
  // The zero time lies before any current time, so it makes the badge "[expired]", and the verbose
  // column prints it as the year 0001.
  dead.ExpiresAt = base::Time{};

  std::ostringstream out;
  ASSERT_FALSE(renderSessionListWithColor(out, {}, {}, RealMachine().clock.Now()));
  EXPECT_EQ(out.str(), "No active sessions.\n");

  out.str("");
  ASSERT_FALSE(renderSessionListWithColor(out, {live, dead}, ColorOptions{.Verbose = true},
                                          RealMachine().clock.Now()));
  const std::string table = out.str();
  // Finding the text at position 0 with `rfind` is a test for a prefix. The blanks are part of the
  // check: each column is as wide as its longest cell plus two, so "[expired]" with 9 characters
  // puts ID at offset 11.
  EXPECT_EQ(table.rfind("STATE      ID   USER  HOST       PROJECT  CONSUMER  AGENT_SAFE  ", 0), 0u)
      << table;
  // The live session has no consumer and the other one no user; both gaps are shown as "-", which
  // keeps the columns of a row countable.
  EXPECT_NE(table.find("\n[active]   abc  dev   human-cli  /p       -         false       "),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("\n[expired]  old  -     human-cli  /p       claude    true        "),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("0001-01-01T00:00:00Z\n"), std::string::npos) << table;

  // Colour only for an interactive writer without the switch off.
  EXPECT_EQ(sessionStateBadge(RealMachine().clock.Now(),
                              ColorOptions{.Interactive = true, .Disable = true}, dead),
            "[expired]");
  // Asks only that the badge differs from the plain word, so the colour codes themselves can
  // change without touching this test.
  EXPECT_NE(sessionStateBadge(RealMachine().clock.Now(), ColorOptions{.Interactive = true}, live),
            "[active]");
}

// Every text a client chose (host label, project root, consumer, user) reaches the terminal
// escaped when it holds controls: none can set the title, recolour the screen or start a row of
// its own, in the table or in the open and resolve results.
TEST(SessionList, ClientTextWithControlsIsShownEscaped) {
  brokerstate::SessionView s;
  s.ID = "abc";
  s.LocalUser = "dev\x1b[2J";
  // Three attempts in one label: a title sequence ended by the bell, a colour change, and a line
  // break followed by what looks like a row of an active session.
  s.HostLabel = "\x1b]0;title\x07\x1b[31mred\n[active]  forged";
  s.ProjectRoot = "/p\r/q";
  s.ConsumerName = "agent\x1b[0m";
  s.ExpiresAt = RealMachine().clock.Now().Add(std::chrono::minutes(5));

  std::ostringstream table, opened, resolved;
  ASSERT_FALSE(renderSessionListWithColor(table, {s}, ColorOptions{.Verbose = true},
                                          RealMachine().clock.Now()));
  ASSERT_FALSE(renderSessionOpenResult(opened, s.ID, s.HostLabel, s.ProjectRoot, "soon"));
  daemonclient::ResolveSessionResponse response;
  response.Session = s;
  ASSERT_FALSE(renderSessionResolveResult(resolved, response));
  // All three renderers must pass the same checks. The tables legitimately contain line breaks, so
  // the search is for a real break directly before the forged row and not for any break.
  for (const std::string& shown : {table.str(), opened.str(), resolved.str()}) {
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\x07'), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\r'), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\n[active]  forged"), std::string::npos) << shown;
    // In a raw string the backslashes are literal: the label must appear in quotes with each
    // control spelled out, the bell as \a and the break as \n, so nothing the client sent is
    // silently dropped.
    EXPECT_NE(shown.find(R"("\x1b]0;title\a\x1b[31mred\n[active]  forged")"), std::string::npos)
        << shown;
  }
  EXPECT_NE(table.str().find(R"("dev\x1b[2J")"), std::string::npos) << table.str();
  EXPECT_NE(table.str().find(R"("agent\x1b[0m")"), std::string::npos) << table.str();
  EXPECT_NE(resolved.str().find(R"("/p\r/q")"), std::string::npos) << resolved.str();
}

// The confirmation on a pseudo-terminal: the question is written there and the answer read from
// there; a path that is not a terminal never answers.
class ConfirmOnTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&primary_, &secondary_, nullptr, nullptr, nullptr), 0);
    // Kept as a string of its own because `ttyname` returns a static buffer that a later call may
    // overwrite.
    terminal_ = ::ttyname(secondary_);
    session_.HostLabel = "agent:claude";
    // A root made of blanks counts as none: the prompt has to say "(no project root)" rather than
    // show an empty place.
    session_.ProjectRoot = " ";
  }
  void TearDown() override {
    ::close(primary_);
    ::close(secondary_);
  }

  // Types `answer` and gives the confirmation's result and what the terminal showed.
  std::pair<base::Error, std::string> answer(const std::string& answer) {
    // The answer is written before the question is asked. The terminal queues the line until the
    // confirmation reads it, so one thread can play both the operator and the command.
    EXPECT_EQ(::write(primary_, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    base::Error err = confirmPlaintextGrant(session_, "API_KEY", "secret-delete", terminal_);
    return {err, shownOn(primary_, secondary_)};
  }

  int primary_ = -1, secondary_ = -1;
  std::string terminal_;
  brokerstate::SessionView session_;
};

TEST_F(ConfirmOnTerminal, OnlyTheExactPhraseTypedThereApproves) {
  // Blanks around the phrase are ignored, but the words between must match exactly. The prompt is
  // expected with "\r\n" because the terminal turns each line break written to it into that pair.
  auto [ok, shown] = answer("  grant secret-delete API_KEY \n");
  EXPECT_FALSE(ok) << ok.message();
  EXPECT_NE(shown.find("Approve one-time secret-delete of API_KEY for agent:claude\r\nProject: (no "
                       "project root)\r\nType \"grant secret-delete API_KEY\" to approve: "),
            std::string::npos)
      << shown;
  // The wrong answers are a phrase in other letter case, the right action for another item, and a
  // bare Enter, which must not count as consent.
  for (const char* typed : {"grant SECRET-DELETE API_KEY\n", "grant secret-delete OTHER\n", "\n"}) {
    EXPECT_EQ(answer(typed).first.message(), "plaintext grant approval was cancelled") << typed;
  }
  // This path can be opened and read, so success in opening is not enough: it has to be refused
  // for not being a terminal, with a message other than the one for a cancelled answer.
  EXPECT_EQ(confirmPlaintextGrant(session_, "API_KEY", "reveal", "/dev/null").message(),
            "plaintext grants require local interactive operator approval");
}

// --- the grant from the command line ---------------------------------------------------------

constexpr char kGrantPassword[] = "correct horse battery staple";

// Dials the fixture's daemon; never starts one.
class fixtureStarter final : public Starter {
 public:
  explicit fixtureStarter(std::string socket) : socket_(std::move(socket)) {}
  base::Result<std::shared_ptr<daemonclient::Client>> Connect(const base::Context& ctx) override {
    return daemonclient::Client::Dial(ctx, socket_);
  }
  // Reports success without doing anything, since the fixture has its daemon serving before any
  // command runs.
  base::Error EnsureDaemon(const base::Context&) override { return {}; }

 private:
  std::string socket_;
};

// A vault with API_KEY in a bound project, a daemon with an agent-safe session for that project
// (holding the project lease a mutation grant needs) and a pseudo-terminal for the operator.
class GrantOnTerminal : public testsupport::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    startServing();
    // The path has to be set before the store is built from `paths_` on the next line; the store
    // is held in an optional so that it can be built this late.
    paths_.StatePath = (dir_ / "vault.json.enc").string();
    store_.emplace(store::Store::NewForPaths(paths_, hooks_.env));
    ASSERT_FALSE(store_->Init(base::Background(), kGrantPassword));
    // Links in the temporary directory's path are resolved first, so session, binding and prompt
    // all speak of the same spelling. Only the existing directory goes through `canonical`; the
    // project below it is made afterwards.
    project_ = std::filesystem::canonical(dir_).string() + "/project";
    ASSERT_FALSE(base::MkdirAll(project_));

    auto client = daemonclient::Client::Dial(base::Background(), paths_.SocketPath);
    ASSERT_TRUE(client) << client.error().message();
    daemonclient::OpenSessionRequest request;
    request.HostLabel = "agent:claude";
    request.ProjectRoot = project_;
    request.TTLSeconds = 600;
    request.AgentSafe = true;
    auto opened = (*client)->OpenSession(base::Background(), request);
    ASSERT_TRUE(opened) << opened.error().message();
    // The token is what ties the pieces together: the session it names, the lease granted to it
    // below and the `--token` argument of each command. It stays usable after this client is
    // closed.
    token_ = opened->SessionToken.str();
    (void)(*client)->Close();

    auto h = vault();
    ASSERT_TRUE(h->UpsertItem("API_KEY", "kv", "sk-grant-0123456789", {}).has_value());
    auto binding = h->UpsertBinding(base::Background(), project_, {}, "auto", false);
    ASSERT_TRUE(binding) << binding.error().message();
    // Made for the binding just created and for the session's token, so that the mutation cases
    // can reach the operator's question.
    ASSERT_TRUE(h->GrantProjectLease(binding->ID, token_, "session", base::Duration(0)));

    ASSERT_EQ(::openpty(&primary_, &secondary_, nullptr, nullptr, nullptr), 0);
    // Starts from the default hooks and replaces the ones that would leave the fixture: the vault,
    // the daemon, the check of the calling process and the terminal.
    deps_ = defaultSessionDeps(hooks_.env);
    deps_.OpenVault = [this](const base::Context&) { return vault(); };
    deps_.NewStarter = [this]() -> base::Result<StarterPtr> {
      return StarterPtr(std::make_shared<fixtureStarter>(paths_.SocketPath));
    };
    deps_.RefuseProtectedCaller = [](const base::Context&, store::Handle&, std::string_view) {
      return base::Error();
    };
    deps_.TerminalPath = ::ttyname(secondary_);
  }
  void TearDown() override {
    // `TearDown` also runs when an assertion ended `SetUp` early, possibly before the terminal was
    // opened; the -1 start values keep it from closing descriptors that were never opened.
    if (primary_ >= 0) ::close(primary_);
    if (secondary_ >= 0) ::close(secondary_);
    ServerFixture::TearDown();
  }

  // Opens the vault anew on each call, so what a test reads is what a command has written to the
  // store and not the state of an older handle.
  base::Result<store::Handle> vault() {
    return store_->OpenWithPassword(base::Background(), kGrantPassword);
  }

  // Types `answer` on the terminal, runs the subcommand and gives its error; `shown_` keeps what
  // the terminal showed.
  base::Error grant(const std::string& subcommand, const std::string& action,
                    const std::string& answer) {
    EXPECT_EQ(::write(primary_, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    out_.str("");
    std::ostringstream err;
    base::Error result =
        SessionCommand(base::Background(),
                       {subcommand, "--token", token_, "--item", "API_KEY", "--action", action},
                       nullptr, out_, deps_, err, hooks_.env);
    // Read after the command has returned, when the whole prompt has been written, and also when
    // the grant was refused.
    shown_ = shownOn(primary_, secondary_);
    return result;
  }

  std::optional<store::Store> store_;
  std::string project_;
  std::string token_;
  int primary_ = -1, secondary_ = -1;
  Deps deps_;
  std::ostringstream out_;
  std::string shown_;
};

TEST_F(GrantOnTerminal, OnlyTheTypedPhraseWritesExactlyOneGrant) {
  struct Case {
    // The mutation cases show why the phrase matters: the command line says "delete" but the
    // question says "secret-delete", so "grant delete API_KEY" is refused and "grant secret-delete
    // API_KEY" approves. The refusal text speaks of a plaintext grant for both subcommands.
    const char* subcommand;
    const char* action;
    const char* typed;
    const char* err;  // empty: approved
    const char* lead;
  } cases[] = {
      {"grant-plaintext", "reveal", "no\n", "plaintext grant approval was cancelled", ""},
      {"grant-mutation", "delete", "grant delete API_KEY\n",
       "plaintext grant approval was cancelled", ""},
      {"grant-plaintext", "reveal", "grant reveal API_KEY\n", "",
       "Granted one protected plaintext access path."},
      {"grant-mutation", "delete", "grant secret-delete API_KEY\n", "",
       "Granted one protected mutation path."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.subcommand) + " answered " + c.typed);
    const bool plaintext = std::string(c.subcommand) == "grant-plaintext";
    // Counts only the kind of grant the case is about, through a fresh handle, so the figures
    // before and after the command are both read from the store.
    auto count = [&] {
      auto h = vault();
      EXPECT_TRUE(h);
      return plaintext ? h->ListPlaintextGrants().size() : h->ListMutationGrants().size();
    };
    const std::size_t before = count();
    base::Error err = grant(c.subcommand, c.action, c.typed);
    const std::string actionWord = plaintext ? c.action : std::string("secret-") + c.action;
    EXPECT_NE(shown_.find("Approve one-time " + actionWord + " of API_KEY for agent:claude\r\n" +
                          "Project: " + project_ + "\r\nType \"grant " + actionWord +
                          " API_KEY\" to approve: "),
              std::string::npos)
        << shown_;
    if (*c.err != '\0') {
      EXPECT_EQ(err.message(), c.err);
      EXPECT_EQ(out_.str(), "");
      // A refused answer must leave the number of grants as it was, besides giving the error and
      // no output.
      EXPECT_EQ(count(), before);
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_NE(out_.str().find(c.lead), std::string::npos) << out_.str();
    // Has to stop the test on failure: the code below takes the last grant of the list, which is
    // undefined for an empty one.
    ASSERT_EQ(count(), before + 1);
    auto h = vault();
    ASSERT_TRUE(h);
    // Generic because the plaintext and mutation lists hold different types with the same fields.
    // The stored action is the word from the command line, "delete", not the "secret-delete" of
    // the prompt.
    auto expectOperatorGrant = [&](const auto& g) {
      EXPECT_EQ(g.SessionToken.str(), token_);
      EXPECT_EQ(g.ItemName, "API_KEY");
      EXPECT_EQ(g.Action, c.action);
      EXPECT_EQ(g.GrantedBy, "user");
      EXPECT_EQ(g.Scope, "once");
    };
    if (plaintext) {
      expectOperatorGrant(h->ListPlaintextGrants().back());
    } else {
      expectOperatorGrant(h->ListMutationGrants().back());
    }
  }
}

}  // namespace
}  // namespace velk::app::sessionops
