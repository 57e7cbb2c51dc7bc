// The flags of `velk setup` and the checks made right after parsing them.
#include "app/cli/terminal_helpers.hpp"
#include "app/cli/usage_line.hpp"
#include "app/projectops/projectops.hpp"
#include "app/setupops/setup.hpp"
#include "base/flags.hpp"
#include "base/text.hpp"

namespace velk::app::setupops {
namespace {

// The repeatable --bind-item value: each name trimmed, a blank one refused.
class bindItemFlags final : public base::FlagValue {
 public:
  // The list is borrowed and must outlive the flag; here it is the `BindItems` of the options
  // being filled.
  explicit bindItemFlags(std::vector<std::string>* target) : target_(target) {}
  base::Error Set(std::string_view text) override {
    std::string name = base::TrimSpace(text);
    // An error from `Set` rejects the value before anything is added, so the list never holds a
    // blank name.
    if (name.empty()) return base::NewError("item name is required");
    target_->push_back(std::move(name));
    return {};
  }
  std::string String() const override {
    return target_ == nullptr ? "" : base::Join(*target_, ",");
  }

 private:
  std::vector<std::string>* target_;
};

constexpr char kSwitchUsage[] = "`always|never|ask`";

}  // namespace

// Parses into `o`, then checks combinations, expands paths and trims. Nothing here looks at the
// vault or the project, and any error returns before options are handed out.
base::Result<parsedSetupOptions> parseSetupOptions(const std::vector<std::string>& args,
                                                   const base::Environment& env) {
  setupOptions o;
  // Kept apart from `o` because these need trimming, comparing or path expansion first; `o`
  // receives only the finished values.
  std::string projectRoot, repo, importPath;
  base::FlagSet fs("setup");
  fs.BoolVar(&o.NonInteractive, "non-interactive", false,
             "ask nothing; missing answers take their defaults; the summary is JSON");
  fs.BoolVar(&o.JSON, "json", false, "write the summary as JSON");
  fs.StringVar(&o.Home, "velk-home", "", "VELK home directory to use");
  fs.StringVar(&projectRoot, "project-root", "", "project to bind");
  fs.StringVar(&repo, "repo", "", "deprecated: use --project-root");
  // Like the other flag objects below, this one holds a pointer into `o`, so `o` must stay in
  // place until parsing is done.
  setupAgentFlags agents(&o.Agents);
  fs.Var(&agents, "agent", "`agent id` of a coding agent to configure (repeatable)");
  setupOptionalBoolFlag autoProtect(&o.AutoProtectRepos);
  fs.Var(&autoProtect, "auto-protect-repos",
         std::string(kSwitchUsage) + " protect projects automatically on first use");
  fs.StringVar(&o.MasterPasswordEnv, "master-password-env", "",
               "environment variable that holds the master password");
  fs.BoolVar(&o.MasterPasswordStdin, "master-password-stdin", false,
             "read the master password from standard input");
  fs.StringVar(&importPath, "import", "", ".env or JSON file to import (- for standard input)");
  fs.StringVar(&o.ImportFormat, "import-format", "auto", "auto, env or json");
  fs.BoolVar(&o.BindImports, "bind-imports", false, "bind the imported items to the project");
  bindItemFlags bindItems(&o.BindItems);
  fs.Var(&bindItems, "bind-item", "existing vault `item name` to bind (repeatable)");
  projectops::aliasFlags aliases;
  fs.Var(&aliases, "alias", "`alias=item` pair for the project binding (repeatable)");
  fs.StringVar(&o.DefaultPolicy, "default-policy", "session", "default capture policy");
  setupOptionalBoolFlag installHooks(&o.InstallHooks);
  fs.Var(&installHooks, "install-hooks",
         std::string(kSwitchUsage) + " install the git hooks when projects are bound");
  setupOptionalBoolFlag convenience(&o.EnableConvenienceUnlock);
  fs.Var(&convenience, "enable-convenience-unlock",
         std::string(kSwitchUsage) + " enable convenience unlock where a keyring serves");
  setupOptionalBoolFlag overwrite(&o.OverwriteExistingConfig);
  fs.Var(&overwrite, "overwrite-existing-config",
         std::string(kSwitchUsage) + " allow changes to existing agent config files");
  setupOptionalBoolFlag telemetry(&o.Telemetry);
  fs.Var(&telemetry, "telemetry", std::string(kSwitchUsage) + " opt in to usage telemetry");
  fs.BoolVar(&o.SkipPasswordPolicy, "skip-password-policy", false,
             "do not apply the master-password policy to a new vault");
  if (base::Error err = fs.Parse(args)) return base::Fail(err);

  // The command takes flags only; a stray word is answered with the usage line instead of being
  // ignored.
  if (fs.NArg() > 0) return base::Fail(base::Error::New(cli::buildUsageLine("setup", &fs)));
  // Trimmed before the test, so a blank name counts as not given and does not clash with
  // `--master-password-stdin`.
  o.MasterPasswordEnv = base::TrimSpace(o.MasterPasswordEnv);
  if (!o.MasterPasswordEnv.empty() && o.MasterPasswordStdin) {
    return base::Fail(base::NewError("setup accepts only one password source"));
  }
  importPath = base::TrimSpace(importPath);
  // Standard input can be read only once, and the password would consume all of it, leaving
  // nothing to import.
  if (importPath == "-" && o.MasterPasswordStdin) {
    return base::Fail(base::NewError("setup cannot use stdin for both password and import"));
  }
  projectRoot = base::TrimSpace(projectRoot);
  repo = base::TrimSpace(repo);
  // Equal values are accepted: `--repo app --project-root app` passes and counts as
  // `--project-root`, so `fromRepo` is false and no deprecation warning follows. Different values
  // are refused rather than one silently winning.
  if (!projectRoot.empty() && !repo.empty() && projectRoot != repo) {
    return base::Fail(base::NewError(
        "--repo and --project-root are aliases; supply only one (--project-root preferred)"));
  }
  parsedSetupOptions parsed;
  const bool fromRepo = projectRoot.empty() && !repo.empty();
  const std::string root = fromRepo ? repo : projectRoot;
  if (!root.empty()) {
    auto expanded = cli::expandUserPath(root, env);
    if (!expanded) {
      // Names the flag the user actually typed, so the message fits the deprecated spelling too.
      return base::Fail(base::Wrap(expanded.error(), fromRepo ? "--repo" : "--project-root"));
    }
    o.ProjectRoot = *expanded;
  }
  // "-" stands for standard input and must stay as it is; expanding it would turn it into a path,
  // and `setupPrepareImport` compares with exactly "-".
  if (!importPath.empty() && importPath != "-") {
    auto expanded = cli::expandUserPath(importPath, env);
    if (!expanded) return base::Fail(base::Wrap(expanded.error(), "--import"));
    importPath = *expanded;
  }
  o.ImportPath = importPath;
  o.Home = base::TrimSpace(o.Home);
  o.ImportFormat = base::TrimSpace(o.ImportFormat);
  o.DefaultPolicy = base::TrimSpace(o.DefaultPolicy);
  // Null means there is nothing to copy, so `Aliases` keeps its initial content.
  if (const projectcontext::AliasMap* given = aliases.Values()) {
    o.Aliases.insert(given->begin(), given->end());
  }
  // From here `o` is spent and the flag objects still point at it, so nothing may parse or read
  // through them afterwards.
  parsed.Options = std::move(o);
  parsed.RootFromRepo = fromRepo;
  return parsed;
}

}  // namespace velk::app::setupops
