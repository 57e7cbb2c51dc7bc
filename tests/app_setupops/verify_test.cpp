// The parts of a setup summary made without a vault: the proof plan and its shell-quoted
// commands, the MCP check, the notes, the next steps and the convenience-unlock texts.
#include <gtest/gtest.h>

#include <sstream>

#include "app/setupops/setup.hpp"
#include "base/environment.hpp"
#include "base/proc.hpp"
#include "mcp/tools.hpp"
#include "store/errors.hpp"
#include "support/support.hpp"

namespace velk::app::setupops {
namespace {

// Leaving `named` out keeps NamedReference empty while ItemName stays "ITEM", so a result of
// "@ITEM" can only come from the item's name and not from the alias.
store::VisibleReference visible(std::string alias, std::string named = "") {
  store::VisibleReference v;
  v.Alias = std::move(alias);
  v.NamedReference = std::move(named);
  v.ItemName = "ITEM";
  return v;
}

TEST(SetupProof, CommandsQuoteForAPosixShell) {
  struct Case {
    std::string root;
    std::string reference;
    std::string want;
  };
  // The inner command sits in single quotes, so the shell that receives the line passes
  // $VELK_SETUP_PROOF on untouched. It is expanded by the sh that velk run starts, where the --env
  // variable is set.
  const std::string tail =
      " --grant-project window --grant-secret session --grant-window 15m -- sh -c 'test -n "
      "\"$VELK_SETUP_PROOF\"'";
  // The root is quoted in every case, the reference only when it holds characters the shell would
  // act on: @ref and secret_01 stay bare, a space or a semicolon brings quotes. A single quote
  // inside the root closes the quoted string, adds an escaped quote and opens it again, so /p/it's
  // becomes '/p/it'\''s'. Within the quotes $(x) stays plain text.
  const std::vector<Case> cases = {
      {"/p", "@ref", "velk run --project-root '/p' --env VELK_SETUP_PROOF=@ref" + tail},
      {"/p/it's", "secret_01",
       "velk run --project-root '/p/it'\\''s' --env VELK_SETUP_PROOF=secret_01" + tail},
      {"/a b/$(x)", "@with space",
       "velk run --project-root '/a b/$(x)' --env VELK_SETUP_PROOF='@with space'" + tail},
      {"/p", "x;rm -rf ~",
       "velk run --project-root '/p' --env VELK_SETUP_PROOF='x;rm -rf ~'" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " " + c.reference);
    EXPECT_EQ(setupBrokeredProofCommand(c.root, c.reference), c.want);
  }
}

TEST(SetupProof, PlanForEachCase) {
  const base::Context ctx = base::Context::Background();
  // The rescue object carries all five keys even when it has nothing to offer, because the plans
  // below are compared as whole objects and a dropped key would fail them.
  const base::Json noRescue = {{"available", false},
                               {"reason", ""},
                               {"commands", base::Json::array()},
                               {"next_command", ""},
                               {"performed", false}};

  // A usable reference is passed along with a root of two spaces, which shows that a blank root
  // settles the result by itself. The plan then has neither a "reference" nor a "command" key.
  auto blank = setupVerifyBrokeredProof(ctx, "  ", {visible("secret_01")});
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, (base::Json{{"performed", false},
                                {"ready", false},
                                {"reason", "no project root"},
                                {"state", "unavailable"},
                                {"rescue", noRescue}}));

  const std::string command = setupBrokeredProofCommand("/repo", "@SECOND");
  // The list is out of alias order: secret_02 stands before secret_01, and the expected reference
  // is @SECOND. The caller's order decides here, unlike the choice from a binding, which goes by
  // the smallest alias.
  auto ready = setupVerifyBrokeredProof(
      ctx, "/repo", {visible("secret_02", "@SECOND"), visible("secret_01", "@FIRST")});
  ASSERT_TRUE(ready);
  base::Json readyRescue = noRescue;
  // A ready plan repeats its command as the rescue's next_command, while "available" stays false
  // and the rescue's list of commands stays empty.
  readyRescue["next_command"] = command;
  EXPECT_EQ(*ready, (base::Json{{"performed", false},
                                {"ready", true},
                                {"reference", "@SECOND"},
                                {"command", command},
                                {"state", "ready"},
                                {"rescue", readyRescue}}))
      << "the first visible reference, not the smallest";

