// The shipped agent catalog, its release gates and the support statuses inside and outside a
// source checkout.
#include "profiles/profiles.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.hpp"
#include "base/json.hpp"
#include "profiles/internal.hpp"
#include "support/support.hpp"

namespace velk::profiles {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Creates missing parent folders first, so a test can write a deep path such as
// docs/agent-profiles/x.md in one call. A file that already exists is replaced, which the
// proof-failure test uses to spoil single files of a complete checkout.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // caller goes on. Binary mode keeps newlines exactly as given.
  std::ofstream(p, std::ios::binary) << text;
}

// Runs the test body in `dir` and returns to the old working directory afterwards.
// The real machine with VELK_PROFILES_DIR set to `dir` (nullopt: unset).
base::Environment withProfilesDir(std::optional<std::string> dir) {
  base::Environment env = base::Environment::System();
  // `real` copies the original Getenv before the assignment replaces it, so other names still
  // reach the real environment and the lambda never calls itself. A nullopt `dir` hides the
  // variable even when the shell that runs the tests has it set.
  env.processes.Getenv = [dir = std::move(dir), real = env.processes.Getenv](
                             std::string_view name) -> std::optional<std::string> {
    return name == "VELK_PROFILES_DIR" ? dir : real(name);
  };
  return env;
}

// The working directory belongs to the whole process. Tests declare the guard after the TempDir or
// Checkout it enters, so it is destroyed first and the process has left the directory before that
// object goes away.
class CwdGuard {
 public:
  // `old_` is filled in the initializer list, before the body changes directory; reading it any
  // later would record `dir` itself.
  explicit CwdGuard(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~CwdGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Kept sorted, because the catalog is compared with it index by index. Later tests also rely on
// positions: 0 is aider and 3 is cursor. A new agent also needs an entry in the two tables below
// and a change to the literal counts of 8.
const std::vector<std::string> kAgents = {"aider",  "claude-code", "codex-cli", "cursor",
                                          "hermes", "openclaw",    "opencode",  "pi"};

TEST(Catalog, ListsTheEightShippedAgentsSortedWithTheirContract) {
  auto catalog = LoadCatalog();
  ASSERT_TRUE(catalog) << catalog.error().message();
  // Must be an ASSERT: the loop below indexes the catalog by the length of kAgents, so a shorter
  // catalog would be read past its end.
  ASSERT_EQ(catalog->size(), kAgents.size());
  const std::map<std::string, std::pair<std::string, std::string>> table = {
      {"aider", {"Aider", "cli-or-mcp"}},        {"claude-code", {"Claude Code", "mcp-stdio"}},
      {"codex-cli", {"Codex CLI", "mcp-stdio"}}, {"cursor", {"Cursor", "mcp-stdio"}},
      {"hermes", {"Hermes", "mcp-stdio"}},       {"openclaw", {"OpenClaw", "mcp-stdio"}},
      {"opencode", {"OpenCode", "mcp-stdio"}},   {"pi", {"Pi", "pi-package-extension"}},
  };
  for (std::size_t i = 0; i < kAgents.size(); ++i) {
    const Profile& p = (*catalog)[i];
    SCOPED_TRACE(p.ID);
    EXPECT_EQ(p.ID, kAgents[i]);
    EXPECT_EQ(p.Name, table.at(p.ID).first);
    EXPECT_EQ(p.Transport, table.at(p.ID).second);
    // The last word of the command is the profile's own id, so codex-cli must give velk agent mcp
    // codex-cli. The fixture and docs paths are derived from the id in the same way.
    EXPECT_EQ(p.Command, (std::vector<std::string>{"velk", "agent", "mcp", p.ID}));
    EXPECT_EQ(p.RegressionFixture, "apps/server/testdata/profiles/" + p.ID + ".json");
    EXPECT_EQ(p.DocsPath, "docs/agent-profiles/" + p.ID + ".md");
    // Validate returns an error object that tests false when nothing is wrong, so EXPECT_FALSE
    // means the profile is valid.
    EXPECT_FALSE(p.Validate());
  }
}

TEST(Catalog, EmbeddedFilesAreTwoSpaceIndentedObjectsWithTheTenKeys) {
  for (const EmbeddedFile& file : embeddedProfileFiles()) {
    // The gate manifest is embedded next to the profiles but has a different shape, so the ten-key
    // check does not apply to it.
    if (file.name == "release-gates.json") continue;
    SCOPED_TRACE(std::string(file.name));
    // Needs the order-keeping parser, since the keys are compared as a sequence. A parser that
    // sorted them would put approval_path first instead of id.
    auto parsed = base::ParseOrdered(file.data);
    ASSERT_TRUE(parsed);
    std::vector<std::string> keys;
    for (const auto& [k, v] : parsed->items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "id", "name", "transport", "command", "project_binding_recipe", "approval_path",
                  "safe_inject_path", "write_env_path", "regression_fixture", "docs_path"}));
    // Four characters cover the brace, the newline and two spaces of indent. A compact file, a tab
    // or a CRLF line end fails here.
    EXPECT_EQ(file.data.substr(0, 4), "{\n  ");
  }
}

