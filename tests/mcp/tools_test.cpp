// The tools against a real vault in a scratch home: the daemon session is replaced by a fake
// that hands out tokens, so grants and leases are decided by the vault as in production.
#include "mcp/tools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "mcp/tool_reply.hpp"
#include "mcp_fixture.hpp"
#include "store/envelope.hpp"
#include "support/cheap_kdf.hpp"

namespace velk::mcp {
namespace {

namespace fs = std::filesystem;
using testing::callLine;
using testing::HomeTest;
using testing::replies;
using testsupport::EnvGuard;

// Seeded as the value of API_KEY by the fixture. The redact, check and secret_get tests search
// replies for this exact text, so it must stay longer than the five-byte value that redaction
// leaves alone.
constexpr char kSecret[] = "sk-test-4711-abcdef";

// Records the session requests and answers them like the daemon would for one project.
struct FakeDaemon {
  // One request as the opener received it. An empty token means the connection asked for a new
  // session, while a filled one asks for that session to be resolved.
  struct Call {
    std::string token;
    std::string hostLabel;
    std::string consumer;
  };
  std::vector<Call> calls;
  // Counts only the sessions opened for an empty token. It is raised before use, so the first
  // session has token "tok-1" and ID "id-tok-1", which the list tests expect literally.
  int opened = 0;
  bool agentSafeResolves = true;  // whether a resolved session is agent-safe
  // Consumer name given to a session resolved from a token. A newly opened session takes the
  // consumer of the request instead.
  std::string consumerOfResolved;
};

// The fixture keeps one vault, one git project and one fake daemon for the length of a test.
// `serve` and `call` start a new connection each time, so what a connection caches is lost between
// them, while vault contents and `daemon_` carry over. Tests that need one connection across
// several calls either join the lines into one `serve` input or build a `Connection` and use
// `callTool`. `h_` is a separate handle on the same vault, used to change it from outside the
// connection under test.
class ToolsTest : public HomeTest {
 protected:
  // The initialisers run in the order the members are declared, so the password is in the
  // environment before the body creates and opens the vault. The root is made canonical because a
  // temporary directory can be reached through a symbolic link, and the tests compare this path as
  // plain text.
  ToolsTest()
      : pw_("VELK_MASTER_PASSWORD", store::testing::kPassword),
        project_(fs::canonical(dir_.path()).string() + "/project"),
        session_([this](const base::Context& ctx, std::string_view root, std::string_view token,
                        std::string_view host,
                        std::string_view consumer) -> base::Result<brokerops::BrokerSession> {
          // Recorded before the token is checked, so refused requests show up in `calls` as well.
          daemon_.calls.push_back({std::string(token), std::string(host), std::string(consumer)});
          brokerops::BrokerSession s;
          if (!token.empty()) {
            // `rfind` with position 0 is a prefix test. Any token starting with "tok-" resolves,
            // even one that was not handed out here, which is how tests can use "tok-plain" and
            // "tok-9". A token such as "gone" gets the error for a stale session.
            if (token.rfind("tok-", 0) != 0) {
              return base::Fail(base::NewError("resolve session: session not found"));
            }
            s.Token = std::string(token);
            s.Session.AgentSafe = daemon_.agentSafeResolves;
            s.Session.ConsumerName = daemon_.consumerOfResolved;
          } else {
            s.Token = "tok-" + std::to_string(++daemon_.opened);
            // A new session is agent-safe exactly when the request names a consumer, whereas for a
            // resolved one the test decides through `agentSafeResolves`.
            s.Session.AgentSafe = !consumer.empty();
            s.Session.ConsumerName = std::string(consumer);
          }
          s.Session.ID = "id-" + s.Token.str();
          // The root is echoed back without a check, so this fake does not tie a token to one
          // project.
          s.Session.ProjectRoot = std::string(root);
          return s;
        }) {
    fs::create_directories(project_);
    auto git = base::RunCapture(
        base::Background(),
        base::SpawnOptions{.path = "/usr/bin/git", .argv = {"git", "init", "-q", project_}}, "");
    // A constructor cannot use the ASSERT macros, because they return from the function. A failure
    // here is therefore reported, but the test body still runs.
    EXPECT_TRUE(git && git->status.exited && git->status.code == 0);
    h_.emplace(InitAndOpen());
    // The item is stored in the vault but not bound to the project. Tests that want it listed call
    // `BindItemAlias` first; without that a permitted listing has no rows.
    auto item = h_->UpsertItem("API_KEY", "kv", kSecret, {});
    EXPECT_TRUE(item) << item.error().message();
  }

  // Serves `input` on a fresh connection whose sessions come from the fake daemon.
  std::string serve(const std::string& input) { return testing::serve(input, nullptr, session_); }

  // One tool call on a fresh connection.
  base::Json call(const std::string& tool, const base::Json& args) {
    // The null value returned for an empty reply list keeps `r[0]` from reading past the end after
    // the size check has failed, since EXPECT does not stop the function.
    auto r = replies(serve(callLine(1, tool, args)));
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? base::Json() : r[0];
  }
  // Takes its argument by value so that callers can pass a literal. Passing `{}` gives a null
  // value, which the string subscript turns into an object holding just project_root.
  base::Json withRoot(base::Json args) {
    args["project_root"] = project_;
    return args;
  }

