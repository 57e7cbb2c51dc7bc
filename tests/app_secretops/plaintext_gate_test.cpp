/*
 * Checks the gate that decides whether a secret may be shown in plain text, and the clipboard copy
 * that can follow it. The policy is worked out from the daemon's sessions, the environment
 * variables and the agents connected to the repository; enforcement then allows the use, spends a
 * matching grant or refuses with a message and an audit record. PlaintextGateTest uses a real
 * vault for grants and agents but replaces the session lookups, the project context and the audit
 * trail. Since grants are used up and the variables stay set within a test, the order of the steps
 * in a test matters. The clipboard tests run real programs from a temporary PATH.
 */
#include "app/secretops/plaintext_gate.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <sstream>

#include "../store/vault_fixture.hpp"
#include "base/environment.hpp"
#include "base/proc.hpp"
#include "support/real_machine.hpp"

namespace velk::app::secretops {
namespace {

using testsupport::RealMachine;

using testsupport::EnvGuard;

// Expected when the policy protects but has no session token: a grant belongs to a token, so there
// is nothing the operator could grant yet.
const char* const kLaunchMessage =
    "plaintext secret access is blocked in agent-safe mode; launch the agent through 'velk agent "
    "launch' or 'velk agent shell' so VELK can attach a broker-held approval grant";

// Expected when a session token is known. The item and action are those of the refused request, so
// the operator can copy the command as it stands.
std::string grantMessage(std::string_view item, std::string_view action) {
  return fmt::format(
      "plaintext secret access is blocked in agent-safe mode; ask the local operator to grant "
      "one-time access with velk session grant-plaintext --item {} --action {} for the current "
      "protected session",
      item, action);
}

class PlaintextGateTest : public store::testing::VaultTest {
 protected:
  void SetUp() override {
    handle_.emplace(InitAndOpen());
    // Unset before each test, because a test run started from inside an agent session would
    // inherit these variables and find itself protected.
    for (const char* name : {"VELK_AGENT_SAFE_MODE", "VELK_SESSION_TOKEN", "VELK_AGENT_CONSUMER",
                             "VELK_AGENT_PROJECT_ROOT"}) {
      env_.Set(name, std::nullopt);
    }
    deps_.SecretProjectContext = [this](const base::Context&, std::string_view) {
      // The root is fixed and need not exist on disk. inRepo_ is read at call time, so a test can
      // step into the repository halfway through.
      return base::Result<ProjectContext>(ProjectContext{"/work/repo", inRepo_});
    };
    deps_.ActorLabel = [] { return std::string("tester"); };
    deps_.AppendAuditCLI = [this](std::string_view type, const base::Json& details) {
      audits_.emplace_back(std::string(type), details);
    };
  }

  // A session the daemon knows for this process.
  void agentSafeSession(std::string token) {
    // The token is captured by value because the lookup runs after this function has returned. The
    // blanks around claude are there to be trimmed, and the expected policies list plain "claude".
    deps_.SessionFromProcessTree = [token](const base::Context&) {
      return base::Result<secretSessionLookup>(
          secretSessionLookup{true, token, true, "/work/repo", " claude "});
    };
  }

  base::Error enforce(std::string_view item, std::string_view action) {
    return enforceSecretPlaintextPolicy(base::Context::Background(), *handle_, item,
                                        std::string(action), deps_);
  }
  // Runs the interactive gate for a reveal, with answer as the typed input. The terminal check is
  // replaced by one that says yes, because a string stream would not pass for a terminal. What was
  // asked ends up in asked_, which stays empty if the gate refuses without a question.
  base::Error enforceAnswering(std::string_view item, std::string answer) {
    std::istringstream in(answer);
    std::ostringstream out;
    auto confirm = [](std::ostream& w, std::istream& r, std::string_view q) {
      return defaultPlaintextTTYConfirmWithDeps(w, r, q, [] { return true; });
    };
    base::Error e = enforceSecretPlaintextPolicyInteractive(
        base::Context::Background(), *handle_, item, "reveal", in, out, confirm, deps_);
    asked_ = out.str();
    return e;
  }

