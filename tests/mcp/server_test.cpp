// The wire of the tool server: framing, malformed input, ids, initialize, tools/list and the
// error replies that need no vault.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mcp/tools.hpp"
#include "mcp_fixture.hpp"

namespace velk::mcp {
namespace {

using testing::HomeTest;
using testing::replies;
using testing::serve;
using testsupport::EnvGuard;

// Feeds the server raw text through serve and judges what it writes back. Where bytes matter, as
// for ids and member order, the output is compared as text; elsewhere replies turns it into JSON
// values whose number, ids, codes and results are checked. Several messages may share one call,
// which shows that a bad or silent message doesn't stop the next one. The tool list also depends
// on an environment variable, set here through EnvGuard.
class ServerTest : public HomeTest {};

TEST_F(ServerTest, EmptyOrBlankInputWritesNothing) {
  EXPECT_EQ(serve(""), "");
  EXPECT_EQ(serve(" \n\t\n\n"), "");
}

TEST_F(ServerTest, NotificationsAreNotAnswered) {
  // Four messages that get no answer come before one that does: a notification without an id, one
  // with a null id, a tools/call without an id, and a bare null.
  const std::string out =
      serve(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
            "\n"
            R"({"jsonrpc":"2.0","id":null,"method":"notifications/initialized"})"
            "\n"
            R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"velk_status"}})"
            "\n"
            "null\n"
            R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})"
            "\n");
  auto r = replies(out);
  ASSERT_EQ(r.size(), 1u) << out;
  EXPECT_EQ(r[0]["id"], 7);
}

TEST_F(ServerTest, TwoRequestsOnOneLineAreAnsweredInOrder) {
  // The two objects touch, so messages are told apart by where a JSON value ends, not by line.
  // Neither has a jsonrpc member, and both are still answered.
  auto r = replies(serve(R"({"id":1,"method":"ping"}{"id":2,"method":"tools/list"})"
                         "\n"));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["id"], 1);
  EXPECT_EQ(r[1]["id"], 2);
}