  EnvGuard pw_;
  std::string project_;
  FakeDaemon daemon_;
  // The function captures `this`, so a connection that holds it must not be used after the fixture
  // is gone.
  SessionOpener session_;  // answers like `daemon_`
  // Optional because the handle can only be filled in the constructor body, once the vault exists.
  std::optional<store::Handle> h_;
};

TEST_F(ToolsTest, ListNeedsAProjectLeaseAndSaysHowToGetOne) {
  base::Json denied = call("velk_list", withRoot({}));
  EXPECT_EQ(denied["error"]["code"], -32000);
  // The same text is expected twice: after "; " at the end of the message, for clients that show
  // only that, and alone in the `hint` field of the error data.
  const std::string hint =
      "retry the same tool call with grant_project=once after approving this operation; "
      "session or window scopes require an explicit broader approval";
  const std::string message = denied["error"]["message"];
  EXPECT_TRUE(message.ends_with("; " + hint)) << message;
  const base::Json& data = denied["error"]["data"];
  EXPECT_EQ(data["requirement"], "project_lease");
  EXPECT_EQ(data["grant_field"], "grant_project");
  EXPECT_EQ(data["hint"], hint);
  EXPECT_EQ(data["once_consumed"], false);
  EXPECT_EQ(data["operation"], "list");
  EXPECT_EQ(data["item_name"], "");
  // Pins the number of fields. The lines above check six by name, so a field added to or dropped
  // from the error data fails here.
  EXPECT_EQ(data.size(), 7u);
}

// Traces one connection through four calls. The first is allowed by its own once grant, the second
// is refused because that grant is spent, the third grants for the session, and the fourth passes
// no grant and relies on the third.
TEST_F(ToolsTest, ListLeaseScopesAcrossOneConnection) {
  // once: this call only; session: the rest of the connection.
  const std::string out = serve(callLine(1, "velk_list", withRoot({{"grant_project", "once"}})) +
                                callLine(2, "velk_list", withRoot({})) +
                                callLine(3, "velk_list", withRoot({{"grant_project", "session"}})) +
                                callLine(4, "velk_list", withRoot({})));
  auto r = replies(out);
  ASSERT_EQ(r.size(), 4u) << out;
  EXPECT_EQ(r[0]["result"]["isError"], false) << r[0];
  EXPECT_EQ(r[1]["error"]["data"]["requirement"], "project_lease") << r[1];
  EXPECT_TRUE(r[2].contains("result")) << r[2];
  EXPECT_TRUE(r[3].contains("result")) << r[3];
  const base::Json& list = r[3]["result"]["structuredContent"];
  EXPECT_EQ(list["lease_active"], true);
  EXPECT_EQ(list["session_id"], "id-tok-1");
  // API_KEY is in the vault but not exposed in this project, so the list is an empty array rather
  // than null.
  EXPECT_EQ(list["visible"], base::Json::array());
  // One session for the connection: opened once, then resolved from the cache.
  EXPECT_EQ(daemon_.opened, 1);
  // The opener is asked for each of the four tool calls, the refused one included. Only the first
  // request has an empty token, and the others carry "tok-1", which is why `opened` stays at 1.
  ASSERT_EQ(daemon_.calls.size(), 4u);
  EXPECT_EQ(daemon_.calls[3].token, "tok-1");
  EXPECT_EQ(daemon_.calls[0].hostLabel, "mcp-stdio");
}

// Scope names are matched with their case: "once" is accepted in the other tests, while "Once" is
// refused and quoted back unchanged.
TEST_F(ToolsTest, ListRejectsAnUnknownScope) {
  base::Json r = call("velk_list", withRoot({{"grant_project", "Once"}}));
  EXPECT_EQ(r["error"]["message"], "unsupported grant scope \"Once\"");
}

// The rows are the project view's references in their record form, and the reply's text is
// the indented form of its structured content.
TEST_F(ToolsTest, ListRowsAreTheProjectViewsReferences) {
  // The three items differ in kind, policy and classification, so the comparison covers more than
  // rows filled with defaults.
  store::ItemMetadata config;
  config.Policy = "session";
  ASSERT_TRUE(h_->UpsertItem("BASE_URL", "kv", "https://example.test", config));
  ASSERT_TRUE(h_->SetItemClassification("BASE_URL", "configuration"));
  ASSERT_TRUE(h_->UpsertItem("CERT", "file", "-----BEGIN-----", {}));
  for (const char* name : {"API_KEY", "BASE_URL", "CERT"}) {
    ASSERT_TRUE(h_->BindItemAlias(base::Background(), project_, name));
  }
  // Uses `serve` instead of `call` because the raw line is needed below; parsing it would hide
  // differences in key order or escaping.
  const std::string line = serve(callLine(1, "velk_list", withRoot({{"grant_project", "once"}})));
  auto replied = replies(line);
  ASSERT_EQ(replied.size(), 1u) << line;
  const base::Json& r = replied[0];
  ASSERT_TRUE(r.contains("result")) << r;
  const base::Json& list = r["result"]["structuredContent"];
  // The line is written straight from the rows: byte for byte the line of the decoded map.
  EXPECT_EQ(line, ToolResultLine("1", list, false));
  auto view = h_->ResolveBindingView(base::Background(), project_);
  ASSERT_TRUE(view) << view.error().message();
  base::Json want = base::Json::array();
  for (const store::VisibleReference& ref : view->References) {
    want.push_back(base::Json(store::ToJson(ref)));
  }
  // Guards the comparison that follows, which would also hold if both sides were empty.
  ASSERT_EQ(want.size(), 3u);
  EXPECT_EQ(list["visible"], want);
  EXPECT_EQ(r["result"]["content"][0]["text"], base::EncodeIndent(list));
}

// The consumer name is set with blanks around it and must arrive trimmed, both as "claude" and
// inside the label "agent:claude". The inherited token is tried first, resolves to a session that
// is not agent-safe, and is dropped in favour of a new session. That explains the two requests,
// the second with an empty token.
TEST_F(ToolsTest, AgentConsumerSessionsAreAgentSafe) {
  EnvGuard consumer("VELK_AGENT_CONSUMER", " claude ");
  EnvGuard inherited("VELK_SESSION_TOKEN", "tok-plain");
  daemon_.agentSafeResolves = false;  // the inherited session is an ordinary one
  base::Json r = call("velk_list", withRoot({{"grant_project", "once"}}));
  EXPECT_TRUE(r.contains("result")) << r;
  ASSERT_EQ(daemon_.calls.size(), 2u);
  EXPECT_EQ(daemon_.calls[0].token, "tok-plain");
  EXPECT_EQ(daemon_.calls[1].token, "");
  EXPECT_EQ(daemon_.calls[1].consumer, "claude");
  EXPECT_EQ(daemon_.calls[1].hostLabel, "agent:claude");

  // An explicit ordinary session is refused, never used in place of a protected one.
  base::Json refused =
      call("velk_list", withRoot({{"grant_project", "once"}, {"session_token", "tok-plain"}}));
  EXPECT_EQ(refused["error"]["code"], -32000);
  EXPECT_NE(std::string(refused["error"]["message"]).find("not an agent-safe session"),
            std::string::npos);
}

// The same unusable token is treated differently by its source. From the environment it is passed
// over and a new session is opened, so the call succeeds. As an explicit argument it fails the
// call, and the error tells the caller to leave it out.
TEST_F(ToolsTest, StaleTokens) {
  EnvGuard inherited("VELK_SESSION_TOKEN", "gone");
  base::Json r = call("velk_list", withRoot({{"grant_project", "once"}}));
  EXPECT_TRUE(r.contains("result")) << r;
  base::Json explicitStale =
      call("velk_list", withRoot({{"grant_project", "once"}, {"session_token", "gone"}}));
  EXPECT_EQ(explicitStale["error"]["message"],
            "resolve session: session not found; explicit session_token is stale or bound to "
            "another project, omit session_token to let MCP open a fresh local session");
}

TEST_F(ToolsTest, RedactReplacesStoredValuesOfSixBytesOrMore) {
  // Five bytes, one below the limit in the test's name, so this value must survive in the text
  // although it is stored in the vault.
  ASSERT_TRUE(h_->UpsertItem("SHORT", "kv", "abcde", {}));
  base::Json r = call("velk_redact", {{"text", std::string("key=") + kSecret + " short=abcde"}});
  const base::Json& out = r["result"]["structuredContent"];
  EXPECT_EQ(out["redacted"], true);
  EXPECT_EQ(out["suppressed"], false);
  const std::string text = out["text"];
  EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  EXPECT_NE(text.find("short=abcde"), std::string::npos) << text;

  // A call without `text` is answered like one with empty text and is not an error.
  base::Json empty = call("velk_redact", base::Json::object());
  EXPECT_EQ(empty["result"]["structuredContent"]["text"], "");
  EXPECT_EQ(empty["result"]["structuredContent"]["redacted"], false);
}

TEST_F(ToolsTest, CheckFindsAStoredValueInTheWorkingTree) {
  // The file is neither staged nor committed, so the match shows that the default scan reads
  // untracked files of the working tree.
  std::ofstream(project_ + "/config.txt") << "token: " << kSecret << "\n";
  base::Json r = call("velk_check", withRoot({{"grant_project", "once"}}));
  ASSERT_TRUE(r.contains("result")) << r;
  EXPECT_EQ(r["result"]["isError"], false);
  const base::Json& out = r["result"]["structuredContent"];
  // The inner pairs of strings become one JSON object, so this is an array with a single match.
  // The path is relative to the project root.
  EXPECT_EQ(out["matches"],
            base::Json::array({{{"path", "config.txt"}, {"item_name", "API_KEY"}}}));
  EXPECT_EQ(out["complete"], true);
  EXPECT_FALSE(out["stats"].contains("vault_ms"));
}

TEST_F(ToolsTest, CheckReportsSkippedSourcesAsAnIncompleteScan) {
  // 5 << 20 is 5,242,880 bytes, large enough for the scan to skip the file instead of reading it.
  std::ofstream(project_ + "/big.bin") << std::string(5 << 20, 'a');
  base::Json failed =
      call("velk_check", withRoot({{"grant_project", "once"}, {"fail_on_skipped", true}}));
  ASSERT_TRUE(failed.contains("result")) << failed;
  // With `fail_on_skipped` the call still returns a result, marked as an error, so the client
  // receives the list of skipped files along with the reason.
  EXPECT_EQ(failed["result"]["isError"], true);
  const base::Json& out = failed["result"]["structuredContent"];
  EXPECT_EQ(out["complete"], false);
  EXPECT_EQ(out["skipped"][0]["path"], "big.bin");
  EXPECT_EQ(out["error"], base::Json({{"code", "E_SCAN_INCOMPLETE"},
                                      {"message", "1 source(s) skipped without being scanned"}}));

  // The same tree without the switch: the call succeeds, but `complete` is still false, so a
  // caller has to read that field to know that files were left out.
  base::Json lenient = call("velk_check", withRoot({{"grant_project", "once"}}));
  EXPECT_EQ(lenient["result"]["isError"], false);
  EXPECT_EQ(lenient["result"]["structuredContent"]["complete"], false);
}

// The string "true" is not converted, and an explicit null is refused rather than taken as absent.
// The empty `calls` shows that arguments are checked before a session is requested.
TEST_F(ToolsTest, CheckRefusesNonBooleanSwitches) {
  base::Json r = call("velk_check", withRoot({{"staged", "true"}}));
  EXPECT_EQ(r["error"]["message"], "staged must be a boolean");
  r = call("velk_check", withRoot({{"fail_on_skipped", nullptr}}));
  EXPECT_EQ(r["error"]["message"], "fail_on_skipped must be a boolean");
  EXPECT_TRUE(daemon_.calls.empty());
}

TEST_F(ToolsTest, CheckStagedWithNothingStaged) {
  base::Json r = call("velk_check", withRoot({{"grant_project", "once"}, {"staged", true}}));
  ASSERT_TRUE(r.contains("result")) << r;
  EXPECT_EQ(r["result"]["structuredContent"]["walker"], "git-staged");
  // With nothing staged `matches` is null, not an empty array, so clients have to accept both
  // forms.
  EXPECT_TRUE(r["result"]["structuredContent"]["matches"].is_null());
}

TEST_F(ToolsTest, SecretGetReportsMetadataAndRecovery) {
  // Sets up three cases: API_KEY will be exposed in this project, LOOSE is bound to no project,
  // and ELSEWHERE is bound only to another one. The replies must tell LOOSE apart from a missing
  // name, but not ELSEWHERE.
  ASSERT_TRUE(h_->UpsertItem("LOOSE", "kv", "loose-value-1", {}));
  ASSERT_TRUE(h_->UpsertItem("ELSEWHERE", "kv", "elsewhere-value", {}));
  const std::string other = fs::canonical(dir_.path()).string() + "/other";
  fs::create_directories(other);
  ASSERT_TRUE(
      h_->UpsertBinding(base::Background(), other, {{"secret_09", "ELSEWHERE"}}, "auto", false));
  // Bind the project (auto-protection) and expose API_KEY in it.
  ASSERT_TRUE(call("velk_list", withRoot({{"grant_project", "once"}})).contains("result"));
  {
    // This handle is opened after the listing, so it starts from the vault as that call left it.
    auto fresh = store_.OpenWithPassword(base::Background(), store::testing::kPassword);
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(fresh->BindItemAlias(base::Background(), project_, "API_KEY"));
  }

  // The session grant in the first call covers the other four, as all five lines run on one
  // connection. The value must not appear anywhere in the output, so the raw text is searched
  // before it is parsed.
  const std::string out =
      serve(callLine(1, "velk_secret_get",
                     withRoot({{"name", "API_KEY"}, {"grant_project", "session"}})) +
            callLine(2, "velk_secret_get", withRoot({{"name", "LOOSE"}})) +
            callLine(3, "velk_secret_get", withRoot({{"name", "ELSEWHERE"}})) +
            callLine(4, "velk_secret_get", withRoot({{"name", "NOPE"}})) +
            callLine(5, "velk_secret_get", withRoot({{"name", "API_KEY "}})));
  EXPECT_EQ(out.find(kSecret), std::string::npos);
  auto r = replies(out);
  ASSERT_EQ(r.size(), 5u) << out;
  const base::Json& exposed = r[0]["result"]["structuredContent"];
  EXPECT_EQ(exposed["exists"], true);
  EXPECT_EQ(exposed["available_in_project"], true);
  // The binding was made without naming an alias, and the project's first one is "secret_01".
  EXPECT_EQ(exposed["reference"], "secret_01");
  EXPECT_EQ(exposed["named_reference"], "@API_KEY");
  EXPECT_EQ(exposed["classification"], "confidential");
  EXPECT_EQ(exposed["project_root"], project_);
  EXPECT_EQ(exposed["recovery"]["status"], "available");
  EXPECT_FALSE(exposed["recovery"].contains("cli_args"));

  const base::Json& loose = r[1]["result"]["structuredContent"];
  EXPECT_EQ(loose["exists"], true);
  EXPECT_EQ(loose["available_in_project"], false);
  EXPECT_EQ(loose["reference"], "");
  EXPECT_EQ(loose["recovery"]["status"], "not_exposed_in_project");
  EXPECT_EQ(loose["recovery"]["cli_args"],
            base::Json({"velk", "secret", "expose", "LOOSE", "--project-root", project_}));

  // Exposed only elsewhere reads exactly like a missing name.
  base::Json elsewhere = r[2]["result"]["structuredContent"];
  base::Json missing = r[3]["result"]["structuredContent"];
  EXPECT_FALSE(elsewhere.contains("kind"));
  EXPECT_EQ(elsewhere["recovery"]["status"], "missing_in_vault");
  // The requested name, and what is built from it, are the only permitted differences. These
  // fields are removed from both replies and the rest must be equal, so that a caller cannot learn
  // that another project holds the item.
  elsewhere.erase("name");
  elsewhere.erase("named_reference");
  elsewhere["recovery"].erase("cli_args");
  missing.erase("name");
  missing.erase("named_reference");
  missing["recovery"].erase("cli_args");
  EXPECT_EQ(elsewhere, missing);

  // The lookup takes the name as given, so "API_KEY " with its trailing blank does not exist. The
  // suggested reference is built from the trimmed name.
  const base::Json& blankTail = r[4]["result"]["structuredContent"];
  EXPECT_EQ(blankTail["exists"], false);
  EXPECT_EQ(blankTail["named_reference"], "@API_KEY");
}

TEST_F(ToolsTest, SecretGetNeedsNameAndProjectRoot) {
  EXPECT_EQ(call("velk_secret_get", withRoot({}))["error"]["message"], "name is required");
  EXPECT_EQ(call("velk_secret_get", {{"name", "API_KEY"}})["error"]["message"],
            "project_root is required");
}

// The disabled tool gets an error of its own that says how to switch it on, while an unknown name,
// the empty one included, gets the plain "unsupported tool" message.
TEST_F(ToolsTest, HiddenToolsAreRefusedWhileSwitchedOff) {
  base::Json r = call("velk_secret_add", {{"name", "X"}, {"value", "y"}});
  EXPECT_EQ(r["error"]["message"],
            "velk_secret_add is disabled by default because it mutates vault or project secret "
            "state through the MCP transcript; use the velk CLI or set "
            "VELK_MCP_ENABLE_UNSAFE_SECRET_WRITE_TOOLS=1 only in a trusted local harness");
  EXPECT_EQ(call("velk_nope", {})["error"]["message"], "unsupported tool \"velk_nope\"");
  EXPECT_EQ(call("", {})["error"]["message"], "unsupported tool \"\"");
}

TEST_F(ToolsTest, ResultsEscapeMarkupCharacters) {
  // The raw line is searched because parsing would turn the escapes back into characters. The text
  // content is JSON held inside a JSON string, so its backslashes are doubled, while the
  // structured content has them once.
  const std::string out = serve(callLine(1, "velk_redact", {{"text", "a<b>&c"}}));
  EXPECT_NE(out.find(R"(\"text\": \"a\\u003cb\\u003e\\u0026c\")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("text":"a\u003cb\u003e\u0026c")"), std::string::npos) << out;
}

// The connection keeps the derived key: one derivation for many calls, a new one when the
// password wrap changes, and a wrong password is still refused.
TEST_F(ToolsTest, OneKeyDerivationPerConnectionWhileTheWrapIsUnchanged) {
  std::atomic<int> derivations = 0;
  base::Environment env = testsupport::CheapKdf(base::Environment::System());
  // The wrapper captures a copy of the function it replaces. Calling
  // `env.passwordHashing.Argon2id` from inside it would call the wrapper itself without end.
  env.passwordHashing.Argon2id = [&, real = env.passwordHashing.Argon2id](auto... args) {
    ++derivations;
    return real(args...);
  };
  std::string input;
  for (int i = 0; i < 5; ++i) input += callLine(i, "velk_redact", {{"text", "x"}});
  EXPECT_EQ(replies(testing::serve(input, nullptr, session_, &env)).size(), 5u);
  EXPECT_EQ(derivations, 1);

  derivations = 0;
  Connection conn(env);
  ASSERT_TRUE(openHandle(base::Background(), env, &conn));
  ASSERT_TRUE(openHandle(base::Background(), env, &conn));
  EXPECT_EQ(derivations, 1);
  // Changes the password wrap through another handle, while the environment still holds the old
  // password. The counter is reset afterwards, so only the opens that follow are counted.
  ASSERT_FALSE(h_->RekeyPassword(base::Background(), store::testing::kPassword, "new password!"));
  derivations = 0;
  auto stale = openHandle(base::Background(), env, &conn);
  ASSERT_FALSE(stale) << "the old password still opened the vault";
  EXPECT_TRUE(base::Is(stale.error(), store::ErrInvalidMasterPassword));
  EnvGuard newPassword("VELK_MASTER_PASSWORD", "new password!");
  ASSERT_TRUE(openHandle(base::Background(), env, &conn));
  ASSERT_TRUE(openHandle(base::Background(), env, &conn));
  // Two derivations for three opens: one for the refused old password, one for the new password,
  // and none for the last open, which uses the key just kept.
  EXPECT_EQ(derivations, 2);
}

// Every call opens the vault as it is when the call starts: a change that anyone else made
// before a call is seen by that call, whether the file was rewritten or replaced by an older copy.
TEST_F(ToolsTest, ListSeesEveryChangeMadeBeforeTheCall) {
  ASSERT_TRUE(h_->BindItemAlias(base::Background(), project_, "API_KEY"));
  const base::Environment env = testsupport::CheapKdf(base::Environment::System());
  Connection conn(env);
  conn.ensureSession = session_;
  auto listedItems = [&](const base::Json& args) {
    // Calls the tool directly with a connection that lives through the whole test, so the vault
    // can be changed between calls on the same connection.
    ToolResult r = callTool(base::Background(), &conn, "velk_list", withRoot(args));
    EXPECT_FALSE(r.error) << r.error.message();
    std::vector<std::string> items;
    // The parsed result is kept in a named variable because the loop refers into it; a temporary
    // could be destroyed before the first row is read.
    const base::Json listed = testing::resultMap(r);
    for (const base::Json& row : listed["visible"]) items.push_back(row["item_name"]);
    return items;
  };
  auto readVault = [&] {
    std::ifstream in(paths_.StatePath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // The first call grants the session's lease (a write of its own); the next reads the vault.
  ASSERT_EQ(listedItems({{"grant_project", "session"}}), std::vector<std::string>{"API_KEY"});
  ASSERT_EQ(listedItems({}), std::vector<std::string>{"API_KEY"});
  // The copy is taken after the session lease has been granted. Restoring it later takes OTHER_KEY
  // away but keeps the lease, so the last step can still list without a grant.
  const std::string before = readVault();

  struct Step {
    std::string name;
    std::function<void()> change;
    std::vector<std::string> want;
  };
  const std::vector<Step> steps = {
      {"another handle exposes a second item",
       [&] {
         ASSERT_TRUE(h_->UpsertItem("OTHER_KEY", "kv", "sk-other-0815-xyz", {}));
         ASSERT_TRUE(h_->BindItemAlias(base::Background(), project_, "OTHER_KEY"));
       },
       {"API_KEY", "OTHER_KEY"}},
      {"nothing changed", [] {}, {"API_KEY", "OTHER_KEY"}},
      {"the file is replaced by the copy read before",
       [&] {
         // The temporary stream closes at the end of its statement, so the copy is fully written
         // before the rename. The rename puts another file under the vault's name instead of
         // rewriting the existing one.
         const std::string tmp = paths_.StatePath + ".restore";
         std::ofstream(tmp, std::ios::binary) << before;
         fs::rename(tmp, paths_.StatePath);
       },
       {"API_KEY"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // An ASSERT that fails inside `change` returns only from that lambda, so the listing below
    // still runs and reports under the step's name.
    step.change();
    EXPECT_EQ(listedItems({}), step.want);
  }
}

// The check of the vault file against the kept records reads its authentication tag: a file
// changed there in place (same name, same size) is opened afresh, and fails as damaged.
TEST_F(ToolsTest, AVaultFileWhoseTagChangedInPlaceIsNotTakenForTheKeptOne) {
  ASSERT_TRUE(h_->BindItemAlias(base::Background(), project_, "API_KEY"));
  const base::Environment env = testsupport::CheapKdf(base::Environment::System());
  Connection conn(env);
  conn.ensureSession = session_;
  auto list = [&](const base::Json& args) {
    return callTool(base::Background(), &conn, "velk_list", withRoot(args));
  };
  ASSERT_FALSE(list({{"grant_project", "session"}}).error);
  ASSERT_FALSE(list({}).error);  // kept from here on
  ASSERT_FALSE(list({}).error);
  std::error_code ec;
  fs::remove(paths_.StatePath + ".prev", ec);  // no previous copy to fall back on

  std::fstream file(paths_.StatePath, std::ios::in | std::ios::out | std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), {}};
  const size_t key = bytes.find("\"data\"");
  ASSERT_NE(key, std::string::npos);
  // The search starts from the "data" key so that a ciphertext stored earlier in the file is not
  // picked. The opening text `"ciphertext": "` is 15 characters long, so adding 15 lands on the
  // first character of the value, and the next quote ends it.
  const size_t end = bytes.find("\"", bytes.find("\"ciphertext\": \"", key) + 15);
  ASSERT_NE(end, std::string::npos);
  // Among the last characters of the sealed state's text: the tag's.
  const size_t at = end - 6;
  // A file stream needs a seek between reading and writing, and this one also sets the place to
  // change.
  file.seekp(static_cast<std::streamoff>(at));
  // Picks a character that differs from the present one, so the file does change while its size
  // stays the same.
  file.put(bytes[at] == 'A' ? 'B' : 'A');
  file.close();

  ToolResult r = list({});
  ASSERT_TRUE(r.error) << "answered from the kept records";
  EXPECT_NE(r.error.message().find("decrypt state"), std::string::npos) << r.error.message();
}

// A listing on a vault file that did not change is answered from the records a previous one
// kept, without their values; a change made during such a call (a once lease spent) is made to
// the vault file's whole state, and every call decides as a fresh open would.
TEST_F(ToolsTest, ListingsFromTheKeptRecordsChangeTheWholeVaultAndDecideAsAFreshOpen) {
  // API_KEY is exposed and OTHER_KEY is not, so a listing has exactly one row, while the vault
  // also holds a value that no listing touches. Losing that value would show that a partial state
  // had been written back.
  ASSERT_TRUE(h_->BindItemAlias(base::Background(), project_, "API_KEY"));
  ASSERT_TRUE(h_->UpsertItem("OTHER_KEY", "kv", "sk-other-0815-xyz", {}));
  const base::Environment env = testsupport::CheapKdf(base::Environment::System());
  Connection conn(env);
  conn.ensureSession = session_;
  // The error of a listing, or "" when it listed API_KEY.
  auto list = [&](const base::Json& args) -> std::string {
    ToolResult r = callTool(base::Background(), &conn, "velk_list", withRoot(args));
    if (r.error) return r.error.message();
    const base::Json listed = testing::resultMap(r);
    EXPECT_EQ(listed["visible"].size(), 1u) << listed.dump();
    return "";
  };
  auto values = [&] {
    auto st = store::Store::New(env);
    EXPECT_TRUE(st);
    auto h = st->OpenWithPassword(base::Background(), store::testing::kPassword);
    EXPECT_TRUE(h) << h.error().message();
    std::map<std::string, std::string> out;
    if (!h) return out;
    for (const auto& [id, item] : h->state().items) {
      out[item.Name] = item.Value ? item.Value->str() : "<none>";
    }
    return out;
  };
  const std::map<std::string, std::string> stored = values();
  ASSERT_EQ(stored.at("API_KEY"), kSecret);
  const std::string bindingID = h_->state().bindings.at(project_).ID;
  // Plants a once lease for a session the connection did not open. "tok-9" has the prefix the fake
  // daemon resolves, so a step can use this lease by passing the token explicitly.
  ASSERT_TRUE(h_->GrantProjectLease(bindingID, "tok-9", "once", std::chrono::minutes(15)));

  const std::string leaseRequired = "project_lease_required";
  struct Step {
    std::string name;
    base::Json args;
    std::string wantError;  // a part of the error, or "" for a listing
  };
  // The order matters, since each step depends on the leases and kept records left by those before
  // it. Steps without a token run in the connection's own session, which still has its lease after
  // the steps with "tok-9", so an explicit token does not take the place of the cached one.
  const std::vector<Step> steps = {
      {"a session lease is granted", {{"grant_project", "session"}}, ""},
      {"the vault is read and its records kept", {}, ""},
      {"answered from the kept records", {}, ""},
      {"another session's once lease is spent", {{"session_token", "tok-9"}}, ""},
      {"which is gone for the next call", {{"session_token", "tok-9"}}, leaseRequired},
      {"the records are kept again", {}, ""},
      {"a once grant is answered by the session's active lease", {{"grant_project", "once"}}, ""},
      {"which stays", {}, ""},
      {"another session without a lease", {{"session_token", "tok-9"}}, leaseRequired},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string err = list(step.args);
    if (step.wantError.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(step.wantError), std::string::npos) << err;
    }
    // Checked after refused steps too, because a refusal must leave the stored values alone just
    // as a listing does.
    EXPECT_EQ(values(), stored);
  }
}

// Every listing merges the project's manifest afresh, one answered from the kept records too.
TEST_F(ToolsTest, ListingsFromTheKeptRecordsReadTheManifestAfresh) {
  // API_KEY is exposed as "secret_01" by the vault itself, so that alias is listed whatever the
  // manifest adds. OTHER_KEY is stored but not exposed, which makes a manifest reference to it an
  // error.
  ASSERT_TRUE(h_->BindItemAlias(base::Background(), project_, "API_KEY"));
  ASSERT_TRUE(h_->UpsertItem("OTHER_KEY", "kv", "sk-other-0815-xyz", {}));
  const base::Environment env = testsupport::CheapKdf(base::Environment::System());
  Connection conn(env);
  conn.ensureSession = session_;
  // The aliases listed, or the error.
  auto listed = [&](const base::Json& args) -> std::string {
    ToolResult r = callTool(base::Background(), &conn, "velk_list", withRoot(args));
    if (r.error) return "error: " + r.error.message();
    std::string aliases;
    const base::Json map = testing::resultMap(r);
    for (const base::Json& row : map["visible"]) {
      aliases += row["alias"].get<std::string>() + " ";
    }
    return aliases;
  };
  ASSERT_EQ(listed({{"grant_project", "session"}}), "secret_01 ");
  const std::string manifestPath = project_ + "/.velk.manifest.json";
  // Builds the JSON by joining strings without escaping, so the alias and item must not contain
  // quotes or backslashes.
  auto manifest = [](const std::string& alias, const std::string& item) {
    return R"({"version": "v1", "references": [{"alias": ")" + alias + R"(", "item": ")" + item +
           R"("}]})";
  };
  struct Step {
    std::string name;
    std::optional<std::string> manifest;  // none: no manifest
    std::string want;
  };
  // The vault file stays the same throughout these steps, so each change in the answer comes from
  // the manifest. The last step shows that neither the extra alias nor the error outlives the
  // file.
  const std::vector<Step> steps = {
      {"no manifest", std::nullopt, "secret_01 "},
      {"no manifest, answered from the kept records", std::nullopt, "secret_01 "},
      {"a manifest alias of an exposed item", manifest("secret_02", "API_KEY"),
       "secret_01 secret_02 "},
      {"a manifest alias of an item not exposed", manifest("secret_03", "OTHER_KEY"),
       "error: project \"" + project_ +
           "\" references missing secret \"OTHER_KEY\" as \"secret_03\"; create it with `velk "
           "secret add --vault-only OTHER_KEY` or remove the reference from .velk.manifest.json"},
      {"the manifest removed", std::nullopt, "secret_01 "},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.manifest) {
      ASSERT_FALSE(base::WriteFileAtomic(manifestPath, *step.manifest));
    } else {
      // Removing a file that is not there is no error, so the first steps can run this without a
      // manifest in place.
      fs::remove(manifestPath);
    }
    EXPECT_EQ(listed({}), step.want);
  }
}

