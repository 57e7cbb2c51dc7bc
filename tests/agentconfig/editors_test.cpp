#include "agentconfig/editors.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"

namespace velk::agentconfig {
namespace {

constexpr const char* kW = "/h/.velk/bin/velk-agent-x";

struct editCase {
  const char* name;
  std::string old;
  std::string want;
};

TEST(JSONEditor_Upsert, KeepsEveryOtherByteAndCopiesTheLayout) {
  const std::vector<editCase> cases = {
      {"blank file", "  \n",
       "{\n  \"mcpServers\": {\n    \"velk\": {\n      \"command\": \"" + std::string(kW) +
           "\"\n    }\n  }\n}\n"},
      {"numbers keep their text and the other server stays",
       "{\n    \"n\": [1.50, 12345678901234567890],\n    \"mcpServers\": {\n        "
       "\"other\": {\"command\": \"y\"}\n    }\n}",
       "{\n    \"n\": [1.50, 12345678901234567890],\n    \"mcpServers\": {\n        "
       "\"other\": {\"command\": \"y\"},\n        \"velk\": {\n            \"command\": \"" +
           std::string(kW) + "\"\n        }\n    }\n}"},
      {"no mcpServers yet", "{\n  \"theme\": \"dark\"\n}\n",
       "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"velk\": {\n      \"command\": \"" +
           std::string(kW) + "\"\n    }\n  }\n}\n"},
      {"empty object", "{}\n",
       "{\n  \"mcpServers\": {\n    \"velk\": {\n      \"command\": \"" + std::string(kW) +
           "\"\n    }\n  }\n}\n"},
      {"one-line document stays on one line", "{\"a\":1,\"mcpServers\":{}}",
       "{\"a\":1,\"mcpServers\":{\"velk\":{\"command\":\"" + std::string(kW) + "\"}}}"},
      {"an old velk entry is replaced whole",
       "{\n  \"mcpServers\": {\n    \"velk\": {\"command\": \"velk\", \"args\": [\"mcp\"]},\n    "
       "\"z\": {}\n  }\n}\n",
       "{\n  \"mcpServers\": {\n    \"velk\": {\n      \"command\": \"" + std::string(kW) +
           "\"\n    },\n    \"z\": {}\n  }\n}\n"},
  };
  for (const editCase& c : cases) {
    auto got = upsertJSONMCPServerConfig(c.old, kW);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_TRUE(base::Parse(*got)) << c.name;
    auto again = upsertJSONMCPServerConfig(*got, kW);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *got) << c.name << ": a second write changes nothing";
  }
}

TEST(JSONEditor_Upsert, RefusesWhatItCannotEditSafely) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"mcpServers\": []}", "existing mcpServers value is not an object"},
      {"null", "existing configuration is not a JSON object"},
      {"[1]", "existing configuration is not a JSON object"},
      {"{\"a\": 1, // note\n}", "invalid character"},
      {"{\"a\": 1,}", "invalid character"},
  };
  for (const auto& [old, want] : cases) {
    auto got = upsertJSONMCPServerConfig(old, kW);
    ASSERT_FALSE(got) << old;
    EXPECT_NE(got.error().message().find(want), std::string::npos)
        << old << ": " << got.error().message();
  }
}