TEST(Catalog, ReleaseGatesDeclareTheSectionsAndOneGatePerAgent) {
  auto gates = LoadReleaseGates();
  ASSERT_TRUE(gates) << gates.error().message();
  EXPECT_EQ(
      gates->RequiredDocSections,
      (std::vector<std::string>{"## Config Example", "## Session Behavior", "## Success Signal",
                                "## Failure Recovery", "## Known Caveats"}));
  // Only the function in the second suite differs between agents, so it is looked up by id; the
  // first and third suites are the same for all eight.
  const std::map<std::string, std::string> mcpBench = {
      {"aider", "BenchmarkVelkRunTool"},        {"codex-cli", "BenchmarkVelkRunTool"},
      {"claude-code", "BenchmarkVelkListTool"}, {"cursor", "BenchmarkVelkListTool"},
      {"opencode", "BenchmarkVelkListTool"},    {"pi", "BenchmarkVelkListTool"},
      {"hermes", "BenchmarkVelkCheckTool"},     {"openclaw", "BenchmarkVelkInjectTool"}};
  ASSERT_EQ(gates->Profiles.size(), 8u);
  for (const auto& [id, gate] : gates->Profiles) {
    SCOPED_TRACE(id);
    EXPECT_EQ(*gate.EvalTests,
              (std::vector<std::string>{"TestBootstrapProfileSummaryEval",
                                        "TestProfileReleaseGateEval", "TestMCPEndToEndEval"}));
    // Stops the test before the fixed indexes 0 to 2 are used. The order of the suites is part of
    // what is checked: profiles, then mcp, then app.
    ASSERT_EQ(gate.Benchmarks->size(), 3u);
    EXPECT_EQ((*gate.Benchmarks)[0].Package, "./internal/profiles");
    EXPECT_EQ((*gate.Benchmarks)[0].Functions,
              std::vector<std::string>{"BenchmarkLoadEmbeddedProfilesAndReleaseGates"});
    EXPECT_EQ((*gate.Benchmarks)[1].Package, "./internal/mcp");
    EXPECT_EQ((*gate.Benchmarks)[1].Functions, std::vector<std::string>{mcpBench.at(id)});
    EXPECT_EQ((*gate.Benchmarks)[2].Package, "./internal/app");
    EXPECT_EQ((*gate.Benchmarks)[2].Functions,
              std::vector<std::string>{"BenchmarkBootstrapCommand"});
  }
}

