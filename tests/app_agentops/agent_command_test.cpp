// The agent family through its `Deps` record: dispatch and help, the id-before-options rule,
// the usage errors a subcommand gives before it opens the vault, the status and list-supported
// output, and the process environment `agent mcp` sets and puts back.
#include "app/agentops/agent_command.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "../store/vault_fixture.hpp"
#include "app/agent_wiring.hpp"
#include "app/agentops/session_env.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "support/real_machine.hpp"

namespace velk::app::agentops {
namespace {

using testsupport::RealMachine;

// Every command here runs against stubbed hooks. The vault hook fails on each call, so a test can
// tell from the error or from vaultOpens_ whether a command got past its argument checks. Hooks a
// test needs beyond these three are set in that test, and some tests rely on one being absent.
class AgentCommandTest : public ::testing::Test {
 protected:
  AgentCommandTest() {
    // The counter goes up before the failure is returned, so it counts attempts to open the vault.
    // The message is what a test sees from a command that gives up when the vault does not open.
    deps_.OpenVault = [this](const base::Context&) -> base::Result<store::Handle> {
      ++vaultOpens_;
      return base::Fail(base::NewError("VELK_MASTER_PASSWORD is not set"));
    };
    // JSON output is one encoded line and never calls `human`; otherwise `human` writes
    // everything. That fixed shape lets the tests compare the whole of out_.
    deps_.RenderJSONOrHuman = [](const base::Context&, std::ostream& out, bool json,
                                 const base::OrderedJson& payload, const HumanRenderer& human) {
      if (json) {
        out << base::Encode(payload) << "\n";
        return base::Error();
      }
      return human(out);
    };
    // The fourth argument is ignored, so the expected text holds just the title and one key=value
    // line per pair, in the order the command passed them.
    deps_.RenderSimpleAction = [](const base::Context&, std::ostream& out, std::string_view title,
                                  std::string_view, const LabelValues& pairs) {
      out << title << "\n";
      for (const auto& [k, v] : pairs) out << k << "=" << v << "\n";
      return base::Error();
    };
  }

  // out_ is cleared first, so after a call it holds only that call's output. Whatever goes to
  // `err` is dropped with the local stream. An error that tests false means success, which is why
  // a run that should work is wrapped in EXPECT_FALSE.
  base::Error Run(const std::vector<std::string>& args, std::string input = "") {
    out_.str("");
    std::istringstream in(input);
    std::ostringstream err;
    return AgentCommand(base::Context::Background(), args, in, out_, deps_, err, env_);
  }

