// The run and inject tools over a real vault, project and daemon.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "brokerops/authorization_error.hpp"
#include "mcp/execute.hpp"
#include "mcp_fixture.hpp"
#include "tools_fixture.hpp"

namespace velk::mcp {
namespace {

// Runs commands through the run and inject tool handlers and checks what the caller gets back:
// redacted output, exit codes, capped streams, refusals and argument errors. A fixture stores one
// secret and binds it to the project, and the tests then refer to it as @API_KEY. Most calls go
// straight to a handler with session grants merged in; one test sends the same kind of call as raw
// protocol lines through the in-process server. The last test exercises the capped output buffer
// alone, with no vault.
constexpr char kRunSecret[] = "sk-live-7f3a9c1e5b2d";

class RunToolsTest : public ToolsTest {
 protected:
  RunToolsTest() : ToolsTest("velk-mcp-run") {}
  void SeedVault(store::Handle& h) override {
    // The item is stored before the binding that names it; the binding ties the alias to this
    // test's project, the one Args passes as project_root.
    ASSERT_TRUE(h.UpsertItem("API_KEY", "kv", std::string(kRunSecret), {}));
    ASSERT_TRUE(h.BindItemAlias(base::Background(), project_, "API_KEY"));
  }

  // Starts from a call that has both grants and lets `extra` win key by key: {"grant_secret":
  // "Once"} replaces "session", while grant_project stays. Values are replaced whole, not merged.
  base::Json Args(base::Json extra) {
    base::Json args = {
        {"project_root", project_}, {"grant_project", "session"}, {"grant_secret", "session"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
    return args;
  }
};

TEST_F(RunToolsTest, Run_PrintedValueComesBackAsMarkersInEveryForm) {
  // Prints the value plain, as base64 and as hex on stdout, then plain on stderr. `printf %s` adds
  // no newline, so the encoders see exactly the secret's 20 bytes. od breaks its rows after 16
  // bytes, so tr joins them into one run of 40 digits, and echo ends that line.
  const std::string script =
      "printf '%s\\n' \"$API\"; printf %s \"$API\" | base64; "
      "printf %s \"$API\" | od -An -tx1 | tr -d ' \\n'; echo; printf %s \"$API\" >&2";
  ToolResult r =
      Call(velkRun, Args({{"env", {{"API", "@API_KEY"}}}, {"command", {"sh", "-c", script}}}));
  // Must be fatal: a refused call carries no result, and the next line dereferences it.
  ASSERT_FALSE(r.error) << r.error.message();
  const base::Json& out = *r.result;
  EXPECT_EQ(out["stdout"], "[REDACTED]\n[REDACTED_B64]\n[REDACTED_HEX]\n");
  EXPECT_EQ(out["stderr"], "[REDACTED]");
  EXPECT_TRUE(out["redacted"].get<bool>());
  EXPECT_FALSE(out["suppressed"].get<bool>());
  EXPECT_EQ(out["exit_code"], 0);
  EXPECT_FALSE(out.contains("target"));
  EXPECT_FALSE(out.contains("manifest_hash"));
}

TEST_F(RunToolsTest, Run_ChildGetsNoSecretBearingVelkVariable) {
  // `${NAME-unset}` falls back only when the variable is absent. One passed on with an empty value
  // would print [] and fail the comparison.
  ToolResult r = Call(
      velkRun, Args({{"command",
                      {"sh", "-c",
                       "echo \"[${VELK_MASTER_PASSWORD-unset}][${VELK_BACKUP_PASSPHRASE-unset}]"
                       "[${VELK_SESSION_TOKEN-unset}]\""}}}));
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ((*r.result)["stdout"], "[unset][unset][unset]\n");
  EXPECT_FALSE((*r.result)["redacted"].get<bool>());
}

TEST_F(RunToolsTest, Run_NonZeroExitIsAResultNotAnError) {
  ToolResult r = Call(velkRun, Args({{"command", {"sh", "-c", "echo out; echo err >&2; exit 3"}}}));
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ((*r.result)["exit_code"], 3);
  EXPECT_EQ((*r.result)["stdout"], "out\n");
  EXPECT_EQ((*r.result)["stderr"], "err\n");
}

TEST_F(RunToolsTest, Run_OutputIsCappedAt64KiBAndTheRestCounted) {
  ToolResult r =
      Call(velkRun, Args({{"command", {"sh", "-c", "head -c 70000 /dev/zero | tr '\\0' a"}}}));
  ASSERT_FALSE(r.error) << r.error.message();
  const base::Json& out = *r.result;
  EXPECT_EQ(out["stdout"].get<std::string>().size(), 65536u);
  EXPECT_TRUE(out["stdout_truncated"].get<bool>());
  // 70000 bytes written less the 65536 kept leaves 4464. Each stream has its own count, so stderr
  // stays at 0.
  EXPECT_EQ(out["stdout_bytes_omitted"], 4464);
  EXPECT_FALSE(out["stderr_truncated"].get<bool>());
  EXPECT_EQ(out["stderr_bytes_omitted"], 0);
}

TEST_F(RunToolsTest, Run_WithoutLeaseFailsWithTheProjectLeaseRefusalAndItsHint) {
  // Built without Args, since that would add the grants whose absence is tested here.
  ToolResult r = Call(velkRun, {{"project_root", project_}, {"command", {"true"}}});
  ASSERT_TRUE(r.error);
  const auto* denial = base::As<brokerops::AuthorizationError>(r.error);
  ASSERT_NE(denial, nullptr) << r.error.message();
  EXPECT_EQ(denial->Requirement, "project_lease");
  EXPECT_EQ(denial->GrantField(), "grant_project");
  EXPECT_NE(denial->MCPHint().find("grant_project"), std::string::npos) << denial->MCPHint();
  EXPECT_FALSE(r.result);
}

// Each case adds its bad argument to otherwise granted arguments, so a missing grant cannot be
// what refuses it. Messages are compared whole.
TEST_F(RunToolsTest, RunAndInject_RefuseBadArguments) {
  struct Case {
    const char* name;
    ToolHandler tool;
    base::Json extra;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no command", velkRun, base::Json::object(), "command is required"},
      {"no string word", velkRun, {{"command", {1, true}}}, "command is required"},
      {"env not an object",
       velkRun,
       {{"command", {"true"}}, {"env", "A"}},
       "env must be an object of string values"},
      {"env null",
       velkRun,
       {{"command", {"true"}}, {"env", nullptr}},
       "env must be an object of string values"},
      {"env member not a string",
       velkRun,
       {{"command", {"true"}}, {"env", {{"A", 1}}}},
       "env value for \"A\" must be a string"},
      {"inject without files",
       velkInject,
       {{"command", {"true"}}, {"files", base::Json::object()}},
       "files are required for velk_inject"},
      {"bad scope",
       velkRun,
       {{"command", {"true"}}, {"grant_secret", "Once"}},
       "unsupported grant scope \"Once\""},
      {"target with literal_env",
       velkRun,
       {{"command", {"true"}}, {"target", "deploy"}, {"literal_env", {{"MODE", "x"}}}},
       "target cannot be combined with explicit literal_env mappings"},
  };
  for (const Case& c : cases) {
    ToolResult r = Call(c.tool, Args(c.extra));
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.error.message(), c.want) << c.name;
  }
}

TEST_F(RunToolsTest, Run_IgnoresNonStringCommandWordsAndDeliversFiles) {
  // The words 1 and true are dropped, leaving sh -c with its script. KEY_FILE holds a path, not
  // the value, which is why the script reads it with cat. The empty literal_env value is accepted.
  ToolResult r = Call(velkRun, Args({{"command", {1, "sh", true, "-c", "cat \"$KEY_FILE\""}},
                                     {"files", {{"KEY_FILE", "@API_KEY"}}},
                                     {"literal_env", {{"MODE", ""}}}}));
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ((*r.result)["exit_code"], 0);
  EXPECT_EQ((*r.result)["stdout"].get<std::string>().find(kRunSecret), std::string::npos);
  EXPECT_TRUE((*r.result)["redacted"].get<bool>());
}

// The same two calls as raw protocol lines: the refusal carries its structured data and hint,
// the run its redacted output.
TEST_F(RunToolsTest, Serve_RunOverRawLines) {
  // Request 1 brings no grant and is refused; request 2 brings both on the same connection and
  // must still run.
  const std::string input =
      testing::callLine(1, "velk_run", {{"project_root", project_}, {"command", {"true"}}}) +
      testing::callLine(
          2, "velk_run",
          Args({{"env", {{"API", "@API_KEY"}}}, {"command", {"sh", "-c", "printf %s \"$API\""}}}));
  std::vector<base::Json> got = testing::replies(testing::serve(input, nullptr, ensureSession_));
  ASSERT_EQ(got.size(), 2u);
  const base::Json& refused = got[0]["error"];
  EXPECT_EQ(refused["code"], -32000);
  EXPECT_EQ(refused["data"]["requirement"], "project_lease");
  EXPECT_EQ(refused["data"]["grant_field"], "grant_project");
  EXPECT_EQ(refused["data"]["operation"], "run");
  EXPECT_FALSE(refused["data"]["hint"].get<std::string>().empty());
  const base::Json& ran = got[1]["result"]["structuredContent"];
  EXPECT_EQ(ran["stdout"], "[REDACTED]");
  EXPECT_EQ(ran["redacted"], true);
  EXPECT_EQ(got[1]["result"]["isError"], false);
  // Searches the whole encoded reply, so a copy of the secret outside structuredContent would fail
  // too.
  EXPECT_EQ(got[1].dump().find(kRunSecret), std::string::npos);
}

// With a limit of 5, "abc" fits, "defg" adds "de" and drops 2 bytes, and "hi" drops 2 more, so 4
// are omitted. Write returns a false value even when it drops bytes.
TEST(CappedBufferTest, KeepsThePrefixAndCountsTheRest) {
  cappedBuffer b(5);
  EXPECT_FALSE(b.Write("abc"));
  EXPECT_FALSE(b.Write("defg"));
  EXPECT_FALSE(b.Write("hi"));
  EXPECT_EQ(b.String(), "abcde");
  EXPECT_EQ(b.BytesOmitted(), 4);
  // A negative limit keeps nothing and still counts what was written.
  cappedBuffer none(-1);
  EXPECT_FALSE(none.Write("x"));
  EXPECT_EQ(none.String(), "");
  EXPECT_EQ(none.BytesOmitted(), 1);
}

}  // namespace
}  // namespace velk::mcp