TEST(Catalog, ProfileValidationNamesTheFirstMissingField) {
  // Builds a fresh profile that passes validation, so each case below fails only because of what
  // its own `spoil` changes.
  auto full = [] {
    Profile p;
    p.ID = "a";
    p.Name = "A";
    p.Transport = "mcp-stdio";
    p.Command = {"x"};
    p.ProjectBindingRecipe = p.ApprovalPath = p.SafeInjectPath = p.WriteEnvPath = "t";
    p.RegressionFixture = p.DocsPath = "p";
    return p;
  };
  struct Case {
    std::string want;
    std::function<void(Profile&)> spoil;
  };
  // Blank counts as missing: a space, a tab and the no-break space U+00A0 are all rejected. The
  // name case also clears the command, so its message proves that checking stops at the first
  // failure in a fixed order.
  const std::vector<Case> cases = {
      {"id is required", [](Profile& p) { p.ID = " \t"; }},
      {"name is required",
       [](Profile& p) {
         p.Name.clear();
         p.Command.clear();  // name is checked first
       }},
      {"transport is required", [](Profile& p) { p.Transport = "\u00a0"; }},
      {"command is required", [](Profile& p) { p.Command.clear(); }},
      {"project_binding_recipe is required", [](Profile& p) { p.ProjectBindingRecipe = " "; }},
      {"approval_path is required", [](Profile& p) { p.ApprovalPath.clear(); }},
      {"safe_inject_path is required", [](Profile& p) { p.SafeInjectPath.clear(); }},
      {"write_env_path is required", [](Profile& p) { p.WriteEnvPath.clear(); }},
      {"regression_fixture is required", [](Profile& p) { p.RegressionFixture.clear(); }},
      {"docs_path is required", [](Profile& p) { p.DocsPath.clear(); }},
  };
  for (const Case& c : cases) {
    Profile p = full();
    c.spoil(p);
    EXPECT_EQ(p.Validate().message(), c.want);
  }
}

TEST(Catalog, LoadingATreeReportsTheFileOfABrokenProfile) {
  const std::string good = R"({"id":"b","name":"B","transport":"t","command":["x"],
    "project_binding_recipe":"r","approval_path":"a","safe_inject_path":"s",
    "write_env_path":"w","regression_fixture":"f","docs_path":"d"})";
  // Carries an unknown member `extra`, which loading must ignore. Its id "a" sorts before the "b"
  // of the other profile.
  const std::string other = R"({"id":"a","name":"A","transport":"t","command":["x"],
    "project_binding_recipe":"r","approval_path":"a","safe_inject_path":"s",
    "write_env_path":"w","regression_fixture":"f","docs_path":"d","extra":1})";
  {
    // The tree lists b before a, yet the result must come back as a, b. Neither notes.txt nor
    // release-gates.json holds valid JSON, so the load succeeds only if both are skipped by name.
    const std::vector<EmbeddedFile> tree = {{"z.json", good},
                                            {"notes.txt", "not json"},
                                            {"release-gates.json", "{"},
                                            {"y.json", other}};
    auto loaded = loadProfilesFS(tree, ".");
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ((*loaded)[0].ID, "a");
    EXPECT_EQ((*loaded)[1].ID, "b");
  }
  {
    const std::vector<EmbeddedFile> tree = {{"bad.json", "{\"id\": 3}"}};
    auto loaded = loadProfilesFS(tree, ".");
    ASSERT_FALSE(loaded);
    // rfind with position 0 tests for a prefix: it returns 0 only if the message starts with this
    // text. The rest of the decode message is left open.
    EXPECT_EQ(loaded.error().message().rfind("decode bad.json: json: cannot unmarshal", 0), 0u)
        << loaded.error().message();
  }
  {
    // This file decodes, so the error comes from validation: the message has the file name but no
    // "decode" in front. With id and name present, transport is the first field found missing.
    const std::vector<EmbeddedFile> tree = {{"bad.json", R"({"id":"x","name":"X"})"}};
    auto loaded = loadProfilesFS(tree, ".");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "bad.json: transport is required");
  }
}

