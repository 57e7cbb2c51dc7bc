// The manifest target tools: value-free lists and explanations of the project's targets.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "brokerops/authorization_error.hpp"
#include "mcp_fixture.hpp"
#include "tools_fixture.hpp"

namespace velk::mcp {
namespace {

// Calls the tool handlers against a seeded vault and a project directory, and checks what their
// answers reveal and when they refuse. SeedVault stores items and binds some of them to a
// directory; the manifest then names items by alias, and the outcome depends on whether the
// project's binding can serve them. The first group of tests keeps this one manifest, while the
// second writes its own before the calls. Passing "once" as grant_project supplies the lease that
// a listing needs.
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
  // Binding the item lets the manifest's reference be met, and app must exist as the root of the
  // first target. WriteFileAtomic returns an error, so false means success, unlike the calls above
  // it.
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
  // The hash covers the file's exact bytes, so a change of spacing alone changes it.
  EXPECT_EQ(out["manifest_hash"], base::Sha256Hex(kManifest));
  ASSERT_EQ(out["targets"].size(), 2u);
  const base::Json& test = out["targets"][0];
  EXPECT_EQ(test["name"], "test");
  // The newline and the angle brackets are dropped with nothing put in their place, which joins
  // "Runs" and "the" and turns <b>tests</b> into btests/b; the outer spaces are trimmed.
  EXPECT_EQ(test["description"], "Runsthe btests/b");
  // Two deliveries use this reference, yet it is listed once. Braces around a single string build
  // a one-element JSON list, not a string.
  EXPECT_EQ(test["refs"], (base::Json{"secret_01"}));
  EXPECT_TRUE(test["credential_sets"].is_null());
  EXPECT_EQ(test["delivery_kinds"], (base::Json{"env", "literal_env"}));
  EXPECT_EQ(test["literal_env_names"], (base::Json{"LEVEL", "MODE"}));
  // Prerequisites follow the deliveries, not the distinct references, so secret_01 appears twice.
  ASSERT_EQ(test["prerequisites"].size(), 2u);
  EXPECT_EQ(test["prerequisites"][0],
            (base::Json{{"ref", "secret_01"}, {"kind", "env"}, {"present", true}}));
  EXPECT_EQ(test["prerequisites"][1]["ref"], "secret_01");
  const std::string text = out.dump();
  EXPECT_EQ(text.find("test.sh"), std::string::npos);
  EXPECT_EQ(text.find("sk-target-value"), std::string::npos);

  const base::Json& plain = out["targets"][1];
  EXPECT_EQ(plain["delivery_kinds"], (base::Json{"literal_env"}));
  // Without references refs is null, while prerequisites is an empty list; clients see the two
  // differ.
  EXPECT_TRUE(plain["refs"].is_null());
  EXPECT_EQ(plain["prerequisites"], base::Json::array());
}

TEST_F(TargetToolsTest, Targets_NeedsALeaseButExplainDoesNot) {
  // No grant_project is passed, so the call fails with a typed error that names the requirement,
  // not just a message.
  ToolResult denied = Call(velkTargets, {{"project_root", project_}});
  ASSERT_TRUE(denied.error);
  const auto* denial = base::As<brokerops::AuthorizationError>(denied.error);
  ASSERT_NE(denial, nullptr) << denied.error.message();
  EXPECT_EQ(denial->Requirement, "project_lease");

  // Explaining works without a grant, and " test " is trimmed before the lookup. The same trimming
  // turns the blank name below into an empty one, which is refused as absent.
  ToolResult r = Call(velkTargetExplain, {{"project_root", project_}, {"target", " test "}});
  ASSERT_FALSE(r.error) << r.error.message();
  const base::Json& out = *r.result;
  EXPECT_EQ(out["target"], "test");
  EXPECT_EQ(out["target_root"], "app");
  EXPECT_EQ(out["refs"], (base::Json{"secret_01"}));
  // The order here is the reverse of the one velkTargets gives for the same target, and the
  // comparison is sensitive to it.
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
  // The grant is given, so the refusal comes from the missing review and not from the lease.
  ToolResult r = Call(velkRun, {{"project_root", project_},
                                {"grant_project", "once"},
                                {"target", "test"},
                                {"command", {"true"}}});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.message(),
            "manifest target \"test\" requires local review; inspect the value-free target shape, "
            "then run `velk project target review test`");
}

