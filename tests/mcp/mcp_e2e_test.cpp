// `velk mcp` from outside: raw bytes on the standard input of the built executable, a real vault
// (real key derivation) and the real daemon that the first session request starts.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "../e2e/e2e_support.hpp"
#include "base/json.hpp"
#include "mcp_fixture.hpp"

namespace velk::mcp {
namespace {

constexpr char kValue[] = "mcp-e2e-s3cr3t-value-4711";

class McpE2E : public velk::testing::ProjectSandbox {
 protected:
  McpE2E() : ProjectSandbox("an mcp e2e master password") {}

  void SetUp() override {
    ProjectSandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto add = velk({"secret", "add", "API_KEY", "--from-stdin", "--expose=always"}, kValue);
    ASSERT_EQ(add.status, 0) << add.err;
  }
};

TEST_F(McpE2E, ServesRawLinesThroughMalformedInput) {
  std::ofstream(project_ / "settings.env") << "KEY=" << kValue << "\n";
  const std::string input =
      std::string(R"({"jsonrpc":"2.0","id":12345678901234567890,"method":"tools/list"})") + "\n" +
      R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"}])" + "\n" +
      R"({"jsonrpc":"2.0","id":2,"method":"tools/)" + "\n" +
      R"({"jsonrpc":"2.0","id":3,"method":"ping","params":")" + std::string(9 << 20, 'p') +
      "\"}\n" + testing::callLine(4, "velk_list", base::Json::object()) +
      testing::callLine(5, "velk_list", {{"grant_project", "session"}}) +
      testing::callLine(6, "velk_check", base::Json::object());
  auto run = velk({"mcp"}, input);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find(kValue), std::string::npos);
  const auto lines = base::Split(run.out, "\n");
  ASSERT_EQ(lines.size(), 8u) << run.out;
  EXPECT_EQ(lines[0].rfind(R"({"jsonrpc":"2.0","id":12345678901234567890,"result":{"tools":[)", 0),
            0u);
  auto r = testing::replies(run.out);
  ASSERT_EQ(r.size(), 7u);
  for (int i : {1, 2, 3}) EXPECT_TRUE(r[i]["id"].is_null()) << r[i];
  EXPECT_EQ(r[1]["error"]["code"], -32600);
  EXPECT_EQ(r[2]["error"]["code"], -32700);
  EXPECT_EQ(r[3]["error"]["code"], -32600);
  EXPECT_EQ(r[4]["error"]["data"]["grant_field"], "grant_project") << r[4];
  const base::Json& list = r[5]["result"]["structuredContent"];
  ASSERT_EQ(list["visible"].size(), 1u) << r[5];
  EXPECT_EQ(list["visible"][0]["item_name"], "API_KEY");
  const base::Json& check = r[6]["result"]["structuredContent"];
  EXPECT_EQ(check["matches"],
            base::Json::array({{{"path", "settings.env"}, {"item_name", "API_KEY"}}}))
      << r[6];
}

}  // namespace
}  // namespace velk::mcp