  // Both the alias and the named reference are blank here, so the reference is built from ItemName
  // with an @ in front.
  auto named = setupVerifyBrokeredProof(ctx, "/repo", {visible("  ")});
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)["reference"], "@ITEM") << "the item's name when no named reference is kept";

  // With a root but no references the rescue becomes available: two commands that would add a
  // bound secret, then the proof command with @SECRET_NAME as a placeholder. The root is quoted in
  // all three, since it contains a space.
  auto none = setupVerifyBrokeredProof(ctx, "/my repo", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none,
            (base::Json{{"performed", false},
                        {"ready", false},
                        {"reason", "no brokered reference available yet"},
                        {"state", "unavailable"},
                        {"rescue",
                         {{"available", true},
                          {"reason", "no brokered reference available yet"},
                          {"commands",
                           {"velk secret add --bind --project-root '/my repo'",
                            "velk import <path> --bind --project-root '/my repo'"}},
                          {"next_command", setupBrokeredProofCommand("/my repo", "@SECRET_NAME")},
                          {"performed", false}}}}));
}

TEST(SetupProof, ReferencesFromTheBinding) {
  EXPECT_EQ(setupFirstProofReferenceFromAliases({}), "");
  // In byte order "B" (0x42) comes before "a" (0x61) and "b" (0x62), so the item Z is chosen
  // although its entry is listed last. A comparison that ignored case would give @Y.
  EXPECT_EQ(setupFirstProofReferenceFromAliases({{"b", "X"}, {"a", "Y"}, {"B", "Z"}}), "@Z")
      << "the item of the smallest alias in byte order (upper case first), by name";
  EXPECT_EQ(setupFirstExecutableProofReference({}), "");
  EXPECT_EQ(setupFirstExecutableProofReference({visible("db", "@DB_URL")}), "@DB_URL")
      << "the named form, which velk run takes without a deprecation warning";
}

TEST(SetupHarness, ChecksTheToolListInProcess) {
  const base::Context ctx = base::Context::Background();
  const base::Environment machine = base::Environment::System();
  std::vector<setupAgentSpec> agents(2);
  agents[0].ID = "cursor";
  agents[1].ID = "codex-cli";
  // With default steps the expected tools come from mcp::ToolNames for the same machine, so this
  // check follows the tool list as it changes and needs no copy of it. The agent IDs must keep
  // their order.
  auto real = setupVerifyHarness(ctx, agents, {}, machine);
  ASSERT_TRUE(real) << real.error().message();
  EXPECT_EQ(*real, (base::Json{{"agents", {"cursor", "codex-cli"}},
                               {"mcp", {{"ready", true}, {"tools", mcp::ToolNames(machine)}}}}));
  // No agents must still give an empty JSON array, not null or a missing key.
  auto noAgents = setupVerifyHarness(ctx, {}, {}, machine);
  ASSERT_TRUE(noAgents);
  EXPECT_EQ((*noAgents)["agents"], base::Json::array());

  std::string request;
  setupSteps steps;
  steps.Serve = [&](const base::Context&, std::istream& in, std::ostream& out,
                    const base::Environment&) {
    request.assign(std::istreambuf_iterator<char>(in), {});
    out << R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"velk_status"}]}})"
        << "\n";
    return base::Error();
  };
  auto missing = setupVerifyHarness(ctx, agents, steps, machine);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "setup verification failed: velk_list missing from MCP tools/list");
  // The request is a single line of 46 characters plus the line break that ends it, 47 bytes in
  // total.
  EXPECT_EQ(request, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n");
  EXPECT_EQ(request.size(), 47u);

  const base::Error broken = base::NewError("write reply: broken pipe");
  // The step fails without writing a reply. The error that comes back may carry more text, but
  // base::Is must still find the original one in it, so a caller can tell the cause.
  steps.Serve = [&](const base::Context&, std::istream&, std::ostream&, const base::Environment&) {
    return broken;
  };
  auto failed = setupVerifyHarness(ctx, agents, steps, machine);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), broken));
}