TEST(Catalog, ReleaseGateManifestValidation) {
  struct Case {
    std::string name;
    std::string json;
    std::string want;
  };
  // Several inputs have more than one thing missing, so the expected text also fixes the order of
  // the checks. The first one lacks sections and has an empty gate, but only the sections are
  // reported. An empty eval_tests list is refused as well.
  const std::vector<Case> cases = {
      {"no sections", R"({"profiles":{"a":{}}})", "required_doc_sections is required"},
      {"no profiles", R"({"required_doc_sections":["s"]})", "profiles is required"},
      {"blank id", R"({"required_doc_sections":["s"],"profiles":{" ":{}}})",
       "profile id is required"},
      {"no evals", R"({"required_doc_sections":["s"],"profiles":{"a":{"eval_tests":[]}}})",
       "profile a requires eval_tests"},
      {"no benchmarks", R"({"required_doc_sections":["s"],"profiles":{"a":{"eval_tests":["T"]}}})",
       "profile a requires benchmarks"},
      {"blank package",
       R"({"required_doc_sections":["s"],"profiles":{"a":{"eval_tests":["T"],"benchmarks":[{"package":" ","functions":["B"]}]}}})",
       "profile a benchmark package is required"},
      {"no functions",
       R"({"required_doc_sections":["s"],"profiles":{"a":{"eval_tests":["T"],"benchmarks":[{"package":"./p"}]}}})",
       "profile a benchmark functions are required for ./p"},
      {"broken json", "{", "decode release-gates.json: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeReleaseGates("release-gates.json", c.json);
    ASSERT_FALSE(decoded);
    // The whole message is compared. Only the broken JSON case names the file; the validation
    // messages start directly with what is missing.
    EXPECT_EQ(decoded.error().message(), c.want);
  }
}

TEST(Catalog, ReleaseGateManifestDecodingNamesTheMemberThatFails) {
  struct Case {
    std::string name;
    std::string json;
    std::string want;
  };
  // The wording depends on where the mismatch sits. A wrong value for a whole object names only
  // the type, as in profiles.ReleaseGate, while a wrong member names the field and its type. A bad
  // element of `functions` is reported with the element type string, not []string.
  const std::vector<Case> cases = {
      {"an array", "[]", "json: cannot unmarshal array into profiles.ReleaseGateManifest"},
      {"sections a string", R"({"required_doc_sections":"s"})",
       "json: cannot unmarshal string into field required_doc_sections of type []string"},
      {"profiles a list", R"({"profiles":[]})",
       "json: cannot unmarshal array into field profiles of type map[string]profiles.ReleaseGate"},
      {"a gate a string", R"({"profiles":{"a":"x"}})",
       "json: cannot unmarshal string into profiles.ReleaseGate"},
      {"eval tests an object", R"({"profiles":{"a":{"eval_tests":{}}}})",
       "json: cannot unmarshal object into field eval_tests of type []string"},
      {"benchmarks an object", R"({"profiles":{"a":{"benchmarks":{}}}})",
       "json: cannot unmarshal object into field benchmarks of type []profiles.BenchmarkSuite"},
      {"a suite a number", R"({"profiles":{"a":{"benchmarks":[1]}}})",
       "json: cannot unmarshal number into profiles.BenchmarkSuite"},
      {"a function a number", R"({"profiles":{"a":{"benchmarks":[{"functions":[1]}]}}})",
       "json: cannot unmarshal number into field functions of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseGateManifest manifest;
    // Calls FromJson directly, so the messages have no "decode" prefix and the required-field
    // checks do not run. Dereferencing the parse result is fine because each input is well-formed
    // JSON of the wrong shape.
    base::Error err = FromJson(*base::Parse(c.json), manifest);
    EXPECT_EQ(err.message(), c.want);
  }
}

// Absent lists stay absent (null) through a read and a write; empty ones stay [].
TEST(Catalog, ReleaseGateManifestReadsAndWritesItsMembersInOrder) {
  ReleaseGateManifest manifest;
  // The input differs from the output on purpose: "Profiles" is capitalised, b comes before a, and
  // benchmarks comes before eval_tests. Reading must therefore match member names without regard
  // to case. ASSERT_FALSE means that no error came back.
  ASSERT_FALSE(FromJson(*base::Parse(R"({"Profiles":{"b":{"benchmarks":[{"package":"./p",
      "functions":["B1","B2"]}],"eval_tests":[]},"a":{"eval_tests":null}},
      "required_doc_sections":["## One","## Two"]})"),
                        manifest));
  // Agents are written in id order and members in a fixed order, whatever the input had. For a, an
  // explicit null and a member left out both become null.
  EXPECT_EQ(base::Encode(ToJson(manifest)),
            R"({"required_doc_sections":["## One","## Two"],"profiles":{)"
            R"("a":{"eval_tests":null,"benchmarks":null},)"
            R"("b":{"eval_tests":[],"benchmarks":[{"package":"./p","functions":["B1","B2"]}]}}})");
  // The two top-level members have no absent state: a default manifest writes an empty list and an
  // empty object, unlike the lists inside a gate.
  EXPECT_EQ(base::Encode(ToJson(ReleaseGateManifest{})),
            R"({"required_doc_sections":[],"profiles":{}})");
}