TEST_F(ServerTest, IdsComeBackAsWritten) {
  const std::string out = serve(R"({"jsonrpc":"2.0","id":12345678901234567890,"method":"ping"})"
                                "\n"
                                R"({"id":"a\u00e9<b>\"","method":"ping"})"
                                "\n"
                                R"({"id":{"b":1,"a":[true]},"method":"ping"})"
                                "\n"
                                R"({"id":7.0,"method":"ping"})"
                                "\n");
  // Four replies, each ended by a newline, split into five pieces, the last one empty.
  const auto lines = base::Split(out, "\n");
  ASSERT_EQ(lines.size(), 5u) << out;
  // rfind with start 0 can match only at position 0, so this asks whether the line begins with the
  // text. Parsing first would hide a changed spelling.
  EXPECT_EQ(lines[0].rfind(R"({"jsonrpc":"2.0","id":12345678901234567890,"result":)", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind(R"({"jsonrpc":"2.0","id":"a\u00e9<b>\"",)", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind(R"({"jsonrpc":"2.0","id":{"b":1,"a":[true]},)", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind(R"({"jsonrpc":"2.0","id":7.0,)", 0), 0u) << lines[3];
}

// Malformed input gets an error reply with id null and the server reads on.
TEST_F(ServerTest, MalformedMessagesAreAnsweredAndServingGoesOn) {
  struct Case {
    const char* name;
    std::string line;
    int code;
  };
  // -32700 is for text that isn't JSON, -32600 for JSON that is no acceptable request. The
  // oversized line is well-formed, but its 9 << 20 = 9437184 bytes of padding get it refused. Even
  // where an id of 1 could be read, as beside the method 5, the reply has id null.
  const std::vector<Case> cases = {
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"}])", -32600},
      {"cut off", R"({"jsonrpc":"2.0","id":1,"method":)", -32700},
      {"plain text", "hello there", -32700},
      {"string value", R"("just a string")", -32600},
      {"method of the wrong type", R"({"id":1,"method":5})", -32600},
      {"oversized", R"({"id":1,"method":"ping","pad":")" + std::string(9 << 20, 'x') + "\"}",
       -32600},
      // Text that is not UTF-8 is no message: its id could not even be written back as JSON.
      {"invalid UTF-8 in the id", "{\"id\":\"a\xff\",\"method\":\"ping\"}", -32700},
      {"invalid UTF-8 in a value", "{\"id\":1,\"method\":\"ping\",\"x\":\"\xc3\"}", -32700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cut off case depends most on the newline: its object is still open there, so the server
    // has to give up at the line's end and not take the next request as the missing value.
    auto r =
        replies(serve(c.line + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" + "\n"));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(r[0]["id"].is_null());
    EXPECT_EQ(r[0]["error"]["code"], c.code);
    EXPECT_EQ(r[1]["id"], 2);
    EXPECT_TRUE(r[1].contains("result"));
  }
}

TEST_F(ServerTest, InitializeNegotiatesTheProtocolVersion) {
  struct Case {
    const char* params;
    const char* want;
  };
  // A version the server knows is echoed, as the first two are. The other three get 2025-06-18: an
  // older version, no params, and params that are a list, even though it holds a known version.
  const std::vector<Case> cases = {
      {R"(,"params":{"protocolVersion":"2026-04-13"})", "2026-04-13"},
      {R"(,"params":{"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"(,"params":{"protocolVersion":"2024-11-05"})", "2025-06-18"},
      {"", "2025-06-18"},
      {R"(,"params":["2026-04-13"])", "2025-06-18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    const std::string out =
        serve(std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize")") + c.params + "}\n");
    auto r = replies(out);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["result"]["protocolVersion"], c.want);
    EXPECT_EQ(r[0]["result"]["capabilities"], base::Json({{"tools", base::Json::object()}}));
    EXPECT_EQ(r[0]["result"]["serverInfo"]["name"], "velk");
    // Parsing loses the order of keys, so the raw text is searched to pin capabilities before
    // protocolVersion.
    EXPECT_NE(out.find(R"({"capabilities":{"tools":{}},"protocolVersion":)"), std::string::npos)
        << out;
  }
}

// Keeps the order of the reply, so comparing lists checks order as well as membership. Unless
// there is exactly one reply the result is empty, which avoids reading r[0] when there is none.
std::vector<std::string> listedNames(const std::string& out) {
  auto r = replies(out);
  std::vector<std::string> names;
  if (r.size() != 1) return names;
  for (const auto& t : r[0]["result"]["tools"]) names.push_back(t["name"]);
  return names;
}

TEST_F(ServerTest, ToolsListHidesTheWritingToolsUnlessSwitchedOn) {
  const std::vector<std::string> visible = {
      "velk_status",         "velk_list",      "velk_check",      "velk_targets",
      "velk_target_explain", "velk_run",       "velk_inject",     "velk_secret_get",
      "velk_redact",         "velk_job_start", "velk_job_status", "velk_job_cancel"};
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                              "\n";
  EXPECT_EQ(listedNames(serve(request)), visible);
  // Another number, other words for yes, the empty text and 0 all leave the tools hidden. Each
  // guard lives for one pass of the loop.
  for (const char* off : {"2", "enabled", "y", "", "0"}) {
    EnvGuard sw("VELK_MCP_ENABLE_UNSAFE_SECRET_WRITE_TOOLS", off);
    EXPECT_EQ(listedNames(serve(request)), visible) << off;
  }
  // Surrounding spaces and letter case don't count, so this value switches the tools on. The guard
  // stays in scope because both checks below need the variable set.
  EnvGuard sw("VELK_MCP_ENABLE_UNSAFE_SECRET_WRITE_TOOLS", "  TRUE ");
  // The six added names stand together between velk_inject and velk_secret_get; they aren't
  // appended at the end.
  const std::vector<std::string> all = {
      "velk_status",         "velk_list",          "velk_check",         "velk_targets",
      "velk_target_explain", "velk_run",           "velk_inject",        "velk_capture",
      "velk_secret_add",     "velk_secret_update", "velk_secret_delete", "velk_secret_expose",
      "velk_secret_hide",    "velk_secret_get",    "velk_redact",        "velk_job_start",
      "velk_job_status",     "velk_job_cancel"};
  EXPECT_EQ(listedNames(serve(request)), all);
  EXPECT_EQ(ToolNames(base::Environment::System()), all);
}

TEST_F(ServerTest, ToolsListCarriesDescriptionsAndSchemas) {
  auto r = replies(serve(R"({"id":1,"method":"tools/list"})"
                         "\n"));
  ASSERT_EQ(r.size(), 1u);
  // Lookup by name frees these checks from list order. operator[] makes a null entry for a name
  // the list lacks, and the equality checks then fail on it.
  std::map<std::string, base::Json> byName;
  for (const auto& t : r[0]["result"]["tools"]) byName[t["name"]] = t;
  EXPECT_EQ(byName["velk_status"]["inputSchema"],
            base::Json({{"type", "object"}, {"properties", base::Json::object()}}));
  EXPECT_EQ(byName["velk_check"]["description"], "Scan the project for managed secret leaks");
  // With no mandatory argument the required member is left out, not sent as an empty list.
  EXPECT_FALSE(byName["velk_job_status"]["inputSchema"].contains("required"));
  EXPECT_FALSE(byName["velk_job_cancel"]["inputSchema"].contains("required"));
  EXPECT_EQ(byName["velk_job_start"]["inputSchema"]["required"],
            base::Json({"request_id", "command"}));
  EXPECT_EQ(byName["velk_job_status"]["inputSchema"]["properties"]["stdout_offset"],
            base::Json({{"type", "integer"},
                        {"minimum", 0},
                        {"description", "Previous stdout_offset; omit to get the retained tail"}}));
  EXPECT_EQ(byName["velk_list"]["inputSchema"]["properties"]["grant_project"]["enum"],
            base::Json({"once", "session", "window"}));
  EXPECT_EQ(byName["velk_run"]["inputSchema"]["properties"]["env"]["additionalProperties"],
            base::Json({{"type", "string"}}));
  EXPECT_EQ(byName["velk_run"]["inputSchema"]["properties"]["command"]["items"],
            base::Json({{"type", "string"}}));
}

// Either peer may ping at any time, before or after initialize, with or without params.
TEST_F(ServerTest, PingIsAnsweredWithAnEmptyResult) {
  const std::string out = serve(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                "\n"
                                R"({"jsonrpc":"2.0","id":"p","method":"ping","params":{}})"
                                "\n"
                                R"({"jsonrpc":"2.0","method":"ping"})"
                                "\n");
  // The third ping has no id and so gets no line; comparing the whole output would show any extra
  // one.
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":1,"result":{}})"
                 "\n"
                 R"({"jsonrpc":"2.0","id":"p","result":{}})"
                 "\n");
}

TEST_F(ServerTest, MethodAndParamErrors) {
  struct Case {
    const char* line;
    int code;
    const char* message;
  };
  // Method names are case-sensitive: Ping isn't ping. A tools/call gets -32602 when params are
  // missing or a string, when name is a number, or when arguments is a list; null arguments are
  // accepted in the next test.
  const std::vector<Case> cases = {
      {R"({"id":1,"method":"Ping"})", -32601, "method not found"},
      {R"({"id":1,"method":"Tools/List"})", -32601, "method not found"},
      {R"({"id":1,"method":"resources/list"})", -32601, "method not found"},
      {R"({"id":1,"method":"tools/call"})", -32602, "invalid tool call params"},
      {R"({"id":1,"method":"tools/call","params":{"name":"velk_status","arguments":[]}})", -32602,
       "invalid tool call params"},
      {R"({"id":1,"method":"tools/call","params":{"name":5}})", -32602, "invalid tool call params"},
      {R"({"id":1,"method":"tools/call","params":"x"})", -32602, "invalid tool call params"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = replies(serve(std::string(c.line) + "\n"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["error"]["code"], c.code);
    EXPECT_EQ(r[0]["error"]["message"], c.message);
    EXPECT_FALSE(r[0]["error"].contains("data"));
  }
}

TEST_F(ServerTest, StatusAnswersWithoutVaultOrDaemon) {
  const std::string out =
      serve(R"({"id":1,"method":"tools/call","params":{"name":"velk_status","arguments":null}})"
            "\n");
  auto r = replies(out);
  ASSERT_EQ(r.size(), 1u);
  const base::Json want = {{"authorization", "not_checked"},
                           {"client_shell_protection", "not_attested"},
                           {"connection", "connected"},
                           {"scope", "this_mcp_transport"}};
  EXPECT_EQ(r[0]["result"]["structuredContent"], want);
  EXPECT_EQ(r[0]["result"]["isError"], false);
  ASSERT_EQ(r[0]["result"]["content"].size(), 1u);
  EXPECT_EQ(r[0]["result"]["content"][0]["type"], "text");
  EXPECT_EQ(r[0]["result"]["content"][0]["text"], base::EncodeIndent(want));
  // The raw text pins type ahead of text, an order that sorting the keys wouldn't give and parsing
  // can't show.
  EXPECT_NE(out.find(R"("result":{"content":[{"type":"text","text":)"), std::string::npos);
}

// Every tool but the status opens the vault first: its error wins over the tool's name.
TEST_F(ServerTest, ToolsFailWithTheVaultErrorWhenNoVaultOpens) {
  // Two of these are unknown names, VELK_STATUS differs in case and so misses the status tool's
  // exemption, and velk_secret_add is hidden while the switch is off. All get the same answer as
  // the listed velk_list.
  for (const char* name : {"velk_list", "no_such_tool", "", "VELK_STATUS", "velk_secret_add"}) {
    SCOPED_TRACE(name);
    auto r = replies(serve(testing::callLine(3, name, base::Json::object())));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["error"]["code"], -32000);
    EXPECT_EQ(r[0]["error"]["message"], store::ErrVaultNotInitialized.message()) << r[0];
  }
}

}  // namespace
}  // namespace velk::mcp
