// The parts of bootstrap that need no vault: its options, the print-config snippets, the proof
// summary, the transport verification and the profile listing.
#include <gtest/gtest.h>

#include <sstream>

#include "app/bootstrapops/bootstrap.hpp"
#include "base/environment.hpp"
#include "base/json.hpp"

namespace velk::app::bootstrapops {
namespace {

// Runs the parser alone, with no vault or project set up, so a refusal here comes before a
// bootstrap could change anything.
TEST(BootstrapOptions_Errors, RefusedBeforeAnythingRuns) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool generic;
    std::string want;  // a part of the error text
  };
  const std::string usage = "usage: velk bootstrap --profile <id> [--project-root <path>]";
  // A missing profile and one of blanks get the same usage text. The third field selects the
  // generic form of the command, where --profile is itself the error, while the rows with false
  // need it to get as far as their own mistake.
  const Case cases[] = {
      {"no arguments", {}, false, usage},
      {"blank profile", {"--profile", "   "}, false, usage},
      {"generic with profile",
       {"--profile", "codex-cli"},
       true,
       "generic bootstrap does not accept --profile"},
      {"import without value", {"--profile", "x", "--import"}, false, "--import requires a value"},
      {"single-dash import",
       {"--profile", "x", "-import", "a.env"},
       false,
       "flag provided but not defined: -import"},
      {"blank bind item", {"--profile", "x", "--bind-item", "  "}, false, "item name is required"},
      {"alias without equals",
       {"--profile", "x", "--alias", "secret_01"},
       false,
       "aliases must be in alias=item form"},
      {"malformed boolean", {"--profile", "x", "--hooks=maybe"}, false, "invalid boolean value"},
  };
  for (const Case& c : cases) {
    auto opts = parseBootstrapOptions(c.args, c.generic, base::Environment::System());
    // Stops the test when a row parses, because the next line reads error(), which exists only on
    // a failed result.
    ASSERT_FALSE(opts.has_value()) << c.name;
    EXPECT_NE(opts.error().message().find(c.want), std::string::npos)
        << c.name << ": " << opts.error().message();
  }
}

// Imports are gathered from the whole argument list, while the other flags are read only up to the
// first positional word. The words after "stop" are there to show that difference.
TEST(BootstrapOptions_Imports, TakenOutWhereverTheyStand) {
  auto opts = parseBootstrapOptions(
      {"--import", "-", "--profile", " codex-cli ", "--import=a.env", "stop", "--json", "--import",
       "--verbose", "--", "--import=", "--bind-item", " API_KEY "},
      false, base::Environment::System());
  ASSERT_TRUE(opts.has_value()) << opts.error().message();
  // Traced through the arguments: "-" and "a.env" come from the two spellings of the flag. The
  // --import after "stop" takes the next word as its value even though it looks like a flag,
  // giving "--verbose". The "--" does not end the search, so the final "--import=" still adds an
  // empty string, which the parser accepts.
  EXPECT_EQ(opts->Imports, (std::vector<std::string>{"-", "a.env", "--verbose", ""}));
  EXPECT_EQ(opts->Profile, " codex-cli ") << "the profile id is used as typed";
  EXPECT_FALSE(opts->JSON) << "parsing stops at the first positional word";
  EXPECT_TRUE(opts->BindItems.empty()) << "flags after the positional word are ignored";
  // No flag before "stop" sets these four, so they are the defaults: current directory, session
  // policy, hooks and verification on.
  EXPECT_EQ(opts->ProjectRoot, ".");
  EXPECT_EQ(opts->DefaultPolicy, "session");
  EXPECT_TRUE(opts->Hooks);
  EXPECT_TRUE(opts->Verify);
}