TEST(SupportStatus, JsonFormOfAStatusAndAContract) {
  SupportStatus status;
  status.Profile.ID = "x";
  status.SupportTier = std::string(kTierGeneric);
  status.CompatibilityLabel = std::string(kLabelGeneric);
  status.ReleaseGate.EvalTests = std::vector<std::string>{"T"};
  // Docs is added before benchmarks, but the JSON lists benchmarks first because proof is written
  // in key order. The empty recovery text of the passing check is left out of the output, while
  // empty profile strings are kept.
  status.Proof["docs"] = {"fail", "missing", "restore it"};
  status.Proof["benchmarks"] = {"pass", "ok", ""};
  EXPECT_EQ(base::Encode(ToJson(status)),
            R"({"profile":{"id":"x","name":"","transport":"","command":[],)"
            R"("project_binding_recipe":"","approval_path":"","safe_inject_path":"",)"
            R"("write_env_path":"","regression_fixture":"","docs_path":""},)"
            R"("support_tier":"generic-compatible","compatibility_label":"generic-broker-path",)"
            R"("first_class":false,"release_gate":{"eval_tests":["T"],"benchmarks":null},)"
            R"("proof":{"benchmarks":{"status":"pass","detail":"ok"},)"
            R"("docs":{"status":"fail","detail":"missing","recovery":"restore it"}}})");

  // Checks that were never set are still written, as ok false with an empty detail, so a reader
  // finds the same members in each contract.
  ContractStatus contract;
  contract.ReleaseGate = {true, "declared"};
  contract.Evals = {false, "eval test T missing"};
  EXPECT_EQ(
      base::Encode(ToJson(contract)),
      R"({"release_gate":{"ok":true,"detail":"declared"},"docs":{"ok":false,"detail":""},)"
      R"("regression_fixture":{"ok":false,"detail":""},"benchmarks":{"ok":false,"detail":""},)"
      R"("evals":{"ok":false,"detail":"eval test T missing"},"ready":false})");
}

