// `velk bootstrap`: one project prepared for one coding-agent profile in a single
// non-interactive run, and its three companions.
//
// A bootstrap opens the vault (creating it from VELK_MASTER_PASSWORD when none exists), binds
// the project with its git hooks, imports dotenv or JSON files (standard input is kept in
// memory, never in a temporary file), binds named vault items, checks the profile's declared
// transport and reports what it did with the profile's recipes. Nothing is rolled back when a
// later step fails. `bootstrap doctor` answers, without writing anything, whether a bootstrap
// with the same flags would work; `bootstrap profiles` lists the shipped profiles; and
// `bootstrap print-config` prints the generic MCP server snippet.
//
// Everything runs on the calling thread. The vault is the one of the resolved home, opened as
// the command line opens it (`openVaultHandle`).
#pragma once

#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agentconfig/generic.hpp"
#include "app/cli/subcommand_table.hpp"
#include "app/projectops/projectops.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/flags.hpp"
#include "base/json.hpp"
#include "hooks/hooks.hpp"
#include "profiles/profiles.hpp"
#include "store/bindings.hpp"
#include "store/import.hpp"
#include "store/store.hpp"

namespace velk::app::bootstrapops {

// The operations the root command table hands to the bootstrap entry.
struct bootstrapDeps {
  // The transport verification of a run (`bootstrapVerification`).
  std::function<base::Result<base::Json>(bool enabled, const profiles::Profile& profile)> Verify;
  // The canonical project root (`store::CanonicalProjectRoot`); used by the doctor only.
  std::function<base::Result<std::string>(const base::Context& ctx, std::string_view dir)>
      CanonicalRoot;
  // The project view of an open vault (`Handle::ResolveBindingView`).
  std::function<base::Result<store::BindingView>(store::Handle& handle, const base::Context& ctx,
                                                 std::string_view root)>
      ResolveBindingView;
};

// The entry: "doctor", "generic", "profiles" and "print-config" as the first word select a
// companion (compared exactly); anything else is a profile bootstrap with every argument.
base::Error bootstrapCommandWithInputAndDeps(const base::Context& ctx,
                                             const std::vector<std::string>& args, std::istream& in,
                                             std::ostream& out, const bootstrapDeps& deps,
                                             const base::Environment& env);
// Those companions as the rest of the command line knows them (completion offers none):
// "profiles" takes no positional words; the others (and "doctor generic") take the bootstrap's
// own.
std::vector<cli::subcommandWord> bootstrapSubcommands();

// --- options ---------------------------------------------------------------------------------

// A repeatable flag of item names: each value trimmed, a blank one refused with "item name is
// required". `String` joins the names with ",". Owned by one flag set.
class stringListFlags final : public base::FlagValue {
 public:
  base::Error Set(std::string_view text) override;
  std::string String() const override;
  const std::vector<std::string>& Values() const { return values_; }