  Deps deps_;
  const base::Environment env_ = base::Environment::System();
  int vaultOpens_ = 0;
  std::ostringstream out_;
};

TEST_F(AgentCommandTest, HelpTopicsAndUnknownWords) {
  std::vector<std::vector<std::string>> topics;
  // Keeps the words of each help request in order. No arguments ask for {"agent"}, while
  // {"connect", "--help"} asks for {"agent", "connect"}, the subcommand's own topic.
  deps_.PrintHelpTopic = [&](std::ostream&, const std::vector<std::string>& words) {
    topics.push_back(words);
    return base::Error();
  };
  EXPECT_FALSE(Run({}));
  EXPECT_FALSE(Run({"HELP"}));
  EXPECT_FALSE(Run({"connect", "--help"}));
  EXPECT_EQ(topics,
            (std::vector<std::vector<std::string>>{{"agent"}, {"agent"}, {"agent", "connect"}}));
  // Subcommand names are matched with their case, unlike the help word, which was accepted above
  // as "HELP". The error quotes the word as typed.
  base::Error err = Run({"Connect", "claude-code"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unknown agent subcommand \"Connect\"");

  // Without a help hook the command must still answer, so it writes its built-in usage text to the
  // output stream.
  deps_.PrintHelpTopic = nullptr;
  EXPECT_FALSE(Run({"-h"}));
  EXPECT_EQ(out_.str(),
            "Usage: velk agent <subcommand>\n\nSubcommands: connect, disconnect, status, list, "
            "list-supported, mcp, launch, shell\n");
}

TEST_F(AgentCommandTest, UsageErrorsComeBeforeTheVault) {
  struct usageCase {
    std::vector<std::string> args;
    std::string want;
  };
  // An option ahead of the id, a blank id such as " " and a "--" in the id's place all count as a
  // missing id and give the usage line. Once an id is there, an unknown option is named instead,
  // with one dash even when two were typed: --bogus is reported as -bogus.
  const std::vector<usageCase> cases = {
      {{"connect", "--json", "claude-code"},
       "usage: velk agent connect <agent-id> [--project-root <path>]"},
      {{"connect", "cursor", "extra"},
       "usage: velk agent connect <agent-id> [--project-root <path>]"},
      {{"disconnect"}, "usage: velk agent disconnect <agent-id>"},
      {{"status", " "}, "usage: velk agent status <agent-id> [--json]"},
      {{"mcp", "pi", "x"}, "usage: velk agent mcp <agent-id>"},
      {{"launch"}, "usage: velk agent launch <agent-id> -- <command...>"},
      {{"shell", "--", "x"}, "usage: velk agent shell <agent-id> [shell args...]"},
      {{"shell", "codex-cli", "-c", "x"}, "flag provided but not defined: -c"},
      {{"list-supported", "extra"}, "usage: velk agent list-supported [--json]"},
      {{"status", "cursor", "--bogus"}, "flag provided but not defined: -bogus"},
  };
  for (const usageCase& c : cases) {
    base::Error err = Run(c.args);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.message(), c.want);
  }
  // One check after the loop covers all the cases. It has to stand before the launch call below,
  // which does try the vault and would raise the count.
  EXPECT_EQ(vaultOpens_, 0);
  // The id is present but the command after it is not. The vault error wins over the usage error,
  // so launch looks for the command words only after the vault is open.
  base::Error late = Run({"launch", "codex-cli"});
  ASSERT_TRUE(late);
  EXPECT_EQ(late.message(), "VELK_MASTER_PASSWORD is not set") << "launch opens the vault first";
}

TEST_F(AgentCommandTest, StatusShowsTheReportInKeyOrderOrAsPairs) {
  // The fixture sets no AgentStatus hook, and the command reports that as an error instead of
  // printing an empty report.
  base::Error missing = Run({"status", "cursor"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.message(), "agent status diagnostics are unavailable");
  // The keys are written out of alphabetical order here, so the sorted JSON expected below does
  // not simply mirror this literal.
  deps_.AgentStatus = [](const base::Context&, std::string_view id) -> base::Result<base::Json> {
    return base::Json{{"agent_id", std::string(id)}, {"configured", false},
                      {"client_installed", true},    {"config_path", ""},
                      {"wrapper_path", "/w"},        {"configuration", "manual"}};
  };
  // The JSON form passes on all six fields, the empty config_path and the false `configured`
  // included.
  ASSERT_FALSE(Run({"status", "aider", "--json"}));
  EXPECT_EQ(out_.str(),
            "{\"agent_id\":\"aider\",\"client_installed\":true,\"config_path\":\"\","
            "\"configuration\":\"manual\",\"configured\":false,\"wrapper_path\":\"/w\"}\n");
  // The human form is a selection in its own order: `configured` and `wrapper_path` are left out,
  // and an empty config_path is still printed as "config_path=".
  ASSERT_FALSE(Run({"status", "aider"}));
  EXPECT_EQ(out_.str(),
            "Agent status\nagent_id=aider\nclient_installed=true\nconfiguration=manual\n"
            "config_path=\n");
}

TEST_F(AgentCommandTest, ListSupportedNamesOnlyGuidesThatExist) {
  deps_.AgentLoadSupportStatuses = []() -> base::Result<std::vector<profiles::SupportStatus>> {
    profiles::SupportStatus there, missing;
    there.Profile.ID = "pi";
    // Any file that exists will do, since only its presence matters to the test; /bin/sh stands
    // for a guide that is there.
    there.Profile.DocsPath = "/bin/sh";
    missing.Profile.ID = "cursor";
    missing.Profile.DocsPath = "/no/such/guide.md";
    return std::vector<profiles::SupportStatus>{there, missing};
  };
  deps_.AgentConfigPaths = [] { return std::map<std::string, std::string>{}; };
  ASSERT_FALSE(Run({"list-supported", "--json"}));
  auto doc = base::Parse(out_.str());
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["profiles"][0]["docs_path"], "/bin/sh");
  // A guide that is absent gives an empty string and keeps the key, so a reader of the JSON finds
  // docs_path in both rows.
  EXPECT_EQ((*doc)["profiles"][1]["docs_path"], "");
}

TEST_F(AgentCommandTest, ListSupportedAddsTheGenericRowLast) {
  // Just one profile is returned, so a second row in the output can only be the generic one the
  // command adds itself.
  deps_.AgentLoadSupportStatuses = []() -> base::Result<std::vector<profiles::SupportStatus>> {
    profiles::SupportStatus s;
    s.Profile.ID = "codex-cli";
    s.Profile.Name = "Codex CLI";
    s.Profile.DocsPath = "docs/agent-profiles/codex.md";
    s.Profile.Command = {"velk", "mcp"};
    s.SupportTier = "first-class-shipped";
    s.CompatibilityLabel = "first-class-profile";
    // The first value is the status. It comes out in JSON as rows[0]["evals"]["status"], which is
    // checked below.
    s.Proof["evals"] = {"pass", "ok", ""};
    return std::vector<profiles::SupportStatus>{s};
  };
  deps_.AgentConfigPaths = [] {
    return std::map<std::string, std::string>{{"codex-cli", "/c/config.toml"}};
  };
  ASSERT_FALSE(Run({"list-supported"}));
  // A guide that is not there is not named; a shipped profile is connected with `agent connect`.
  EXPECT_EQ(out_.str(),
            "profile    tier                 compatibility        docs  connect\n"
            "codex-cli  first-class-shipped  first-class-profile        "
            "velk agent connect codex-cli\n"
            "generic    generic-compatible   generic-broker-path        velk mcp\n");
  // The same hooks feed both forms, so this run checks the fields the table has no column for.
  ASSERT_FALSE(Run({"list-supported", "--json"}));
  auto doc = base::Parse(out_.str());
  ASSERT_TRUE(doc);
  const base::Json& rows = (*doc)["profiles"];
  // This has to be an ASSERT because both rows are indexed next: row 0 is the loaded profile and
  // row 1 the generic one.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["config_path"], "/c/config.toml");
  EXPECT_EQ(rows[0]["docs_path"], "");
  EXPECT_EQ(rows[0]["evals"]["status"], "pass");
  // A shipped profile is set up by `agent connect`, so it has no configuration to paste and the
  // field is null. The generic row carries the snippets instead.
  EXPECT_TRUE(rows[0]["print_config"].is_null());
  const base::Json& generic = rows[1];
  EXPECT_EQ(generic["id"], "generic");
  EXPECT_TRUE(generic["release_gate"]["eval_tests"].is_null());
  EXPECT_EQ(generic["proof"]["support_tier"]["status"], "warn");
  const std::string json = generic["print_config"]["stdio-json"];
  // The length pins the snippet without repeating it: adding or dropping a character changes 161.
  // The Cursor snippet has to be the very same text.
  EXPECT_EQ(json.size(), 161u);
  EXPECT_EQ(generic["print_config"]["cursor-json"], json);
  const std::string toml = generic["print_config"]["codex-toml"];
  EXPECT_EQ(toml.size(), 358u);  // the header Codex reads servers from: [mcp_servers.velk]
  // The newlines on both sides make this match a whole line, so the header inside a comment or a
  // longer line would not pass.
  EXPECT_NE(toml.find("\n[mcp_servers.velk]\n"), std::string::npos);
  EXPECT_NE(
      toml.find("\nenv_vars = [\"VELK_MASTER_PASSWORD\", \"VELK_SOCKET\", \"VELK_AGENT_VELK\", "
                "\"VELK_AGENT_MCP_PREFLIGHT_TIMEOUT\", \"XDG_CONFIG_HOME\"]\n"),
      std::string::npos)
      << "Codex passes the password and velk's settings on to the server only when listed";
  // `test -n` succeeds only if the variable is not empty, so the suggested command proves that a
  // secret arrives without printing it.
  EXPECT_EQ(generic["first_proof_command"],
            "velk run --project-root \"<repo>\" --env VELK_SETUP_PROOF=@SECRET_NAME "
            "--grant-project window --grant-secret session --grant-window 15m -- sh -c 'test -n "
            "\"$VELK_SETUP_PROOF\"'");
}

// Remembers the named variables and puts them back when it goes out of scope, also when a failed
// ASSERT leaves the test early. It changes nothing on construction, so it must be created before
// the test's own setenv and unsetenv calls.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const std::string& n : names_) {
      const char* v = ::getenv(n.c_str());
      // The value is copied because the pointer from getenv may stop being valid once the
      // environment changes.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (size_t i = 0; i < names_.size(); ++i) {
      // An empty string is still a saved value, so a variable that was set to "" returns as "" and
      // only one that was not set at all is removed.
      if (saved_[i]) {
        ::setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(names_[i].c_str());
      }
    }
  }

 private:
  std::vector<std::string> names_;
  // Runs parallel to names_: entry i is the old value of name i, and nullopt means it was not set.
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(AgentCommandTest, MCPServesWhateverThePreflightReachedAndPutsTheEnvironmentBack) {
  EnvGuard guard({"VELK_AGENT_CONSUMER", "VELK_SESSION_TOKEN", "VELK_AGENT_PROJECT_ROOT"});
  ::setenv("VELK_AGENT_CONSUMER", "outer", 1);
  ::unsetenv("VELK_SESSION_TOKEN");
  // A missing server hook is an error of its own. The count of one at the end of the test covers
  // this run as well as the next.
  base::Error unwired = Run({"mcp", "cursor"});
  ASSERT_TRUE(unwired);
  EXPECT_EQ(unwired.message(), "agentops: AgentServeMCP not configured");

  std::string seenConsumer;
  // Starts as true so that the check below fails if the server hook never runs.
  bool sawToken = true;
  // The variables are read inside the hook because they hold the agent's values only while the
  // server runs. Copying the input to the output shows that the server gets the command's own
  // streams.
  deps_.AgentServeMCP = [&](const base::Context&, std::istream& in, std::ostream& out) {
    seenConsumer = ::getenv("VELK_AGENT_CONSUMER");
    sawToken = ::getenv("VELK_SESSION_TOKEN") != nullptr;
    out << in.rdbuf();
    return base::Error();
  };
  // The command succeeds although the vault hook fails: without a session the server still runs,
  // with the consumer name set and no token.
  ASSERT_FALSE(Run({"mcp", "cursor"}, "{}\n"));
  EXPECT_EQ(seenConsumer, "cursor");
  EXPECT_FALSE(sawToken) << "the vault could not be opened: no session";
  EXPECT_EQ(out_.str(), "{}\n");
  // The earlier value is back, not merely removed; this is why the test set "outer" beforehand.
  EXPECT_STREQ(::getenv("VELK_AGENT_CONSUMER"), "outer");
  EXPECT_EQ(vaultOpens_, 1);
}