// Outside any checkout: every agent is generic and nothing is cached.
TEST(SupportStatus, OutsideACheckoutEveryAgentIsGeneric) {
  TempDir dir("velk-prof-out");
  CwdGuard cwd(dir.path());
  // Without this, a VELK_PROFILES_DIR set on the machine could lead the lookup to a real checkout
  // and change every result below.
  const base::Environment env = withProfilesDir(std::nullopt);
  // No key means there is no checkout to tie a result to.
  EXPECT_FALSE(supportStatusCacheKey(env));

  auto statuses = LoadSupportStatuses(env);
  ASSERT_TRUE(statuses) << statuses.error().message();
  // All eight agents are still listed, because the catalog is embedded and does not depend on
  // finding a directory.
  ASSERT_EQ(statuses->size(), 8u);
  for (const SupportStatus& s : *statuses) {
    EXPECT_EQ(s.SupportTier, "generic-compatible");
    EXPECT_EQ(s.CompatibilityLabel, "generic-broker-path");
    EXPECT_FALSE(s.FirstClass);
  }
  const SupportStatus& aider = (*statuses)[0];
  ASSERT_EQ(aider.Profile.ID, "aider");
  const auto& proof = aider.Proof;
  // The gate entry comes from embedded data and passes anywhere. Docs, fixture, evals and
  // benchmarks need files of a checkout, so they fail here.
  EXPECT_EQ(proof.at("release_gate").Status, "pass");
  EXPECT_EQ(proof.at("docs").Status, "fail");
  EXPECT_EQ(proof.at("docs").Detail, "path docs/agent-profiles/aider.md not found");
  EXPECT_EQ(proof.at("docs").Recovery,
            "restore the required support-profile sections in the profile doc");
  EXPECT_EQ(proof.at("fixture").Detail, "path apps/server/testdata/profiles/aider.json not found");
  // Only the first missing name is reported, although the gate declares three eval tests. The
  // benchmark detail works the same way.
  EXPECT_EQ(proof.at("evals").Detail, "eval test TestBootstrapProfileSummaryEval missing");
  EXPECT_EQ(
      proof.at("benchmarks").Detail,
      "benchmark BenchmarkLoadEmbeddedProfilesAndReleaseGates missing in ./internal/profiles");
  // Losing first-class status is a warning, not a failure; the failures are carried by the
  // individual checks.
  EXPECT_EQ(proof.at("support_tier").Status, "warn");
  EXPECT_EQ(proof.at("support_tier").Detail,
            "profile no longer meets the first-class shipped proof bar");

  // The JSON form: proof members in key order, recovery present on failures.
  const std::string json = base::Encode(ToJson(aider));
  EXPECT_NE(json.find(R"("proof":{"benchmarks":)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("first_class":false,"release_gate":{"eval_tests":[)"), std::string::npos)
      << json;

  // Lookup is by exact id. "Aider" is the display name, and the id is "aider", so neither names
  // nor other casing match.
  auto missing = LoadSupportStatus("Aider", env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "profile \"Aider\" not found");
}

// A small checkout holding everything the release gates declare.
class Checkout {
 public:
  // `dir_` is declared last but is set up before this body runs, so the root path can be used at
  // once.
  explicit Checkout(bool withProof = true) {
    const fs::path root = dir_.path();
    // VERSION and apps/server/profiles are what the locator needs to recognise the tree. With
    // `withProof` false nothing else is written, which is enough for the path tests.
    writeFile(root / "VERSION", "0.0.0\n");
    fs::create_directories(root / "apps/server/profiles");
    if (!withProof) return;
    for (const std::string& id : kAgents) {
      // The last section title stands in the middle of a sentence. The docs check still has to
      // pass on it, so it looks for the text anywhere and not only for headings at the start of a
      // line.
      writeFile(root / "docs/agent-profiles" / (id + ".md"),
                "# " + id +
                    "\n## Config Example\n## Session Behavior\n## Success Signal\n"
                    "## Failure Recovery\nsee the notes on ## Known Caveats in passing\n");
      // The fixture check needs a `tool` value that is not blank.
      writeFile(root / "apps/server/testdata/profiles" / (id + ".json"), R"({"tool":"velk_run"})");
    }
    writeFile(root / "apps/server/internal/evals/evals_test.cpp",
              "void TestBootstrapProfileSummaryEval() {}\nvoid TestProfileReleaseGateEval() {}\n"
              "void TestMCPEndToEndEval() {}\n");
    // A gate package such as ./internal/profiles maps to apps/server/internal/profiles. The
    // benchmark check reads source text and compiles nothing, so a definition here, plain
    // declarations for mcp and an unfinished line for app all count.
    writeFile(root / "apps/server/internal/profiles/profiles_test.cpp",
              "static void BenchmarkLoadEmbeddedProfilesAndReleaseGates(int) {}\n");
    writeFile(root / "apps/server/internal/mcp/mcp_test.cpp",
              "void BenchmarkVelkRunTool(int);\nvoid BenchmarkVelkListTool(int);\n"
              "void BenchmarkVelkCheckTool(int);\nvoid BenchmarkVelkInjectTool(int);\n");
    writeFile(root / "apps/server/internal/app/app_test.cpp", "void BenchmarkBootstrapCommand(");
  }
  std::string root() const { return dir_.path(); }
  std::string path(const std::string& rel) const { return dir_.path() + "/" + rel; }

 private:
  TempDir dir_{"velk-prof-co"};
};