// Uses the generic form, which parses without a profile. The alias " x = A " is split at the
// equals sign and trimmed on both sides to x and A; the later "x=C" then replaces it, so one entry
// is left.
TEST(BootstrapOptions_Lists, BindItemsAndAliasesAreTrimmedAndKept) {
  auto opts = parseBootstrapOptions({"--bind-item", " A ", "--bind-item=B", "--alias", " x = A ",
                                     "--alias", "x=C", "--hooks=false", "--default-policy", "nope"},
                                    true, base::Environment::System());
  ASSERT_TRUE(opts.has_value()) << opts.error().message();
  EXPECT_EQ(opts->BindItems, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(opts->Aliases, (projectcontext::AliasMap{{"x", "C"}}));
  EXPECT_FALSE(opts->Hooks);
  EXPECT_EQ(opts->DefaultPolicy, "nope") << "the binding normalises the policy, not the parser";
}

TEST(BootstrapPrintConfig, PrintsTheSnippetOfEachFormat) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
    std::string err;
  };
  const std::string json = genericJSONSnippet();
  const std::string toml = genericTOMLSnippet();
  // The format may stand before or after the target and in either spelling, and the last one wins:
  // codex-toml followed by stdio-json prints JSON. Other extra words are ignored. Format names are
  // case-sensitive, and the target is checked first, so "other" with a bad format reports the
  // target.
  const Case cases[] = {
      {{}, "", "print-config: unknown target"},
      {{"generic-compatible"}, json, ""},
      {{"generic-compatible", "--format=cursor-json"}, json, ""},
      {{"--format", "claude-json", "generic-compatible"}, json, ""},
      {{"--format", "codex-toml", "generic-compatible", "--verbose"}, toml, ""},
      {{"generic-compatible", "--format", "codex-toml", "later", "--format=stdio-json"}, json, ""},
      {{"generic-compatible", "--format"}, "", "print-config: --format requires a value"},
      {{"generic-compatible", "--format", "yaml"}, "", "print-config: unsupported format \"yaml\""},
      {{"generic-compatible", "--format="}, "", "print-config: unsupported format \"\""},
      {{"generic-compatible", "--format", "CURSOR-JSON"},
       "",
       "print-config: unsupported format \"CURSOR-JSON\""},
      {{"other", "--format", "nope"}, "", "print-config: unknown target"},
      {{"--json"}, "", "print-config: unknown target"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    base::Error err = bootstrapPrintConfigCommand(c.args, out);
    // front() on an empty vector is undefined, and the first row has no arguments.
    const std::string label = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(err.message(), c.err) << label;
    // The failing rows want an empty string, so this also checks that a refused call writes
    // nothing.
    EXPECT_EQ(out.str(), c.want) << label;
  }
  // The exact sizes make any added or dropped character fail the test, so a deliberate change to a
  // snippet has to update these numbers too.
  EXPECT_EQ(json.size(), 161u);
  EXPECT_EQ(json.back(), '}');
  EXPECT_EQ(toml.size(), 358u);
  EXPECT_NE(toml.find("\n[mcp_servers.velk]\n"), std::string::npos);
  // The newlines at both ends make this match a whole line, so an extra variable or a changed
  // order fails.
  EXPECT_NE(
      toml.find("\nenv_vars = [\"VELK_MASTER_PASSWORD\", \"VELK_SOCKET\", \"VELK_AGENT_VELK\", "
                "\"VELK_AGENT_MCP_PREFLIGHT_TIMEOUT\", \"XDG_CONFIG_HOME\"]\n"),
      std::string::npos);
  EXPECT_EQ(std::count(toml.begin(), toml.end(), '\n'), 7);
}

TEST(BootstrapSummarizeProof, FailBeatsWarnBeatsPass) {
  struct Case {
    const char* name;
    std::vector<std::string> statuses;
    std::string status;
    std::string detail;
    bool recovery;
  };
  // Status words are compared exactly: "FAIL" and "Warn" are not counted, and a proof with nothing
  // counted passes. In the "warn and fail" row both counters reach 1 and the failure decides the
  // status. Recovery text is expected only with a failure.
  const Case cases[] = {
      {"empty", {}, "pass", "support proof dimensions: 0 failing, 0 warning", false},
      {"warn and fail",
       {"warn", "fail"},
       "fail",
       "support proof dimensions: 1 failing, 1 warning",
       true},
      {"warn only",
       {"pass", "warn"},
       "warn",
       "support proof dimensions: 0 failing, 1 warning",
       false},
      {"other words count for nothing",
       {"skip", "FAIL", "Warn"},
       "pass",
       "support proof dimensions: 0 failing, 0 warning",
       false},
  };
  for (const Case& c : cases) {
    std::map<std::string, profiles::SupportCheck> proof;
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      // The index gives each check its own key; a repeated key would overwrite the earlier status
      // and lower the counts.
      proof["d" + std::to_string(i)] = {c.statuses[i], "x", ""};
    }
    profiles::SupportCheck s = summarizeProof(proof);
    EXPECT_EQ(s.Status, c.status) << c.name;
    EXPECT_EQ(s.Detail, c.detail) << c.name;
    EXPECT_EQ(!s.Recovery.empty(), c.recovery) << c.name;
  }
}