// A listing whose rows were kept from an earlier call replies as a fresh open does, byte for
// byte.
TEST_F(ToolsTest, AListingFromTheKeptRowsRepliesAsAFreshOpen) {
  ASSERT_TRUE(h_->BindItemAlias(base::Background(), project_, "API_KEY"));
  ASSERT_TRUE(h_->UpsertItem("OTHER_KEY", "file", "sk-other-0815-xyz", {}));
  ASSERT_TRUE(h_->BindItemAlias(base::Background(), project_, "OTHER_KEY"));
  const base::Environment env = testsupport::CheapKdf(base::Environment::System());
  Connection conn(env);
  conn.ensureSession = session_;
  // Writes each result as a full reply with the same ID, "7", so two replies differ only if their
  // contents do. A result without a writer gives an empty string.
  auto reply = [](const ToolResult& r) {
    EXPECT_FALSE(r.error) << r.error.message();
    return r.writeResult ? ToolResultReply("7", r.writeResult, true, false).Flatten()
                         : std::string();
  };
  auto listed = [&](const base::Json& args) {
    return reply(callTool(base::Background(), &conn, "velk_list", withRoot(args)));
  };
  auto fresh = [&] {
    // Without a connection there are no kept records or key to use, so this opens the vault from
    // the file. The call context still gets `conn`, because the listing needs its session and the
    // lease granted to it.
    auto vault = openHandle(base::Background(), env, nullptr);
    EXPECT_TRUE(vault) << vault.error().message();
    if (!vault) return std::string();
    CallContext call{base::Background(), env, &conn, &*vault};
    return reply(velkList(call, withRoot({})));
  };
  listed({{"grant_project", "session"}});
  const std::string kept = listed({});   // the rows resolved, kept and written
  const std::string again = listed({});  // the kept rows written as they were
  const std::string want = fresh();
  // Makes sure the reference reply has rows, as three empty strings would also compare equal.
  EXPECT_NE(want.find("OTHER_KEY"), std::string::npos) << want;
  EXPECT_EQ(kept, want);
  EXPECT_EQ(again, want);
}

// An agent that starts the server without the master password (Codex passes only a short list
// of variables on) hears which variable is missing and how to pass it, not only that the
// keyring failed.
TEST_F(ToolsTest, AMissingMasterPasswordIsNamedWithWhatToDo) {
  // Hides the password set by the fixture until the test ends.
  EnvGuard unset("VELK_MASTER_PASSWORD", std::nullopt);
  auto opened = openHandle(base::Background(), base::Environment::System(), nullptr);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(base::Is(opened.error(), store::ErrKeyringUnavailable));
  const std::string& message = opened.error().message();
  EXPECT_TRUE(
      message.starts_with("VELK_MASTER_PASSWORD is not set in the environment of this MCP "
                          "server and convenience unlock is unavailable ("))
      << message;
  EXPECT_NE(message.find("velk agent connect codex-cli"), std::string::npos) << message;

  // The same advice must reach a client through a tool call. The call carries no arguments at all,
  // and the reply still names the missing password.
  const std::string out = serve(callLine(1, "velk_list", base::Json::object()));
  EXPECT_NE(out.find("VELK_MASTER_PASSWORD is not set"), std::string::npos) << out;
}

}  // namespace
}  // namespace velk::mcp