TEST(SupportStatus, InsideACheckoutWithItsProofEveryAgentIsFirstClassAndCached) {
  Checkout checkout;
  // Starts two levels below the root, so the lookup has to climb from apps/server to the folder
  // that holds VERSION.
  CwdGuard cwd(checkout.path("apps/server"));
  const base::Environment env = withProfilesDir(std::nullopt);
  auto key = supportStatusCacheKey(env);
  ASSERT_TRUE(key);
  // The key joins the root and the profiles directory with a bar: for a root /t it is
  // /t\|/t/apps/server/profiles. Checkouts with different roots therefore get separate cache
  // entries.
  EXPECT_EQ(*key, checkout.root() + "|" + checkout.path("apps/server/profiles"));

  auto statuses = LoadSupportStatuses(env);
  ASSERT_TRUE(statuses) << statuses.error().message();
  for (const SupportStatus& s : *statuses) {
    SCOPED_TRACE(s.Profile.ID);
    EXPECT_EQ(s.SupportTier, "first-class-shipped");
    EXPECT_EQ(s.CompatibilityLabel, "first-class-profile");
    EXPECT_TRUE(s.FirstClass);
    // The six are release_gate, docs, fixture, evals, benchmarks and support_tier; all must pass
    // for an agent to be first class.
    ASSERT_EQ(s.Proof.size(), 6u);
    for (const auto& [name, check] : s.Proof) {
      EXPECT_EQ(check.Status, "pass") << name << ": " << check.Detail;
      EXPECT_TRUE(check.Recovery.empty());
    }
  }
  // The load above must have stored its result under the key computed beforehand. The second load
  // then has to give the same JSON, sampled on cursor at index 3.
  EXPECT_TRUE(supportStatusCached(*key));
  auto again = LoadSupportStatuses(env);
  ASSERT_TRUE(again);
  EXPECT_EQ(base::Encode(ToJson((*again)[3])), base::Encode(ToJson((*statuses)[3])));
}

TEST(SupportStatus, ProofFailuresNameWhatIsMissing) {
  // Starts from complete proof and damages three files before the first load, since a result
  // cached earlier could hide later changes on disk.
  Checkout checkout;
  fs::remove(checkout.path("apps/server/internal/mcp/mcp_test.cpp"));
  // Leaves only the first required section, so the check stops at the second one, Session
  // Behavior, and names that alone.
  writeFile(checkout.path("docs/agent-profiles/cursor.md"), "## Config Example\n");
  writeFile(checkout.path("apps/server/testdata/profiles/pi.json"), R"({"tool":" "})");
  CwdGuard cwd(checkout.root());
  const base::Environment env = withProfilesDir(std::nullopt);
  auto cursor = LoadSupportStatus("cursor", env);
  ASSERT_TRUE(cursor) << cursor.error().message();
  EXPECT_FALSE(cursor->FirstClass);
  EXPECT_EQ(cursor->Proof.at("docs").Detail,
            "docs for cursor missing required section \"## Session Behavior\"");
  EXPECT_EQ(cursor->Proof.at("benchmarks").Detail,
            "benchmark BenchmarkVelkListTool missing in ./internal/mcp");
  // Checks are independent: the evals file is untouched, so this one passes although docs and
  // benchmarks fail.
  EXPECT_EQ(cursor->Proof.at("evals").Status, "pass");
  auto pi = LoadSupportStatus("pi", env);
  ASSERT_TRUE(pi);
  // The fixture exists, so its absolute path is shown. A file that cannot be found is reported
  // with its path relative to the repository instead.
  EXPECT_EQ(pi->Proof.at("fixture").Detail,
            "fixture " + checkout.path("apps/server/testdata/profiles/pi.json") + " missing tool");
}

