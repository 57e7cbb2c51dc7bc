// The records of `velk setup`: the options of one run, the plan shown for review, and the
// summary a run returns (written as compact JSON or rendered for people).
//
// Plain values; nothing here does any work beyond parsing a flag value.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agentconfig/editors.hpp"
#include "agentconfig/table.hpp"
#include "app/appops/deps.hpp"
#include "app/secretops/deps.hpp"
#include "base/error.hpp"
#include "base/flags.hpp"
#include "base/json.hpp"
#include "store/bindings.hpp"
#include "store/import.hpp"

namespace velk::app::setupops {

using agentconfig::setupAgentOutcome;
using agentconfig::setupAgentSpec;

// A three-state switch of setup: a decision (`set`, `value`) and where it came from.
struct setupOptionalBool {
  bool set = false;
  bool value = false;
  std::string source;  // "always", "never", "ask", "default", "prompt" or ""

  friend bool operator==(const setupOptionalBool&, const setupOptionalBool&) = default;
};

// The flag value over a `setupOptionalBool`: lower-cased and trimmed, "1" "y" "yes" "true" "on"
// "always" decide yes, "0" "n" "no" "false" "off" "never" no, "ask" undoes a decision; anything
// else fails with "expected always|never|ask (got %q)" quoting the value as passed.
class setupOptionalBoolFlag final : public base::FlagValue {
 public:
  explicit setupOptionalBoolFlag(setupOptionalBool* target) : target_(target) {}
  base::Error Set(std::string_view text) override;
  std::string String() const override;  // "" when not set, else "true" or "false"

 private:
  setupOptionalBool* target_;
};

// The repeatable --agent value: split at commas, parts trimmed, blanks dropped, order kept.
class setupAgentFlags final : public base::FlagValue {
 public:
  explicit setupAgentFlags(std::vector<std::string>* target) : target_(target) {}
  base::Error Set(std::string_view text) override;
  std::string String() const override;  // the ids joined by ","

 private:
  std::vector<std::string>* target_;
};

// The options of one run.
struct setupOptions {
  bool NonInteractive = false;
  bool JSON = false;
  std::string Home;         // --velk-home, trimmed
  std::string ProjectRoot;  // --project-root or --repo, trimmed, "~" expanded
  std::vector<std::string> Agents;
  setupOptionalBool AutoProtectRepos;
  std::string MasterPasswordEnv;
  bool MasterPasswordStdin = false;
  std::string ImportPath;  // "-" is standard input
  std::string ImportFormat = "auto";
  bool BindImports = false;
  std::vector<std::string> BindItems;
  std::map<std::string, std::string> Aliases;  // alias -> item name
  std::string DefaultPolicy = "session";
  setupOptionalBool InstallHooks;
  setupOptionalBool EnableConvenienceUnlock;
  setupOptionalBool OverwriteExistingConfig;
  setupOptionalBool Telemetry;
  bool SkipPasswordPolicy = false;
};

// One app connected by the first-run actions.
struct setupAppOutcome {
  std::string Name;          // "name"
  std::string ProjectRoot;   // "project_root", left out when empty
  std::string LauncherPath;  // "launcher_path", left out when empty
  appops::AppPathUpdate PathUpdate;  // "path_update", always written
};
base::OrderedJson ToJson(const setupAppOutcome& v);

// What a run did (JSON keys in this order, see `ToJson`).
struct setupSummary {
  std::string VelkHome;     // "velk_home"
  std::string ConfigPath;   // "config_path"
  std::string InitState;    // "init_state": "created" or "existing"
  std::string ProjectRoot;  // "project_root"
  bool AutoProtectRepos = false;  // "auto_protect_repos"
  bool AutoInstallHooks = false;  // "auto_install_hooks"
  std::string DefaultPolicy;      // "default_policy"
  bool HasBinding = false;        // "binding" is written only when set
  store::Binding Binding;
  std::vector<store::VisibleReference> Visible;  // "visible", left out when empty
  bool HasImportPreview = false;                 // "import_preview" only when set
  base::OrderedJson ImportPreview;
  std::vector<store::ImportedItem> Imported;               // "imported", left out when empty
  std::vector<secretops::MutationView> AddedSecrets;       // "added_secrets", left out when empty
  std::vector<setupAppOutcome> Apps;                       // "apps", left out when empty
  std::vector<setupAgentOutcome> Agents;                   // "agents", left out when empty
  std::string ConvenienceUnlock;  // "convenience_unlock": "enabled", "disabled", "unavailable"
  std::string ConvenienceDetail;  // "convenience_detail", left out when empty
  std::string Telemetry;          // "telemetry": "enabled", "disabled", "blocked_by_env"
  base::Json Verification = base::Json::object();  // "verification": keys sorted
  std::vector<std::string> Notes;      // "notes", left out when empty
  std::vector<std::string> NextSteps;  // "next_steps", left out when empty
};
// The summary as one JSON object in the order above, without "_schema".
base::OrderedJson ToJson(const setupSummary& v);

// What the review screen shows.
struct setupConfirmationPlan {
  std::string Home;
  std::string ProjectRoot;
  std::vector<setupAgentSpec> Agents;
  bool AutoProtectRepos = false;
  std::string ImportPath;
  bool BindImports = false;
  bool InstallHooks = false;
  bool ConvenienceUnlock = false;
  bool Telemetry = false;
  bool ExistingAgentConfig = false;
};

}  // namespace velk::app::setupops