// `agent mcp` with a session reached: the token of the session environment is registered for
// this very process, and every entry is set while the server runs (split at the first '=', so a
// value may hold '=') and put back when it ends.
class AgentMCPSessionTest : public store::testing::VaultTest {
 protected:
  // The vault has to exist before a test runs, because the OpenVault hooks below open this same
  // store again with its password.
  void SetUp() override { InitAndOpen(); }
};

TEST_F(AgentMCPSessionTest, RegistersTheTokenAndSetsTheSessionEnvironmentWhileServing) {
  // Unlike the class above, this guard also sets the values it is given, with nullopt for a
  // variable that is to be unset. "outer" checks that an old value returns, and the unset ones
  // that nothing is left behind.
  testsupport::EnvGuard guard({{"VELK_AGENT_CONSUMER", "outer"},
                               {"VELK_SESSION_TOKEN", std::nullopt},
                               {"VELK_AGENT_PROJECT_ROOT", std::nullopt},
                               {"VELK_AGENT_MCP_PREFLIGHT_TIMEOUT", "0"},
                               {"VELK_TEST_EXTRA", std::nullopt}});
  Deps deps;
  deps.OpenVault = [this](const base::Context& ctx) {
    return store_.OpenWithPassword(ctx, store::testing::kPassword);
  };
  // The project root set here reaches the server as VELK_AGENT_PROJECT_ROOT, although the entries
  // built below do not contain that variable.
  deps.StoreGetAgent = [](store::Handle&, std::string_view id) {
    store::AgentConsumer consumer;
    consumer.Name = std::string(id);
    consumer.AgentID = std::string(id);
    consumer.ProjectRoot = "/work/proj";
    return base::Result<store::AgentConsumer>(consumer);
  };
  // An empty pointer is enough, as the hooks that receive it in this test never use it.
  deps.AgentNewStarter = [] { return base::Result<StarterPtr>(StarterPtr()); };
  deps.AgentBuildExecutionEnv = [](const base::Context&, store::Handle&,
                                   const store::AgentConsumer& consumer, const StarterPtr&,
                                   std::string_view hostLabel) {
    EXPECT_EQ(hostLabel, "agent:" + consumer.Name);
    base::EnvList env;
    env.emplace_back("VELK_AGENT_CONSUMER=" + consumer.Name);
    // "VELK_SESSION_TOKEN=tok=en" must give the value "tok=en"; a split at the last '=' would give
    // "en" under a wrong name. NOT_AN_ENTRY has no '=' and must be skipped, not set to an empty
    // value.
    for (const char* entry : {"VELK_SESSION_TOKEN=tok=en", "VELK_TEST_EXTRA=a=b", "NOT_AN_ENTRY"}) {
      env.emplace_back(entry);
    }
    return base::Result<base::EnvList>(std::move(env));
  };
  std::string registered;
  int registeredPid = 0;
  deps.AgentRegisterProcess = [&](const base::Context&, const StarterPtr&, std::string_view token,
                                  int pid) {
    registered = std::string(token);
    registeredPid = pid;
    return base::Error();
  };
  std::map<std::string, std::string> served;
  // Takes a snapshot while the server runs. Writing "<unset>" for a missing variable lets one map
  // comparison check both the values that are set and the entry that was skipped.
  deps.AgentServeMCP = [&](const base::Context&, std::istream&, std::ostream&) {
    for (const char* name : {"VELK_AGENT_CONSUMER", "VELK_SESSION_TOKEN", "VELK_AGENT_PROJECT_ROOT",
                             "VELK_TEST_EXTRA", "NOT_AN_ENTRY"}) {
      const char* v = ::getenv(name);
      served[name] = v ? v : "<unset>";
    }
    return base::Error();
  };

  std::istringstream in;
  std::ostringstream out, err;
  ASSERT_FALSE(AgentCommand(base::Context::Background(), {"mcp", "cursor"}, in, out, deps, err,
                            base::Environment::System()));
  EXPECT_EQ(registered, "tok=en");
  // The server runs inside this process and not in a child, so the registered process id is the
  // test's own.
  EXPECT_EQ(registeredPid, ::getpid());
  EXPECT_EQ(served, (std::map<std::string, std::string>{{"VELK_AGENT_CONSUMER", "cursor"},
                                                        {"VELK_SESSION_TOKEN", "tok=en"},
                                                        {"VELK_AGENT_PROJECT_ROOT", "/work/proj"},
                                                        {"VELK_TEST_EXTRA", "a=b"},
                                                        {"NOT_AN_ENTRY", "<unset>"}}));
  EXPECT_STREQ(::getenv("VELK_AGENT_CONSUMER"), "outer");
  // These were unset before the command, so they must be gone afterwards; an empty value would
  // fail the null check.
  for (const char* name : {"VELK_SESSION_TOKEN", "VELK_AGENT_PROJECT_ROOT", "VELK_TEST_EXTRA"}) {
    EXPECT_EQ(::getenv(name), nullptr) << name;
  }
}