TEST(SupportStatus, AnAgentWithoutAGateCarriesAnEmptyEvalListAndNullBenchmarks) {
  const base::Environment env = base::Environment::System();
  // The gate argument is empty, as for an agent the manifest does not mention. That fails
  // release_gate, yet evals passes because there is no test name to look for.
  auto status =
      buildSupportStatus({"## A"}, {}, Profile{.ID = "solo", .DocsPath = "/nonexistent"}, env);
  EXPECT_EQ(status.Proof.at("release_gate").Status, "fail");
  EXPECT_EQ(status.Proof.at("release_gate").Detail, "release gate entry is missing");
  EXPECT_EQ(status.Proof.at("evals").Status, "pass");
  EXPECT_EQ(base::Encode(ToJson(status.ReleaseGate)), R"({"eval_tests":[],"benchmarks":null})");
}

TEST(Locator, ProfilesDirFromTheEnvironment) {
  Checkout checkout(false);
  TempDir elsewhere("velk-prof-else");
  // The working directory is outside the checkout, so the first block can only succeed through the
  // environment variable.
  CwdGuard cwd(elsewhere.path());
  {
    // The spaces around the path must be trimmed before use; the expected directory has none.
    const base::Environment env =
        withProfilesDir("  " + checkout.path("apps/server/profiles") + " ");
    auto dir = CatalogDir(env);
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, checkout.path("apps/server/profiles"));
    // The root is found from the profiles directory: /t/apps/server/profiles leads to /t. Relative
    // paths are then resolved against that root.
    auto root = repoRoot(env);
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, checkout.root());
    auto resolved = ResolveRepoPath("VERSION", env);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, checkout.path("VERSION"));
    // An absolute path is returned unchanged, even though nothing exists there.
    EXPECT_EQ(*ResolveRepoPath("/abs/missing", env), "/abs/missing");
  }
  {
    // The path exists but is a file. A bad setting is reported as an error and does not fall back
    // to a search from the working directory, and it yields no cache key either.
    const base::Environment env = withProfilesDir(checkout.path("VERSION"));
    auto dir = CatalogDir(env);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message(), checkout.path("VERSION") + " is not a directory");
    EXPECT_FALSE(supportStatusCacheKey(env));
  }
  {
    const base::Environment env = withProfilesDir(checkout.path("nope"));
    auto dir = CatalogDir(env);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message(),
              "stat " + checkout.path("nope") + ": no such file or directory");
  }
  {
    // An unrelated tree with a VERSION file is taken as the root, but has no profiles.
    writeFile(fs::path(elsewhere.path()) / "VERSION", "x");
    // With the variable unset the search starts from the working directory, which now holds a
    // VERSION file.
    const base::Environment env = withProfilesDir(std::nullopt);
    auto dir = CatalogDir(env);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message(), "profiles directory not found");
  }
}

TEST(Contract, EmptyGateWithPageAndFixtureIsReady) {
  Checkout checkout;
  CwdGuard cwd(checkout.root());
  const base::Environment env = withProfilesDir(std::nullopt);
  auto catalog = LoadCatalog();
  ASSERT_TRUE(catalog);
  auto gates = LoadReleaseGates();
  ASSERT_TRUE(gates);
  // With an empty gate there are no evals or benchmarks to look for, so the docs page and the
  // fixture of aider decide the result.
  ContractStatus ready =
      ContractStatusForProfile({}, gates->RequiredDocSections, (*catalog)[0], env);
  EXPECT_TRUE(ready.Ready) << base::Encode(ToJson(ready));
  EXPECT_EQ(ready.Benchmarks.Detail, "benchmark smoke verified");

  // The package is found with or without its leading "./".
  EXPECT_FALSE(findBenchmarkFunction("internal/app", "BenchmarkBootstrapCommand", env));
  EXPECT_FALSE(findBenchmarkFunction("./internal/app", "BenchmarkBootstrapCommand", env));

  // Only the docs path of this copy changes, which shows that one failing check is enough to clear
  // Ready.
  Profile lost = (*catalog)[0];
  lost.DocsPath = "docs/none.md";
  ContractStatus notReady = ContractStatusForProfile({}, gates->RequiredDocSections, lost, env);
  EXPECT_FALSE(notReady.Ready);
  EXPECT_EQ(base::Encode(ToJson(notReady.Docs)),
            R"({"ok":false,"detail":"path docs/none.md not found"})");
}

}  // namespace
}  // namespace velk::profiles
