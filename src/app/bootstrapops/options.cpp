// The options of bootstrap and its doctor, the targets and the fixed descriptions.
#include "app/bootstrapops/bootstrap.hpp"
#include "app/cli/terminal_helpers.hpp"
#include "base/text.hpp"

namespace velk::app::bootstrapops {
namespace {

// parseBootstrapOptions returns this text as the error when a profile is required and none was
// given. The leading "usage:" matters beyond display: looksLikeUserInputError matches that prefix,
// so the failure is classified as E_USER_INPUT and ends with exit status 2.
constexpr char kBootstrapUsage[] =
    "usage: velk bootstrap --profile <id> [--project-root <path>] [--alias alias=item] "
    "[--bind-item item] [--import path|->] [--bind-imports] [--default-policy "
    "auto|session|access] [--hooks=true|false] [--verify=true|false]";

}  // namespace

// Runs once per occurrence of the flag, so repeated flags add up in the order given and duplicates
// are kept. The text is trimmed before the check, so a value of blanks alone is refused like an
// empty one.
base::Error stringListFlags::Set(std::string_view text) {
  std::string value = base::TrimSpace(text);
  if (value.empty()) return base::NewError("item name is required");
  values_.push_back(std::move(value));
  return {};
}

std::string stringListFlags::String() const { return base::Join(values_, ","); }

// Splits one repeatable flag from the rest without interpreting anything else. With flag
// "--import", the arguments {"--import", "a.env", "--json", "--import=b.env"} give values
// {"a.env", "b.env"} and remaining {"--json"}, both in their original order. Results are appended
// to the two vectors, so callers pass them empty, and after an error they may already hold part of
// the input.
base::Error extractStringListFlag(const std::vector<std::string>& args, std::string_view flag,
                                  std::vector<std::string>& values,
                                  std::vector<std::string>& remaining) {
  const std::string joined = std::string(flag) + "=";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == flag) {
      if (i + 1 >= args.size()) return base::NewError("{} requires a value", flag);
      // The increment consumes the value too, so it never reaches `remaining`. The next argument
      // is taken whatever it looks like, even when it starts with "--".
      values.push_back(args[++i]);
    } else if (arg.starts_with(joined)) {
      values.push_back(arg.substr(joined.size()));
    } else {
      remaining.push_back(arg);
    }
  }
  return {};
}

// Shared by a bootstrap run and by the doctor. `generic` decides how --profile is treated: without
// it a profile is required, with it a profile is refused, because the generic target is fixed in
// code.
base::Result<bootstrapOptions> parseBootstrapOptions(const std::vector<std::string>& args,
                                                     bool generic, const base::Environment& env) {
  bootstrapOptions opts;
  std::vector<std::string> rest;
  // Must run before fs.Parse: the flag set below does not define --import, so the parser may only
  // see what is left over in `rest`.
  if (base::Error err = extractStringListFlag(args, "--import", opts.Imports, rest)) {
    return base::Fail(err);
  }
  base::FlagSet fs("bootstrap");
  // The flags write straight into `opts`, and the defaults given here are what an omitted flag
  // leaves behind: the current directory, policy "session", hooks and verification on.
  fs.StringVar(&opts.Profile, "profile", "", "shipped agent profile id");
  fs.StringVar(&opts.ProjectRoot, "project-root", ".", "project directory");
  fs.StringVar(&opts.DefaultPolicy, "default-policy", "session", "auto, session or access");
  fs.BoolVar(&opts.Hooks, "hooks", true, "install the git hooks");
  fs.BoolVar(&opts.Verify, "verify", true, "verify the profile transport");
  fs.BoolVar(&opts.JSON, "json", false, "print JSON output");
  // The two collector objects are bound to the flag set by address, so they have to outlive
  // fs.Parse; their contents are copied into `opts` only after parsing.
  projectops::aliasFlags aliases;
  fs.Var(&aliases, "alias", "alias=item pair for the binding");
  stringListFlags bindItems;
  fs.Var(&bindItems, "bind-item", "existing vault item to bind");
  fs.BoolVar(&opts.BindImports, "bind-imports", false, "bind every imported item");
  fs.BoolVar(&opts.SkipPasswordPolicy, "skip-password-policy", false,
             "do not apply the master-password policy when creating the vault");
  if (base::Error err = fs.Parse(rest)) return base::Fail(err);

  // A profile of blanks alone counts as not given, in both modes.
  const bool profileBlank = base::TrimSpace(opts.Profile).empty();
  if (!generic && profileBlank) return base::Fail(base::NewError(kBootstrapUsage));
  if (generic && !profileBlank) {
    return base::Fail(base::NewError("generic bootstrap does not accept --profile"));
  }
  // From here on ProjectRoot holds the expanded path, which binding, imports and the result all
  // use. The wrapping puts the flag's name on the error.
  auto root = cli::expandUserPath(base::TrimSpace(opts.ProjectRoot), env);
  if (!root) return base::Fail(base::Wrap(root.error(), "--project-root"));
  opts.ProjectRoot = *root;
  // A null map means that no alias was given. opts.Aliases then stays empty, and executeBootstrap
  // turns that back into a null pointer for bindProject.
  if (const projectcontext::AliasMap* given = aliases.Values()) opts.Aliases = *given;
  opts.BindItems = bindItems.Values();
  return opts;
}