// A manifest is written by whoever writes to the repository, the agent included. Whatever it
// names, no answer tells an item that exists outside the project from a name that exists nowhere.
class HostileManifestTest : public ToolsTest {
 protected:
  HostileManifestTest() : ToolsTest("velk-mcp-hostile") {}
  // Sets up the three standings an item can have: API_KEY is bound to the project, OTHER_PROD to a
  // different directory, and VAULT_ONLY is stored but bound nowhere. The tests compare the last
  // two with a name that was never stored.
  void SeedVault(store::Handle& h) override {
    ASSERT_TRUE(h.UpsertItem("API_KEY", "kv", std::string("sk-project-value"), {}));
    ASSERT_TRUE(h.BindItemAlias(base::Background(), project_, "API_KEY"));
    ASSERT_TRUE(h.UpsertItem("OTHER_PROD", "kv", std::string("other-prod-value"), {}));
    std::filesystem::create_directories(dir_ + "/other");
    ASSERT_TRUE(h.BindItemAlias(base::Background(), dir_ + "/other", "OTHER_PROD"));
    ASSERT_TRUE(h.UpsertItem("VAULT_ONLY", "file", std::string("vault-only-value"), {}));
  }

  // The item is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
  void WriteManifest(const std::string& item) {
    const std::string manifest =
        R"({"version": "v1", "references": [{"alias": "secret_01", "item": "API_KEY"},)"
        R"( {"alias": "secret_07", "item": ")" +
        item + R"("}]})";
    ASSERT_FALSE(base::WriteFileAtomic(project_ + "/.velk.manifest.json", manifest));
  }

  // The answer of a tool as the agent reads it, with `name` written as NAME.
  std::string Answer(ToolHandler tool, const base::Json& args, const std::string& name) {
    ToolResult r = Call(tool, args);
    std::string text = r.error ? "error: " + r.error.message() : "result: " + r.result->dump();
    // The search resumes where NAME was just written, so `name` must not be empty or occur inside
    // "NAME", or the loop would never end.
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
      text.replace(at, name.size(), "NAME");
    }
    return text;
  }
};

TEST_F(HostileManifestTest, ItemsOutsideTheProjectAnswerAsMissingOnes) {
  const base::Json once = {{"project_root", project_}, {"grant_project", "once"}};
  std::map<std::string, std::string> answers;
  // NO_SUCH_ITEM comes first because its answer, lines[0], is the one the other two are compared
  // with.
  for (const std::string name : {"NO_SUCH_ITEM", "OTHER_PROD", "VAULT_ONLY"}) {
    SCOPED_TRACE(name);
    WriteManifest(name);
    for (const auto& [tool, handler] : std::vector<std::pair<std::string, ToolHandler>>{
             {"velk_list", velkList},
             {"velk_targets", velkTargets},
             {"velk_target_explain", velkTargetExplain},
             {"velk_check", velkCheck}}) {
      base::Json args = once;
      // The manifest has no targets at all, so "t" can't be found; the expected error shows that
      // the bad reference is reported first.
      args["target"] = "t";
      answers[tool] += Answer(handler, args, name) + "\n";
    }
    // With the manifest gone, the run meets the name only through its env reference, which has an
    // error text of its own.
    std::filesystem::remove(project_ + "/.velk.manifest.json");
    base::Json run = once;
    run["env"] = {{"KEY", "@" + name}};
    run["command"] = {"true"};
    answers["run"] += Answer(velkRun, run, name) + "\n";
  }
  for (const auto& [what, seen] : answers) {
    // Three answers, each ended by a newline, split into four pieces, the last empty. A newline
    // inside an answer would raise the count and fail the check.
    std::vector<std::string> lines = base::Split(seen, "\n");
    ASSERT_EQ(lines.size(), 4u) << what;
    EXPECT_EQ(lines[0], lines[1]) << what << ": another project's item";
    EXPECT_EQ(lines[0], lines[2]) << what << ": a vault-only item";
    const std::string missing =
        what == "run" ? "reference not found: \"@NAME\"" : "references missing secret \"NAME\"";
    EXPECT_NE(lines[0].find(missing), std::string::npos) << what << ": " << lines[0];
  }
  // The project's own reference still serves.
  ASSERT_FALSE(base::WriteFileAtomic(
      project_ + "/.velk.manifest.json",
      R"({"version": "v1", "references": [{"alias": "secret_01", "item": "API_KEY"}]})"));
  // This manifest replaces the one removed in the loop's last pass, so a refusal here would mean
  // that API_KEY itself no longer serves.
  ToolResult listed = Call(velkList, once);
  ASSERT_FALSE(listed.error) << listed.error.message();
  EXPECT_EQ(testing::resultMap(listed)["visible"].size(), 1u);
}