TEST(SetupSummaryTexts, Notes) {
  // These three notes open the list in every case, in this order; a case's `extra` holds only what
  // follows them.
  const std::vector<std::string> base = {
      "setup writes only local MCP config stanzas for selected agents",
      "setup never writes secret values into agent config, repo files, or shell profiles",
      "convenience materialization remains an explicit separate path via velk write-env",
  };
  std::vector<setupAgentSpec> agents(2);
  agents[0].ID = "codex-cli";
  agents[1].ID = "pi";
  setupOptions bind;
  bind.BindImports = true;
  struct Case {
    std::string name;
    std::vector<setupAgentSpec> agents;
    bool existing;
    std::string state;
    std::string detail;
    setupOptions opts;
    std::vector<std::string> extra;
  };
  // The comparison covers the whole list, so order and absence count as much as wording. Extra
  // notes run from the config backup through bound imports and the unlock state with its detail to
  // one line per agent, in the order given. A detail of blanks counts as none, and a detail is
  // shown only together with the state "unavailable".
  const std::vector<Case> cases = {
      {"plain run", {}, false, "disabled", "", {}, {}},
      {"everything",
       agents,
       true,
       "unavailable",
       "keychain write failed: keyring convenience unlock unavailable",
       bind,
       {"existing agent config files were backed up before mutation",
        "imported items were bound only because bind-imports was explicitly requested",
        "convenience unlock was requested but no OS keyring is available on Linux",
        "convenience unlock detail: OS keyring unavailable (this is not your VELK master "
        "password): keychain write failed: keyring convenience unlock unavailable",
        "configured agent target: codex-cli", "configured agent target: pi"}},
      {"unavailable without detail",
       {},
       false,
       "unavailable",
       "  ",
       {},
       {"convenience unlock was requested but no OS keyring is available on Linux"}},
      {"a detail alone says nothing when unlock was not unavailable",
       {},
       false,
       "disabled",
       "stale detail",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want = base;
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(setupNotes(c.agents, c.existing, c.state, c.detail, c.opts), want);
  }
}

TEST(SetupSummaryTexts, NextSteps) {
  // In a raw string \n remains a backslash and an n. The step therefore prints on one line, and
  // printf makes the line break once the user runs the command.
  const std::string mcp =
      R"(verify MCP with: printf '{"jsonrpc":"2.0","id":1,"method":"tools/list"}\n' | velk mcp)";
  const std::vector<std::string> adopt = {
      "the first time you use VELK in a project, it will adopt that project automatically",
      "inspect an adopted repo with: velk project status --project-root /path/to/repo"};
  const std::string locked =
      "future CLI commands still need VELK_MASTER_PASSWORD because convenience unlock is not "
      "active; give it to this shell before the next steps: read -rs VELK_MASTER_PASSWORD && "
      "export VELK_MASTER_PASSWORD";
  const std::vector<std::string> noKeyring = {
      "no OS keyring is available on Linux; this is not a VELK master-password rejection",
      "keep unlocking with VELK_MASTER_PASSWORD (convenience unlock needs an OS keyring)"};
  const std::string saved = "saved CLI config keeps VELK_HOME at /h";
  store::Binding bound;
  // "Zeta" sorts first because upper case precedes lower case in byte order, so the proof step of
  // a bound project names item C and reads @C.
  bound.Aliases = {{"secret_02", "B"}, {"db", "A"}, {"Zeta", "C"}};
  // This binding exists but has no aliases, which is a different case from the null pointer used
  // when there is no project.
  store::Binding empty;

  EXPECT_EQ(mcp.find('\n'), std::string::npos);
  EXPECT_NE(mcp.find("}\\n'"), std::string::npos) << "a backslash and n, not a line break";

  struct Case {
    std::string name;
    std::string root;
    std::string state;
    std::string detail;
    // The pointer is not owned; it refers to `bound` or `empty` above, which must outlive the
    // cases.
    const store::Binding* binding;
    std::vector<std::string> want;
  };
  // The MCP check comes first and the saved home last. Between them the password step appears for
  // every state but "enabled", followed by the two keyring lines when the state is "unavailable";
  // the detail text itself is not printed. The project part follows: with aliases, the status and
  // proof commands; without aliases, the status command and the two adoption hints; without a
  // project, the hints alone.
  const std::vector<Case> cases = {
      {"no project, enabled", "", "enabled", "", nullptr, {mcp, adopt[0], adopt[1], saved}},
      {"no project, disabled",
       "",
       "disabled",
       "",
       nullptr,
       {mcp, locked, adopt[0], adopt[1], saved}},
      {"no project, unavailable with detail",
       "",
       "unavailable",
       "keychain write failed",
       nullptr,
       {mcp, locked, noKeyring[0], noKeyring[1], adopt[0], adopt[1], saved}},
      {"bound project, disabled: the password comes before the steps that open the vault",
       "/p",
       "disabled",
       "",
       &bound,
       {mcp, locked, "review the repo binding with: velk project status --project-root '/p'",
        "run a brokered proof command: " + setupBrokeredProofCommand("/p", "@C"), saved}},
      {"bound project",
       "/it's",
       "enabled",
       "",
       &bound,
       {mcp, "review the repo binding with: velk project status --project-root '/it'\\''s'",
        "run a brokered proof command: " + setupBrokeredProofCommand("/it's", "@C"), saved}},
      {"project without aliases",
       "/p",
       "enabled",
       "",
       &empty,
       {mcp, "review the repo binding with: velk project status --project-root '/p'", adopt[0],
        adopt[1], saved}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(setupNextSteps(c.root, "/h", c.state, c.detail, c.binding), c.want);
  }
}

TEST(SetupConvenienceTexts, DetailAndRequiredError) {
  const base::Error keyring = store::ErrKeyringUnavailable;
  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  };
  // Keep the order, since the checks after the loop pick cases by index. The store's failure reads
  // as the keyring text, then "keychain write failed", then the keyring text again; the detail
  // drops the leading copy and keeps the rest. Errors that match no special case are passed
  // through with the white space at both ends trimmed.
  const std::vector<Case> cases = {
      {"no error", base::Error(), ""},
      {"blank message", base::Error::New("  "), ""},
      {"the keyring error itself", keyring, "OS keyring access did not complete during setup"},
      {"a deadline", base::Errorf(base::ErrDeadlineExceeded, "open: {}", base::ErrDeadlineExceeded),
       "OS keyring access did not complete during setup"},
      {"the store's keyring write failure",
       base::Errorf(keyring, "{}: keychain write failed: {}", keyring, keyring),
       "keychain write failed: keyring convenience unlock unavailable"},
      {"anything else", base::Error::New("  something odd \n"), "something odd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(setupConvenienceUnlockDetail(c.err), c.want);
  }
  EXPECT_TRUE(setupConvenienceUnlockUnavailable(cases[4].err));
  // A deadline counts as an unavailable keyring just as the store's own keyring error does, while
  // an unrelated error does not.
  EXPECT_TRUE(setupConvenienceUnlockUnavailable(cases[3].err));
  EXPECT_FALSE(setupConvenienceUnlockUnavailable(cases[5].err));

  // A blank detail adds nothing, so the message does not end in a dangling colon.
  EXPECT_EQ(setupConvenienceUnlockRequiredError(" ").message(),
            "convenience unlock was required but is unavailable");
  EXPECT_EQ(setupConvenienceUnlockRequiredError("no access").message(),
            "convenience unlock was required but is unavailable: no access");
}

TEST(SetupEnvironment, SetAndPutBack) {
  // The guard fixes the starting point whatever environment the tests run in: one variable has a
  // value and the other does not exist.
  testsupport::EnvGuard guard({{"SETUP_ENV_SET", "before"}, {"SETUP_ENV_UNSET", std::nullopt}});
  auto undoSet = setupSetEnv("SETUP_ENV_SET", "during");
  auto undoUnset = setupSetEnv("SETUP_ENV_UNSET", "");
  // Both results are checked before use, because the undo functions are reached by dereferencing
  // them.
  ASSERT_TRUE(undoSet && undoUnset);
  EXPECT_EQ(base::Environment::System().processes.Getenv("SETUP_ENV_SET"), "during");
  // Setting a variable to the empty string leaves it present with an empty value, which is not the
  // same as unset; the last check after the undo tells the two apart.
  EXPECT_EQ(base::Environment::System().processes.Getenv("SETUP_ENV_UNSET"), "");
  (*undoUnset)();
  (*undoSet)();
  EXPECT_EQ(base::Environment::System().processes.Getenv("SETUP_ENV_SET"), "before");
  EXPECT_FALSE(base::Environment::System().processes.Getenv("SETUP_ENV_UNSET"))
      << "a variable that was unset is removed again";

  auto refused = setupSetEnv("BAD=NAME", "x");
  EXPECT_FALSE(refused) << "a name the environment cannot hold is an error";
  // An equals sign separates name from value in the environment, so a careless write could have
  // created BAD with the value "NAME=x". The refusal must leave no such variable behind.
  EXPECT_FALSE(base::Environment::System().processes.Getenv("BAD"));
}

}  // namespace
}  // namespace velk::app::setupops