// `agent shell` starts the user's shell as the environment it was given names it, not as this
// process's variables do, as a login shell in the agent's project with the words after the id.
TEST_F(AgentMCPSessionTest, ShellStartsTheShellTheEnvironmentNames) {
  const std::string project = base::JoinPath(dir_.path(), "project");
  const std::string seen = base::JoinPath(dir_.path(), "seen");
  const std::string shell = base::JoinPath(dir_.path(), "shell.sh");
  ASSERT_FALSE(RealMachine().files.MkdirAll(project, 0700));
  // The script writes its working directory and its arguments to the file named by SEEN, which is
  // how the test sees what was started. It needs the execute bit, hence 0700.
  ASSERT_FALSE(
      RealMachine().files.WriteFile(shell, "#!/bin/sh\necho \"$PWD $*\" > \"$SEEN\"\n", 0700));
  testsupport::EnvGuard guard({{"SHELL", "/bin/false"},
                               {"SEEN", seen},
                               {"VELK_HOME", base::JoinPath(dir_.path(), "velk-home")}});
  base::Environment machine = base::Environment::System();
  // Only SHELL is answered differently; other names fall through to the real process environment.
  machine.processes.Getenv = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "SHELL") return shell;
    return base::Environment::System().processes.Getenv(name);
  };
  Deps deps;
  deps.OpenVault = [this](const base::Context& ctx) {
    return store_.OpenWithPassword(ctx, store::testing::kPassword);
  };
  deps.StoreGetAgent = [&](store::Handle&, std::string_view id) {
    store::AgentConsumer consumer;
    consumer.Name = std::string(id);
    consumer.AgentID = std::string(id);
    // The project directory is not the test's own working directory, so the $PWD the script
    // records shows that the shell was started in the project.
    consumer.ProjectRoot = project;
    return base::Result<store::AgentConsumer>(consumer);
  };
  deps.AgentNewStarter = [] { return base::Result<StarterPtr>(StarterPtr()); };
  // The list is empty, so the script does not get SEEN from here; it has to inherit it from the
  // process.
  deps.AgentBuildExecutionEnv = [](const base::Context&, store::Handle&,
                                   const store::AgentConsumer&, const StarterPtr&,
                                   std::string_view) { return base::Result<base::EnvList>(); };

  std::istringstream in;
  std::ostringstream out, err;
  base::Error e = AgentCommand(base::Context::Background(), {"shell", "cursor", "one", "two"}, in,
                               out, deps, err, machine);
  ASSERT_FALSE(e) << e.message();
  // `$PWD $*` gives the project path, then -l, then the two words, and echo adds the newline. With
  // -l first, the user's words cannot displace the login option.
  EXPECT_EQ(RealMachine().files.ReadFile(seen).value_or("<none>"), project + " -l one two\n");
}