// The notes depend only on the three switches, in a fixed order, and the V1 note is unconditional.
// A first-class profile without imports gets that one note; a generic run with bound imports gets
// all four.
std::vector<std::string> bootstrapNotes(bool firstClass, bool imports, bool bindImports) {
  std::vector<std::string> notes;
  if (!firstClass) {
    notes.push_back("this path is generic compatibility, not first-class profile support");
  }
  if (imports) {
    notes.push_back(
        "local import remains an explicit human CLI capture path and does not materialize "
        "repo-visible secret files by default");
  }
  notes.push_back("V1 reduces common local leaks, not malicious same-user local process access");
  if (bindImports) {
    notes.push_back(
        "imported items are only auto-bound because --bind-imports was explicitly requested");
  }
  return notes;
}

// Writes into an object the caller has created, and the order of assignment is the order of the
// keys. The release gate and the proof are left out when absent, so readers must not expect those
// two keys.
void appendTargetJson(base::OrderedJson& j, const bootstrapTarget& t) {
  j["support_tier"] = t.SupportTier;
  j["compatibility_label"] = t.CompatibilityLabel;
  j["first_class"] = t.FirstClass;
  j["profile"] = profiles::ToJson(t.Profile);
  if (t.ReleaseGate) j["release_gate"] = profiles::ToJson(*t.ReleaseGate);
  if (!t.Proof.empty()) j["proof"] = supportChecksJson(t.Proof);
}

base::OrderedJson supportChecksJson(const std::map<std::string, profiles::SupportCheck>& checks) {
  // Starting from an explicit object makes an empty map come out as {} instead of null. The
  // entries follow the map's own order, sorted by check name.
  base::OrderedJson j = base::OrderedJson::object();
  for (const auto& [name, check] : checks) j[name] = profiles::ToJson(check);
  return j;
}

// Copies the parts of the support status that bootstrap reports into a target, so that later steps
// handle a shipped profile and the generic path alike. A failed lookup is returned unchanged.
base::Result<bootstrapTarget> bootstrapProfileTarget(std::string_view id,
                                                     const base::Environment& env) {
  auto status = profiles::LoadSupportStatus(id, env);
  if (!status) return base::Fail(status.error());
  bootstrapTarget t;
  t.Profile = status->Profile;
  t.SupportTier = status->SupportTier;
  t.CompatibilityLabel = status->CompatibilityLabel;
  t.FirstClass = status->FirstClass;
  t.ReleaseGate = status->ReleaseGate;
  t.Proof = status->Proof;
  return t;
}

// Built from constants alone, so unlike the profile lookup it cannot fail and returns no Result.
// Two values steer other code: the ID "generic" makes bootstrapNextSteps leave out the agent
// connect step, and the command {"velk", "mcp"} selects the tool catalog check in
// bootstrapVerificationWith. Changing either changes that behaviour.
bootstrapTarget bootstrapGenericTarget() {
  bootstrapTarget t;
  t.Profile.ID = "generic";
  t.Profile.Name = "Generic Broker Path";
  t.Profile.Transport = "mcp-stdio";
  t.Profile.Command = {"velk", "mcp"};
  t.Profile.ProjectBindingRecipe =
      "Bind the repo, use velk mcp for stdio transport, and use brokered run/inject/write-env "
      "commands as needed.";
  t.Profile.ApprovalPath =
      "Use the same daemon-backed project, session, or window grants as the CLI and first-class "
      "profiles.";
  t.Profile.SafeInjectPath = "Use velk run or velk inject through the local broker.";
  t.Profile.WriteEnvPath = "Use velk write-env only with explicit human convenience approval.";
  t.Profile.DocsPath = "docs/agent-profiles/generic.md";
  t.SupportTier = std::string(profiles::kTierGeneric);
  t.CompatibilityLabel = std::string(profiles::kLabelGeneric);
  t.FirstClass = false;
  t.Proof["support_tier"] = {
      "warn",
      "generic broker compatibility is supported, but it is not first-class profile support", ""};
  t.Proof["docs"] = {"pass", "generic broker guide documents the fallback CLI/MCP path", ""};
  return t;
}

base::Json bootstrapConvenienceMode() {
  return base::Json{
      {"id", "convenience-mode"},
      {"name", "Explicit Convenience Mode"},
      {"support_tier", "explicit-convenience-mode"},
      {"compatibility_label", "convenience-mode"},
      {"first_class", false},
      {"command", base::Json::array({"velk", "write-env"})},
      {"notes", base::Json::array({"convenience mode is explicit and separate from both "
                                   "first-class support and generic compatibility",
                                   "bootstrap never auto-creates repo-visible env files or "
                                   "auto-falls back into write-env"})},
  };
}

}  // namespace velk::app::bootstrapops