 private:
  std::vector<std::string> values_;
};

struct bootstrapOptions {
  std::string Profile;
  std::string ProjectRoot = ".";  // trimmed and "~"-expanded, not made absolute
  std::string DefaultPolicy = "session";
  bool Hooks = true;
  bool Verify = true;
  bool JSON = false;
  projectcontext::AliasMap Aliases;
  std::vector<std::string> BindItems;
  std::vector<std::string> Imports;
  bool BindImports = false;
  bool SkipPasswordPolicy = false;
};

// Takes every occurrence of `flag` ("--flag value" or "--flag=value") out of the arguments,
// wherever it stands; the value after a bare "--flag" is taken whatever it is. A bare flag at
// the end fails with "<flag> requires a value".
base::Error extractStringListFlag(const std::vector<std::string>& args, std::string_view flag,
                                  std::vector<std::string>& values,
                                  std::vector<std::string>& remaining);

// The options of a bootstrap or a bootstrap doctor. Profile mode requires --profile (the usage
// text otherwise); generic mode refuses it.
base::Result<bootstrapOptions> parseBootstrapOptions(const std::vector<std::string>& args,
                                                     bool generic, const base::Environment& env);

// --- targets ---------------------------------------------------------------------------------

// What a run is for: a shipped profile with its support status, or the generic broker path.
struct bootstrapTarget {
  profiles::Profile Profile;
  std::string SupportTier;
  std::string CompatibilityLabel;
  bool FirstClass = false;
  std::optional<profiles::ReleaseGate> ReleaseGate;  // absent for the generic path
  std::map<std::string, profiles::SupportCheck> Proof;
};

// The notes of a run or a doctor: generic path, imports, the V1 limit, auto-bound imports.
std::vector<std::string> bootstrapNotes(bool firstClass, bool imports, bool bindImports);

// Adds "support_tier", "compatibility_label", "first_class", "profile", "release_gate" (left out
// when absent) and "proof" (left out when empty) to the object.
void appendTargetJson(base::OrderedJson& j, const bootstrapTarget& t);
// Named support checks as an object in name order.
base::OrderedJson supportChecksJson(const std::map<std::string, profiles::SupportCheck>& checks);

// The shipped profile of exactly that id ("profile %q not found" otherwise).
base::Result<bootstrapTarget> bootstrapProfileTarget(std::string_view id,
                                                     const base::Environment& env);
// The fixed generic broker path.
bootstrapTarget bootstrapGenericTarget();

// The generic compatibility surface and its snippets are the agent surface's own.
using agentconfig::genericCompatibilitySurface;
using agentconfig::genericJSONSnippet;
using agentconfig::genericTOMLSnippet;
// The convenience-mode description.
base::Json bootstrapConvenienceMode();

// --- the run ---------------------------------------------------------------------------------

// A result starts with the target it was for.
struct bootstrapResult : bootstrapTarget {
  std::string ProjectRoot;
  std::string InitState;  // "existing" or "created"
  bool HooksEnabled = false;
  store::Binding Binding;
  std::vector<store::VisibleReference> Visible;
  std::map<std::string, std::string> BoundAliases;
  std::vector<store::ImportedItem> Imported;
  std::vector<base::OrderedJson> ImportPreviews;
  base::Json Verification;
  std::vector<std::string> Notes;
  std::vector<std::string> NextSteps;
};
base::OrderedJson ToJson(const bootstrapResult& v);

// One bootstrap for the target; renders the result, or returns the first failure with nothing
// printed.
base::Error executeBootstrap(const base::Context& ctx, std::istream& in, std::ostream& out,
                             const bootstrapDeps& deps, const bootstrapTarget& target,
                             const bootstrapOptions& opts, const base::Environment& env);

// The transport verification: "enabled", "surface" and "ready" always; with a command of exactly
// "velk mcp" the tool catalog from `toolNames` must not be empty ("bootstrap verification
// failed: MCP tool catalog is empty").
base::Result<base::Json> bootstrapVerificationWith(
    bool enabled, const std::function<std::vector<std::string>()>& toolNames,
    const profiles::Profile& profile);
// `bootstrapVerificationWith` over the MCP server's tool names.
base::Result<base::Json> bootstrapVerification(bool enabled, const profiles::Profile& profile,
                                               const base::Environment& env);

// The next steps of a run for the profile.
std::vector<std::string> bootstrapNextSteps(const profiles::Profile& profile);

// --- the doctor ------------------------------------------------------------------------------

struct bootstrapDoctorResult : bootstrapTarget {
  std::map<std::string, profiles::SupportCheck> Checks;
  std::string ProjectRoot;
  std::string ProjectCanonicalRoot;
  std::string VaultStatus;  // "existing" or "would_create"
  bool HooksRequested = false;
  bool HooksPresent = false;
  hooks::Diagnostics Hooks;
  store::Binding ExistingBinding;
  std::optional<std::vector<store::VisibleReference>> ExistingVisible;  // absent: no vault
  std::vector<base::Json> PlannedImportSummary;
  long long PlannedBindCount = 0;
  base::Json GenericPath;
  base::Json ConvenienceMode;
  base::Json Transport;
  std::vector<std::string> Notes;
};
base::OrderedJson ToJson(const bootstrapDoctorResult& v);

// The readiness report; writes nothing but the report.
base::Result<bootstrapDoctorResult> buildBootstrapDoctor(const base::Context& ctx, std::istream& in,
                                                         const bootstrapDeps& deps,
                                                         const bootstrapTarget& target,
                                                         const bootstrapOptions& opts,
                                                         const base::Environment& env);

// "fail" when a proof entry fails, else "warn" when one warns, else "pass"; with the counts.
profiles::SupportCheck summarizeProof(const std::map<std::string, profiles::SupportCheck>& proof);

// --- profiles and print-config ---------------------------------------------------------------

// The listing of the shipped profiles, the generic path and the convenience mode.
base::Result<base::OrderedJson> bootstrapProfileListing(
    const std::function<base::Result<std::vector<profiles::Profile>>()>& loadCatalog,
    const std::function<base::Result<profiles::ReleaseGateManifest>()>& loadReleaseGates,
    const base::Environment& env);

// `velk bootstrap print-config generic-compatible [--format <format>]`.
base::Error bootstrapPrintConfigCommand(const std::vector<std::string>& args, std::ostream& out);

}  // namespace velk::app::bootstrapops