  // Optional because the handle exists only once SetUp has created the vault.
  std::optional<store::Handle> handle_;
  EnvGuard env_;
  PlaintextGateDeps deps_;
  bool inRepo_ = false;
  std::string asked_;
  std::vector<std::pair<std::string, base::Json>> audits_;
};

TEST(PlaintextWords, ParseAndTruthiness) {
  // Blanks and letter case are ignored, so " COPY " gives "copy". An unknown word is an error that
  // quotes it, not a fallback to some default action.
  EXPECT_EQ(*parsePlaintextAction(" COPY "), "copy");
  EXPECT_EQ(*parsePlaintextAction("reveal"), "reveal");
  EXPECT_EQ(parsePlaintextAction("show").error().message(),
            "unsupported plaintext action \"show\"");
  EXPECT_EQ(*parseSecretMutationAction("Hide"), "hide");
  EXPECT_EQ(parseSecretMutationAction("export").error().message(),
            "unsupported secret mutation action \"export\"");

  EnvGuard env;
  struct Case {
    const char* value;
    bool truthy;
  };
  // The accepted words are a fixed list, compared without case or surrounding blanks. "2" and
  // "enabled" are therefore false although they might look like a yes, and an empty value is false
  // too.
  for (Case c : {Case{"Yes ", true}, Case{"1", true}, Case{"on", true}, Case{"y", true},
                 Case{"TRUE", true}, Case{"2", false}, Case{"enabled", false}, Case{"", false}}) {
    env.Set("VELK_TEST_TRUTHY", c.value);
    EXPECT_EQ(envTruthy("VELK_TEST_TRUTHY", base::Environment::System()), c.truthy) << c.value;
  }
}

// Adds sources one at a time without removing the earlier ones, so each result also shows which
// source wins over those already set.
TEST_F(PlaintextGateTest, PolicyChecksInOrder) {
  auto policy = [&] {
    return secretPlaintextPolicyForContext(base::Context::Background(), *handle_, deps_);
  };
  // With no session, no variables and no repository, the policy equals a default one, which means
  // unprotected.
  EXPECT_EQ(*policy(), secretPlaintextPolicy{});

  // A live session that is not agent-safe falls through to the later checks.
  deps_.SessionFromEnv = [](const base::Context&) {
    return base::Result<secretSessionLookup>(secretSessionLookup{true, "tok", false, "", ""});
  };
  env_.Set("VELK_AGENT_SAFE_MODE", "Yes ");
  env_.Set("VELK_AGENT_CONSUMER", " codex ");
  env_.Set("VELK_AGENT_PROJECT_ROOT", " /p ");
  // The source is the environment and the token is empty, although the live session has "tok": a
  // session that is not agent-safe adds nothing to the policy. The blanks around the consumer and
  // the root are trimmed.
  EXPECT_EQ(*policy(), (secretPlaintextPolicy{true, "env", "", "/p", {"codex"}}));

  agentSafeSession("abc");
  // Safe mode is still set and the session lookup still answers, yet the process tree wins on
  // every member, root and consumer included.
  EXPECT_EQ(*policy(),
            (secretPlaintextPolicy{true, "process_tree", "abc", "/work/repo", {"claude"}}));

  // A daemon error for the session token fails the lookup.
  deps_.SessionFromProcessTree = nullptr;
  deps_.SessionFromEnv = [](const base::Context&) {
    return base::Result<secretSessionLookup>(base::Fail(base::NewError("session not found")));
  };
  // Safe mode is still "Yes " here, so the variables alone would have given a policy. The error is
  // returned all the same and not covered up by the later check.
  EXPECT_EQ(policy().error().message(), "session not found");
}

// Separates two answers that both lack a session: the daemon could not be asked, or it was asked
// and knows none. Only the first makes the carried variables count as signs of an agent.
TEST_F(PlaintextGateTest, ADaemonThatCannotBeAskedLeavesTheVariablesOnlyAddingProtection) {
  auto unreachable = [](const base::Context&) {
    secretSessionLookup none;
    // Unreachable travels inside a successful result, unlike a daemon error, which fails the whole
    // lookup.
    none.Unreachable = true;
    return base::Result<secretSessionLookup>(none);
  };
  auto notFound = [](const base::Context&) {
    return base::Result<secretSessionLookup>(secretSessionLookup{});
  };
  struct Case {
    std::string name;
    bool daemonDown;
    std::optional<std::string> safeMode, token;
    secretPlaintextPolicy want;
  };
  // With the daemon down, a safe mode of "0" still protects, since switching it off cannot be
  // confirmed, and a carried token protects as a session after trimming. With the daemon up, the
  // same "0" leaves the process unprotected. The first case shows that the consumer and root
  // variables, set for all cases, do not protect by themselves.
  const std::vector<Case> cases = {
      {"down, nothing carried", true, std::nullopt, std::nullopt, {}},
      {"down, safe mode switched off", true, "0", std::nullopt, {true, "env", "", "/p", {"codex"}}},
      {"down, a session token",
       true,
       std::nullopt,
       " tok ",
       {true, "session", "tok", "/p", {"codex"}}},
      {"up, safe mode switched off", false, "0", std::nullopt, {}},
  };
  env_.Set("VELK_AGENT_CONSUMER", "codex");
  env_.Set("VELK_AGENT_PROJECT_ROOT", "/p");
  for (const Case& c : cases) {
    env_.Set("VELK_AGENT_SAFE_MODE", c.safeMode);
    env_.Set("VELK_SESSION_TOKEN", c.token);
    // The two lambdas have different types, so one is converted to SessionLookupFunc to give the
    // conditional expression a common type.
    deps_.SessionFromProcessTree = c.daemonDown ? SessionLookupFunc(unreachable) : notFound;
    deps_.SessionFromEnv = c.daemonDown ? SessionLookupFunc(unreachable) : notFound;
    auto got = secretPlaintextPolicyForContext(base::Context::Background(), *handle_, deps_);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // A grant for the carried token still serves while the daemon is down, once.
  env_.Set("VELK_AGENT_SAFE_MODE", std::nullopt);
  // The last case left safe mode at "0" and no token. Clearing the first and setting the second
  // makes the token the sole reason for protection.
  env_.Set("VELK_SESSION_TOKEN", "tok");
  deps_.SessionFromProcessTree = unreachable;
  deps_.SessionFromEnv = unreachable;
  ASSERT_TRUE(handle_->UpsertItem("API_KEY", "kv", std::string("v"), {}));
  ASSERT_TRUE(handle_->GrantPlaintextUse("tok", "API_KEY", "reveal", "user", "once",
                                         std::chrono::seconds(60)));
  // The first call spends the grant, which lives in the vault and needs no daemon. The second is
  // refused again, and with the grant message because the token is known.
  EXPECT_FALSE(enforce("API_KEY", "reveal"));
  EXPECT_EQ(enforce("API_KEY", "reveal").message(), grantMessage("API_KEY", "reveal"));
}

TEST_F(PlaintextGateTest, ConnectedAgentRepositoryIsProtected) {
  // Two connected agents, one of them in the working directory's repository.
  for (const auto& [name, root] : {std::pair{"claude", "/work/repo"}, {"other", "/elsewhere"}}) {
    store::AgentConsumer agent;
    agent.Name = name;
    agent.AgentID = name;
    agent.ConfigPath = "/home/u/.agent.json";
    agent.ProjectRoot = root;
    auto stored = handle_->UpsertAgentConsumer(agent);
    ASSERT_TRUE(stored) << stored.error().message();
  }
  // Both agents are already stored, so it is being outside a repository that leaves the process
  // unprotected here.
  EXPECT_FALSE(enforce("API_KEY", "reveal")) << "outside a git working tree";
  inRepo_ = true;
  auto p = secretPlaintextPolicyForContext(base::Context::Background(), *handle_, deps_);
  EXPECT_EQ(*p,
            (secretPlaintextPolicy{true, "connected_agent_repo", "", "/work/repo", {"claude"}}));
  EXPECT_EQ(enforce("API_KEY", "reveal").message(), kLaunchMessage);
  // Answering yes changes nothing: this policy has no session token to tie a grant to, so the gate
  // refuses before it asks.
  EXPECT_EQ(enforceAnswering("API_KEY", "y\n").message(), kLaunchMessage);
  EXPECT_EQ(asked_, "") << "no question without a session token";
}

TEST_F(PlaintextGateTest, GrantsCoverOneItemActionAndUse) {
  agentSafeSession("tok");
  base::Error blocked = enforce("API_KEY", "reveal");
  EXPECT_EQ(blocked.message(), grantMessage("API_KEY", "reveal"));
  ASSERT_EQ(audits_.size(), 1u);
  // A refusal is audited as a denial that names where the policy came from and which agents it
  // concerns.
  EXPECT_EQ(audits_[0].first, "deny");
  EXPECT_EQ(audits_[0].second["action"], "secret.get.plaintext_blocked");
  EXPECT_EQ(audits_[0].second["policy_source"], "process_tree");
  EXPECT_EQ(audits_[0].second["agent_consumers"], base::Json::array({"claude"}));

  ASSERT_TRUE(handle_->GrantPlaintextUse("tok", "API_KEY", "reveal", "user", "once",
                                         std::chrono::seconds(60)));
  // The two mismatched requests come before the matching one on purpose. If a wrong action or a
  // wrong item used up the grant, the reveal two lines below would be refused.
  EXPECT_EQ(enforce("API_KEY", "copy").message(), grantMessage("API_KEY", "copy"));
  EXPECT_EQ(enforce("OTHER", "reveal").message(), grantMessage("OTHER", "reveal"));
  EXPECT_FALSE(enforce("API_KEY", "reveal"));
  // The refusals above added their own records, so the record for the used grant is the last one.
  EXPECT_EQ(audits_.back().first, "override");
  EXPECT_EQ(audits_.back().second["action"], "secret.get.plaintext_grant_used");
  EXPECT_EQ(enforce("API_KEY", "reveal").message(), grantMessage("API_KEY", "reveal"))
      << "a once grant serves one use";
}

TEST_F(PlaintextGateTest, InteractiveConfirmationGrantsOnce) {
  agentSafeSession("tok");
  // A confirmed answer creates a grant and spends it in the same call, so the value may be shown
  // at once.
  EXPECT_FALSE(enforceAnswering("API_KEY", "Y\n"));
  EXPECT_EQ(asked_, "Grant 60s plaintext reveal for API_KEY? [y/N] ");
  // The sixty seconds have hardly begun, yet the next request is refused, which shows that the
  // confirmation covered one use and not the whole period.
  EXPECT_EQ(enforce("API_KEY", "reveal").message(), grantMessage("API_KEY", "reveal"));
  // An empty line takes the default shown as N, and input that has ended counts as no as well.
  EXPECT_EQ(enforceAnswering("API_KEY", "\n").message(), grantMessage("API_KEY", "reveal"));
  EXPECT_EQ(enforceAnswering("API_KEY", "").message(), grantMessage("API_KEY", "reveal"));
}

// Without a terminal the answer is no, nothing is asked and the waiting "y" is not read. The
// second call takes that same line from the same stream and gets its yes, which it could not if
// the first had consumed it.
TEST_F(PlaintextGateTest, ConfirmationNeedsATerminal) {
  std::istringstream in("y\n");
  std::ostringstream out;
  auto yes = defaultPlaintextTTYConfirmWithDeps(out, in, "Q? ", [] { return false; });
  EXPECT_FALSE(*yes);
  EXPECT_EQ(out.str(), "");
  yes = defaultPlaintextTTYConfirmWithDeps(out, in, "Q? ", [] { return true; });
  EXPECT_TRUE(*yes);
  EXPECT_EQ(out.str(), "Q? ");
}

// The change is free while nothing protects the process and refused once an agent-safe session
// appears. The reveal grant is made first to show that it does not help, so the refusal is not for
// want of a grant.
TEST_F(PlaintextGateTest, ClassificationChangeRefusedWhenProtected) {
  auto change = [&] {
    return enforceClassificationChange(base::Context::Background(), *handle_, "API_KEY", deps_);
  };
  EXPECT_FALSE(change());
  agentSafeSession("tok");
  ASSERT_TRUE(handle_->GrantPlaintextUse("tok", "API_KEY", "reveal", "user", "once",
                                         std::chrono::seconds(60)));
  EXPECT_EQ(change().message(),
            "classification changes require the local operator outside a protected agent process "
            "and connected-agent repository; a plaintext grant does not authorize classification "
            "changes");
  ASSERT_FALSE(audits_.empty()) << "the refusal is audited";
  // Compares the complete details, so an added or missing member fails the test too.
  EXPECT_EQ(audits_.back().second, (base::Json{{"action", "item.classification.blocked"},
                                               {"item_name", "API_KEY"},
                                               {"policy_source", "process_tree"}}));
}

TEST(Clipboard, WithoutProgramsReportsTheLastAttempt) {
  EnvGuard env;
  store::testing::TempDir empty;
  // An empty directory as the whole PATH hides any clipboard program that is installed on the
  // machine.
  env.Set("PATH", empty.path());
  base::Error e = copySecretToClipboard("value", base::Environment::System());
  // Each program is tried in turn and the message ends with the error of the last one, xsel.
  EXPECT_EQ(e.message(),
            "no clipboard tool found (install wl-copy, xclip or xsel): exec: \"xsel\": "
            "executable file not found in $PATH");
}

TEST(Clipboard, FallsBackToTheNextProgramAndPassesTheValueOnStdin) {
  EnvGuard env;
  store::testing::TempDir bin;
  std::string got = base::JoinPath(bin.path(), "got");
  // wl-copy fails; xclip records its arguments and standard input.
  ASSERT_FALSE(RealMachine().files.WriteFile(base::JoinPath(bin.path(), "wl-copy"),
                                             "#!/bin/sh\nexit 1\n", 0700));
  // The script writes its arguments and then appends its standard input to the same file. It calls
  // cat by its full path because PATH holds just this directory, while echo is built into the
  // shell.
  ASSERT_FALSE(RealMachine().files.WriteFile(
      base::JoinPath(bin.path(), "xclip"),
      "#!/bin/sh\necho \"$@\" > '" + got + "'\n/bin/cat >> '" + got + "'\n", 0700));
  env.Set("PATH", bin.path());
  EXPECT_FALSE(copySecretToClipboard("s3cr3t", base::Environment::System()));
  // The first line is the argument list, closed by echo's line feed. The value follows without
  // one, so it was passed through stdin unchanged and did not appear among the arguments.
  EXPECT_EQ(store::testing::VaultTest::ReadOr(got), "-selection clipboard\ns3cr3t");
}

}  // namespace
}  // namespace velk::app::secretops