TEST(JSONEditor_Remove, TakesOutExactlyTheEntry) {
  const std::vector<editCase> cases = {
      {"only member", "{\n  \"mcpServers\": {\n    \"velk\": {\"command\": \"w\"}\n  }\n}\n",
       "{\n  \"mcpServers\": {}\n}\n"},
      {"first of two", "{\"mcpServers\": {\"velk\": {}, \"b\": 2.50}}",
       "{\"mcpServers\": {\"b\": 2.50}}"},
      {"last of two", "{\"mcpServers\": {\"a\": 1,\n  \"velk\": {}\n}}",
       "{\"mcpServers\": {\"a\": 1\n}}"},
      {"duplicates all go", "{\"mcpServers\": {\"velk\": 1, \"a\": 2, \"velk\": 3}}",
       "{\"mcpServers\": {\"a\": 2}}"},
      {"no mcpServers", "{\"x\": 1}\n", "{\"x\": 1}\n"},
      {"blank", "", "{}\n"},
  };
  for (const editCase& c : cases) {
    auto got = removeJSONMCPServerConfig(c.old);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_FALSE(removeJSONMCPServerConfig("{\"mcpServers\": \"x\"}"));
}

TEST(CodexEditor, ReplacesTheVelkTablesAndKeepsTheRest) {
  const std::string block = std::string("[mcp_servers.velk]\ncommand = \"") + kW + "\"";
  const std::vector<editCase> cases = {
      {"empty", "\n\n", block + "\n"},
      {"appended after other content", "model = \"o3\"\n", "model = \"o3\"\n\n" + block + "\n"},
      {"old table with env replaced in place",
       "a = 1\n[mcp_servers.velk]\nargs = [\"x\"]\n[mcp_servers.velk.env]\nK = \"v\"\n[other]\nb = "
       "2\n",
       "a = 1\n" + block + "\n[other]\nb = 2\n"},
  };
  for (const editCase& c : cases) {
    std::string got = upsertCodexMCPServerConfig(c.old, kW);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(upsertCodexMCPServerConfig(got, kW), got) << c.name << ": idempotent";
  }
  EXPECT_EQ(removeCodexMCPServerConfig(block + "\n"), "\n");
  EXPECT_EQ(removeCodexMCPServerConfig("a = 1\n\n" + block + "\n[t]\nb = 2\n"),
            "a = 1\n\n[t]\nb = 2\n");
  EXPECT_EQ(removeCodexMCPServerConfig(""), "");
}

TEST(CodexEditor, WritesAPathWithQuotesAsAValidBasicString) {
  std::string got = upsertCodexMCPServerConfig("", "/h/a\"b\\c<d>");
  EXPECT_EQ(got, "[mcp_servers.velk]\ncommand = \"/h/a\\\"b\\\\c\\u003cd\\u003e\"\n");
}

TEST(OpenCodeEditor, WritesRemovesAndRefuses) {
  auto fresh = updateOpenCodeMCPConfig("", kW, false);
  ASSERT_TRUE(fresh);
  auto doc = base::Parse(*fresh);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["mcp"]["velk"]["type"], "local");
  EXPECT_EQ((*doc)["mcp"]["velk"]["command"][0], kW);
  EXPECT_EQ((*doc)["mcp"]["velk"]["enabled"], true);

  const std::string withOther = "{\"$schema\": \"s\", \"mcp\": {\"o\": {\"enabled\": false}}}";
  auto written = updateOpenCodeMCPConfig(withOther, kW, false);
  ASSERT_TRUE(written);
  auto removed = updateOpenCodeMCPConfig(*written, "", true);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, withOther);
  auto untouched = updateOpenCodeMCPConfig("{\"a\": 1}", "", true);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(*untouched, "{\"a\": 1}");

  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"{\n  // comment\n  \"a\": 1\n}", "automatic setup requires a JSON object without comments"},
      {"[]", "automatic setup requires a JSON object without comments"},
      {"null", "OpenCode configuration must be an object"},
      {"{\"mcp\": 3}", "existing mcp value is not an object"},
      {"{\"mcp\": {\"servers\": {}}}", "mcp.servers configuration is not the OpenCode 1.x format"},
  };
  for (const auto& [old, want] : refusals) {
    auto got = updateOpenCodeMCPConfig(old, kW, false);
    ASSERT_FALSE(got) << old;
    EXPECT_NE(got.error().message().find(want), std::string::npos) << got.error().message();
  }
}

TEST(PiSettingsEditor, AddsThePackageOnceAndRemovesEveryCopy) {
  const std::string dir = "/h/.velk/pi-package";
  auto added = upsertPiSettingsPackageConfig("{\n  \"packages\": [\n    \"npm:x\"\n  ]\n}\n", dir);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, "{\n  \"packages\": [\n    \"npm:x\",\n    \"/h/.velk/pi-package\"\n  ]\n}\n");
  auto again = upsertPiSettingsPackageConfig(*added, dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *added);

  auto removed = removePiSettingsPackageConfig(
      "{\"packages\": [\"/h/.velk/pi-package\", {\"src\": \"y\"}, \"a\", \"/h/.velk/pi-package\"]}",
      dir);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, "{\"packages\": [{\"src\": \"y\"}, \"a\"]}");

  auto refused = upsertPiSettingsPackageConfig("{\"packages\": {}}", dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "existing packages value is not an array");
  EXPECT_FALSE(upsertPiSettingsPackageConfig("null", dir));
}

TEST(PiPackage, ExtensionEmbedsTheWrapperAsAJSONString) {
  std::string ext = setupPiExtensionContent("/h/we\"ird</x>", "pi");
  EXPECT_NE(ext.find("\"/h/we\\\"ird\\u003c/x\\u003e\""), std::string::npos);
  EXPECT_EQ(ext.find("__VELK_MCP_COMMAND__"), std::string::npos);
  EXPECT_EQ(ext.find("__VELK_AGENT_ID__"), std::string::npos);
  EXPECT_EQ(piPackageJSON().size(), 146u);
}

}  // namespace
}  // namespace velk::agentconfig
