// The catalog of coding agents that velk supports as first-class clients, and the proof behind
// that claim.
//
// Eight agent profiles and one release-gate file are compiled into the executable (from
// assets/profiles). An agent's support status is "first-class-shipped" only when its proof can
// be found in a source checkout of velk: the documentation page with the required sections,
// the regression fixture, and the declared eval tests and benchmark functions in the test
// sources. Anywhere else (an installed velk) every agent is "generic-compatible".
//
// The checkout is found by walking up from the working directory to a "VERSION" entry, or
// three levels above `VELK_PROFILES_DIR`. Test sources are the files whose names end in
// "_test.cpp"; a function counts as declared when a file holds "void <name>(".
//
// Everything here is safe to call from several threads: the embedded files never change and
// the support-status cache guards itself.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace velk::profiles {

// One supported coding agent, decoded from one embedded file.
struct Profile {
  std::string ID;                    // "id"
  std::string Name;                  // "name"
  std::string Transport;             // "transport"
  std::vector<std::string> Command;  // "command": how the agent reaches the MCP server
  std::string ProjectBindingRecipe;  // "project_binding_recipe"
  std::string ApprovalPath;          // "approval_path"
  std::string SafeInjectPath;        // "safe_inject_path"
  std::string WriteEnvPath;          // "write_env_path"
  std::string RegressionFixture;     // "regression_fixture", relative to the checkout
  std::string DocsPath;              // "docs_path", relative to the checkout

  // The first missing required field, as "<key> is required".
  base::Error Validate() const;
};

struct BenchmarkSuite {
  std::string Package;                 // "package": "./internal/mcp" under apps/server
  std::vector<std::string> Functions;  // "functions"
};

// Absent lists are null in JSON, empty ones [].
struct ReleaseGate {
  std::optional<std::vector<std::string>> EvalTests;      // "eval_tests"
  std::optional<std::vector<BenchmarkSuite>> Benchmarks;  // "benchmarks"
};

// The file "release-gates.json".
struct ReleaseGateManifest {
  std::vector<std::string> RequiredDocSections;  // "required_doc_sections"
  std::map<std::string, ReleaseGate> Profiles;   // "profiles": agent id to gate

  // The first failure: "required_doc_sections is required", "profiles is required",
  // "profile id is required", "profile <id> requires eval_tests", "profile <id> requires
  // benchmarks", "profile <id> benchmark package is required", "profile <id> benchmark
  // functions are required for <package>".
  base::Error Validate() const;
};

// An agent's regression fixture in the checkout; only "tool" is examined.
struct RegressionFixture {
  std::string Tool;                          // "tool"
  std::string ProjectRoot;                   // "project_root", omitted when empty
  std::string SessionToken;                  // "session_token", omitted when empty
  std::string GrantProject;                  // "grant_project", omitted when empty
  std::string GrantSecret;                   // "grant_secret", omitted when empty
  std::map<std::string, std::string> Env;    // "env", omitted when empty
  std::map<std::string, std::string> Files;  // "files", omitted when empty
  std::vector<std::string> Command;          // "command", omitted when empty
};

struct ContractCheck {
  bool OK = false;     // "ok"
  std::string Detail;  // "detail"
};

// One agent's release contract.
struct ContractStatus {
  ContractCheck ReleaseGate;        // "release_gate"
  ContractCheck Docs;               // "docs"
  ContractCheck RegressionFixture;  // "regression_fixture"
  ContractCheck Benchmarks;         // "benchmarks"
  ContractCheck Evals;              // "evals"
  bool Ready = false;               // "ready": all five ok
};

// One proof check; also used by the bootstrap and doctor reports.
struct SupportCheck {
  std::string Status;    // "status": "pass", "warn", "fail" (others also write "skip")
  std::string Detail;    // "detail"
  std::string Recovery;  // "recovery", omitted when empty
};

inline constexpr std::string_view kTierFirstClass = "first-class-shipped";
inline constexpr std::string_view kTierGeneric = "generic-compatible";
inline constexpr std::string_view kLabelFirstClass = "first-class-profile";
inline constexpr std::string_view kLabelGeneric = "generic-broker-path";

// The support status of one shipped agent.
struct SupportStatus {
  profiles::Profile Profile;                  // "profile"
  std::string SupportTier;                    // "support_tier"
  std::string CompatibilityLabel;             // "compatibility_label"
  bool FirstClass = false;                    // "first_class"
  profiles::ReleaseGate ReleaseGate;          // "release_gate"
  std::map<std::string, SupportCheck> Proof;  // "proof", keys in byte order
};

base::OrderedJson ToJson(const Profile& v);
base::OrderedJson ToJson(const BenchmarkSuite& v);
base::OrderedJson ToJson(const ReleaseGate& v);
base::OrderedJson ToJson(const ReleaseGateManifest& v);
base::OrderedJson ToJson(const RegressionFixture& v);
base::OrderedJson ToJson(const ContractCheck& v);
base::OrderedJson ToJson(const ContractStatus& v);
base::OrderedJson ToJson(const SupportCheck& v);
base::OrderedJson ToJson(const SupportStatus& v);
base::Error FromJson(const base::Json& j, Profile& out);
base::Error FromJson(const base::Json& j, ReleaseGateManifest& out);
base::Error FromJson(const base::Json& j, RegressionFixture& out);

// One file of the embedded tree.
struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};
// The embedded files in name order: the eight agents and "release-gates.json".
std::span<const EmbeddedFile> embeddedProfileFiles();

// The shipped agents, sorted by id. Errors: "decode <file>: ...", "<file>: <field> is required".
base::Result<std::vector<Profile>> LoadCatalog();
// The shipped release gates, validated. Errors: "decode release-gates.json: ...", the
// manifest's validation error.
base::Result<ReleaseGateManifest> LoadReleaseGates();

// One status per catalog agent, in catalog order. Cached per process for one checkout (never
// outside one); callers get their own copies.
base::Result<std::vector<SupportStatus>> LoadSupportStatuses(const base::Environment& env);
// The status of the agent whose id equals `id` exactly. Error: "profile \"<id>\" not found".
base::Result<SupportStatus> LoadSupportStatus(std::string_view id, const base::Environment& env);

// Runs the docs, fixture, benchmark and eval checks of one agent; never fails.
ContractStatus ContractStatusForProfile(const ReleaseGate& gate,
                                        const std::vector<std::string>& sections,
                                        const Profile& profile, const base::Environment& env);

// The checkout's profiles directory: `VELK_PROFILES_DIR` (trimmed) when `env` has it set, else
// "apps/server/profiles" under the checkout root. Errors: "stat <path>: ...", "<path> is not a
// directory", "profiles directory not found", "repo root not found".
base::Result<std::string> CatalogDir(const base::Environment& env);
// An absolute path unchanged; otherwise the checkout-relative path under the checkout root, or
// three levels above CatalogDir(), whichever exists first. Error: "path <path> not found".
base::Result<std::string> ResolveRepoPath(std::string_view path, const base::Environment& env);
// The agent's fixture, resolved, decoded and with a "tool". Errors: the resolver's and the
// read's, "decode <path>: ...", "fixture <path> missing tool".
base::Result<RegressionFixture> LoadRegressionFixture(const Profile& profile,
                                                      const base::Environment& env);

}  // namespace velk::profiles