TEST(AgentSessionEnv, SessionTokenOfTakesTheFirstExactEntry) {
  // The name must match in full up to the '=', so VELK_SESSION_TOKENS and X_VELK_SESSION_TOKEN do
  // not count. An entry with no '=' and one with nothing after it both give an empty token, and of
  // two matching entries the first wins.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, ""},
      {{"PATH=/bin"}, ""},
      {{"VELK_SESSION_TOKEN=abc"}, "abc"},
      {{"VELK_SESSION_TOKEN=a=b"}, "a=b"},
      {{"VELK_SESSION_TOKEN="}, ""},
      {{"VELK_SESSION_TOKEN"}, ""},
      {{"VELK_SESSION_TOKENS=x", "X_VELK_SESSION_TOKEN=y"}, ""},
      {{"VELK_SESSION_TOKEN=first", "VELK_SESSION_TOKEN=second"}, "first"},
  };
  for (const auto& [env, want] : cases) {
    EXPECT_EQ(sessionTokenOf(base::EnvList(env)).view(), want) << base::Join(env, " ");
  }
}

TEST(AgentMCPPreflight, TimeLimitFromTheEnvironment) {
  std::string value;
  base::Environment env = base::Environment::System();
  // The lambda holds `value` by reference, so the loop changes what the environment answers
  // without building a new one.
  env.processes.Getenv = [&value](std::string_view name) -> std::optional<std::string> {
    if (name == "VELK_AGENT_MCP_PREFLIGHT_TIMEOUT") return value;
    return std::nullopt;
  };
  using std::chrono::milliseconds;
  // A number needs a unit: "5", "soon" and the empty string all fall back to 250 ms. Spaces around
  // a value are ignored. Zero and negative durations parse, so they are passed on as given and not
  // replaced by the default.
  const std::vector<std::pair<std::string, base::Duration>> cases = {
      {"2s", milliseconds(2000)},   {" 500ms ", milliseconds(500)}, {"0", base::Duration::zero()},
      {"-1s", milliseconds(-1000)}, {"5", milliseconds(250)},       {"soon", milliseconds(250)},
      {"", milliseconds(250)}};
  for (const auto& [given, want] : cases) {
    value = given;
    EXPECT_EQ(agentMCPPreflightTimeout(env), want) << given;
  }
}

}  // namespace
}  // namespace velk::app::agentops