// Of several manifest references that cannot serve, the one with the smallest alias is named,
// whether its item is missing or exposed only elsewhere, by a listing and a run alike; a
// manifest alias of an item the project's binding exposes under another alias serves.
TEST_F(HostileManifestTest, TheFirstAliasThatCannotServeIsNamed) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> references;  // alias, item
    std::string want;  // a piece of the error, or "" for a listing
  };
  // The first two cases swap the unbound and the unknown item, and secret_03 is named both times,
  // so the alias decides and not the kind of failure. In the third, secret_03 serves and the
  // search moves on to secret_09. The last gives one item three aliases, and all three are listed.
  const std::vector<Case> cases = {
      {{{"secret_03", "OTHER_PROD"}, {"secret_09", "NO_SUCH_ITEM"}},
       "missing secret \"OTHER_PROD\" as \"secret_03\""},
      {{{"secret_03", "NO_SUCH_ITEM"}, {"secret_09", "OTHER_PROD"}},
       "missing secret \"NO_SUCH_ITEM\" as \"secret_03\""},
      {{{"secret_03", "API_KEY"}, {"secret_09", "VAULT_ONLY"}},
       "missing secret \"VAULT_ONLY\" as \"secret_09\""},
      {{{"secret_00", "API_KEY"}, {"secret_01", "API_KEY"}, {"secret_09", "API_KEY"}}, ""},
  };
  const base::Json once = {{"project_root", project_}, {"grant_project", "once"}};
  for (const Case& c : cases) {
    base::Json refs = base::Json::array();
    for (const auto& [alias, item] : c.references)
      refs.push_back({{"alias", alias}, {"item", item}});
    SCOPED_TRACE(refs.dump());
    ASSERT_FALSE(
        base::WriteFileAtomic(project_ + "/.velk.manifest.json",
                              base::Encode(base::Json{{"version", "v1"}, {"references", refs}})));
    ToolResult r = Call(velkList, once);
    // The run names no target and no env reference, so an error here can come only from resolving
    // the manifest's references.
    base::Json run = once;
    run["command"] = {"true"};
    ToolResult ran = Call(velkRun, run);
    if (c.want.empty()) {
      ASSERT_FALSE(r.error) << r.error.message();
      std::vector<std::string> aliases;
      const base::Json listed = testing::resultMap(r);
      for (const base::Json& row : listed["visible"]) {
        aliases.push_back(row["alias"]);
      }
      EXPECT_EQ(aliases, (std::vector<std::string>{"secret_00", "secret_01", "secret_09"}));
      ASSERT_FALSE(ran.error) << ran.error.message();
      EXPECT_EQ((*ran.result)["exit_code"], 0);
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_NE(r.error.message().find(c.want), std::string::npos) << r.error.message();
      ASSERT_TRUE(ran.error);
      // The whole message must match, so a run tells no more about the item than a listing does.
      EXPECT_EQ(ran.error.message(), r.error.message());
    }
  }
}

// Before a project is bound, its manifest's references are only looked up: one naming no item
// stops a listing and a run alike, and the project is not bound.
TEST_F(HostileManifestTest, AnUnboundProjectNamingAMissingItemIsRefusedAlike) {
  const std::string fresh = dir_ + "/fresh";
  // Makes the directory a repository of its own. argv includes the program name, and the check
  // below wants a normal exit as well as code 0.
  auto git = base::RunCapture(base::Background(),
                              {.path = "/usr/bin/git", .argv = {"git", "init", "-q", fresh}});
  ASSERT_TRUE(git && git->status.exited && git->status.code == 0);
  ASSERT_FALSE(base::WriteFileAtomic(
      fresh + "/.velk.manifest.json",
      R"({"version": "v1", "references": [{"alias": "secret_01", "item": "NO_SUCH_ITEM"}]})"));
  const base::Json once = {{"project_root", fresh}, {"grant_project", "once"}};
  ToolResult listed = Call(velkList, once);
  base::Json run = once;
  run["command"] = {"true"};
  ToolResult ran = Call(velkRun, run);
  ASSERT_TRUE(listed.error);
  EXPECT_NE(listed.error.message().find("missing secret \"NO_SUCH_ITEM\""), std::string::npos)
      << listed.error.message();
  ASSERT_TRUE(ran.error);
  EXPECT_EQ(ran.error.message(), listed.error.message());
  // SeedVault binds two directories, the project and dir_/other; VAULT_ONLY adds no binding. A
  // third entry would mean that one of the refused calls had bound the fresh project.
  EXPECT_EQ(Vault().state().bindings.size(), 2u) << "the project was bound";
}

}  // namespace
}  // namespace velk::mcp
