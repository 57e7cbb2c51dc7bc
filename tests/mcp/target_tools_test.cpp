// The manifest target tools: value-free lists and explanations of the project's targets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "brokerops/authorization_error.hpp"
#include "tools_fixture.hpp"

namespace velk::mcp {
namespace {

constexpr std::string_view kManifest = R"({
  "version": "v1",
  "references": [{"alias": "secret_01", "item": "API_KEY"}],
  "requirements": [
    {"ref": "secret_01", "kind": "kv", "required": true, "classification": "secret"}],
  "targets": [
    {"name": "test", "description": "  Runs\nthe <b>tests</b>  ", "root": "app",
     "command": ["./test.sh", "--token-from-env"],
     "literal_env": {"MODE": "ci", "LEVEL": "2"},
     "delivery": [{"as": "env", "name": "API_KEY", "ref": "secret_01"},
                  {"as": "env", "name": "API_KEY_AGAIN", "ref": "secret_01"}]},
    {"name": "plain", "literal_env": {"MODE": "dev"}}
  ]
})";

class TargetToolsTest : public ToolsTest {
 protected:
  TargetToolsTest() : ToolsTest("velk-mcp-target") {}
  void SeedVault(store::Handle& h) override {
    ASSERT_TRUE(h.UpsertItem("API_KEY", "kv", std::string("sk-target-value"), {}));
    ASSERT_TRUE(h.BindItemAlias(base::Background(), project_, "API_KEY"));
    std::filesystem::create_directories(project_ + "/app");
    ASSERT_FALSE(base::WriteFileAtomic(project_ + "/.velk.manifest.json", kManifest));
  }
};

TEST_F(TargetToolsTest, Targets_ListsRefsKindsAndPrerequisitesWithoutCommandOrValues) {
  ToolResult r = Call(velkTargets, {{"project_root", project_}, {"grant_project", "once"}});
  ASSERT_FALSE(r.error) << r.error.message();
  const base::Json& out = *r.result;
  EXPECT_EQ(out["manifest_hash"], base::Sha256Hex(kManifest));
  ASSERT_EQ(out["targets"].size(), 2u);
  const base::Json& test = out["targets"][0];
  EXPECT_EQ(test["name"], "test");
  EXPECT_EQ(test["description"], "Runsthe btests/b");
  EXPECT_EQ(test["refs"], (base::Json{"secret_01"}));
  EXPECT_TRUE(test["credential_sets"].is_null());
  EXPECT_EQ(test["delivery_kinds"], (base::Json{"env", "literal_env"}));
  EXPECT_EQ(test["literal_env_names"], (base::Json{"LEVEL", "MODE"}));
  ASSERT_EQ(test["prerequisites"].size(), 2u);
  EXPECT_EQ(test["prerequisites"][0],
            (base::Json{{"ref", "secret_01"}, {"kind", "env"}, {"present", true}}));
  EXPECT_EQ(test["prerequisites"][1]["ref"], "secret_01");
  const std::string text = out.dump();
  EXPECT_EQ(text.find("test.sh"), std::string::npos);
  EXPECT_EQ(text.find("sk-target-value"), std::string::npos);

  const base::Json& plain = out["targets"][1];
  EXPECT_EQ(plain["delivery_kinds"], (base::Json{"literal_env"}));
  EXPECT_TRUE(plain["refs"].is_null());
  EXPECT_EQ(plain["prerequisites"], base::Json::array());
}

TEST_F(TargetToolsTest, Targets_NeedsALeaseButExplainDoesNot) {
  ToolResult denied = Call(velkTargets, {{"project_root", project_}});
  ASSERT_TRUE(denied.error);
  const auto* denial = base::As<brokerops::AuthorizationError>(denied.error);
  ASSERT_NE(denial, nullptr) << denied.error.message();
  EXPECT_EQ(denial->Requirement, "project_lease");

  ToolResult r = Call(velkTargetExplain, {{"project_root", project_}, {"target", " test "}});
  ASSERT_FALSE(r.error) << r.error.message();
  const base::Json& out = *r.result;
  EXPECT_EQ(out["target"], "test");
  EXPECT_EQ(out["target_root"], "app");
  EXPECT_EQ(out["refs"], (base::Json{"secret_01"}));
  EXPECT_EQ(out["delivery_kinds"], (base::Json{"literal_env", "env"}));
  EXPECT_EQ(out["literal_env_names"], (base::Json{"LEVEL", "MODE"}));
  EXPECT_TRUE(out["has_command"].get<bool>());
  EXPECT_FALSE(out["has_workspace_outputs"].get<bool>());
  EXPECT_EQ(out.dump().find("test.sh"), std::string::npos);

  ToolResult missing = Call(velkTargetExplain, {{"project_root", project_}, {"target", "  "}});
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error.message(), "target is required");
}

TEST_F(TargetToolsTest, Run_OfAnUnreviewedTargetIsRefused) {
  ToolResult r = Call(velkRun, {{"project_root", project_},
                                {"grant_project", "once"},
                                {"target", "test"},
                                {"command", {"true"}}});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.message(),
            "manifest target \"test\" requires local review; inspect the value-free target shape, "
            "then run `velk project target review test`");
}

}  // namespace
}  // namespace velk::mcp