TEST(BootstrapVerification, OnlyTheGenericCommandConsultsTheToolCatalog) {
  const profiles::Profile generic = bootstrapGenericTarget().Profile;
  // A copy that differs from the generic profile in its command alone, so a different outcome
  // below can only come from the command.
  profiles::Profile shipped = generic;
  shipped.Command = {"velk", "agent", "mcp", "codex-cli"};
  int asked = 0;
  // Stands in for the tool catalog: it is empty and counts how often it is consulted.
  auto none = [&asked] {
    ++asked;
    return std::vector<std::string>{};
  };

  // With verification off, the empty catalog is no error; the result just says it is disabled and
  // not ready.
  auto off = bootstrapVerificationWith(false, none, generic);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(base::Encode(*off), R"({"enabled":false,"ready":false,"surface":"velk mcp"})");

  auto empty = bootstrapVerificationWith(true, none, generic);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "bootstrap verification failed: MCP tool catalog is empty");

  // The same empty catalog that failed the generic profile does no harm here, since a declared
  // command is enough.
  auto declared = bootstrapVerificationWith(true, none, shipped);
  ASSERT_TRUE(declared.has_value());
  EXPECT_EQ((*declared)["ready"], true);
  EXPECT_EQ((*declared)["transport_check"], "profile command is declared");
  // One request over the three calls above: neither the disabled check nor the shipped profile
  // touched the catalog.
  EXPECT_EQ(asked, 1);

  auto real = bootstrapVerification(true, generic, base::Environment::System());
  ASSERT_TRUE(real.has_value()) << real.error().message();
  EXPECT_EQ((*real)["ready"], true);
  EXPECT_FALSE((*real)["tools"].empty());
}

TEST(BootstrapProfileListing, SortedByIdAndGenericWithoutProof) {
  auto catalog = []() -> base::Result<std::vector<profiles::Profile>> {
    profiles::Profile b;
    b.ID = "zeta";
    b.Name = "Zeta";
    b.Command = {"velk", "agent", "mcp", "zeta"};
    // The copy keeps the name "Zeta", so both profiles share a name and only the id can order
    // them. They are returned with zeta first, which makes the sorting visible.
    profiles::Profile a = b;
    a.ID = "alpha";
    return std::vector<profiles::Profile>{b, a};
  };
  auto gates = []() -> base::Result<profiles::ReleaseGateManifest> {
    profiles::ReleaseGateManifest m;
    m.RequiredDocSections = {"Setup"};
    // Only alpha gets a gate; zeta shows what is listed for a profile the manifest does not
    // mention.
    m.Profiles["alpha"] = profiles::ReleaseGate{std::vector<std::string>{"TestAlpha"}, {}};
    return m;
  };
  const base::Environment env = base::Environment::System();
  auto listing = bootstrapProfileListing(catalog, gates, env);
  ASSERT_TRUE(listing.has_value()) << listing.error().message();
  const base::OrderedJson& j = *listing;
  std::vector<std::string> keys;
  // Collects the keys in the order the listing holds them, so the comparison fails on a moved key
  // as well as on an added or missing one.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"convenience_mode", "generic_path", "profiles",
                                            "required_doc_sections"}));
  ASSERT_EQ(j["profiles"].size(), 2u);
  EXPECT_EQ(j["profiles"][0]["id"], "alpha");
  EXPECT_EQ(j["profiles"][1]["id"], "zeta");
  for (const auto& p : j["profiles"]) {
    EXPECT_EQ(p["support_tier"], "generic-compatible") << "no proof outside a checkout";
    EXPECT_EQ(p["compatibility_label"], "generic-broker-path");
    EXPECT_EQ(p["first_class"], false);
  }
  EXPECT_EQ(j["profiles"][0]["release_gate"]["eval_tests"][0], "TestAlpha");
  EXPECT_TRUE(j["profiles"][1]["release_gate"]["eval_tests"].is_null()) << "no gate: empty gate";
  EXPECT_EQ(j["profiles"][1]["doctor_command"],
            "velk bootstrap doctor --profile zeta --project-root <repo>");
  EXPECT_EQ(j["generic_path"]["setup_command"], "velk bootstrap generic --project-root <repo>");

  // An unreadable manifest fails the whole listing, and its error text comes through unchanged.
  auto broken = bootstrapProfileListing(
      catalog,
      []() -> base::Result<profiles::ReleaseGateManifest> {
        return base::Fail(base::NewError("decode release-gates.json: bad"));
      },
      env);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "decode release-gates.json: bad");
}

}  // namespace
}  // namespace velk::app::bootstrapops
