// The dispatcher and the subcommand handlers of `velk app`.
#include <fmt/format.h>

#include "app/appops/appops.hpp"
#include "app/appops/launcher.hpp"
#include "app/appops/render.hpp"
#include "app/cli/deprecation_notice.hpp"
#include "app/cli/global_flags.hpp"
#include "app/cli/help_words.hpp"
#include "app/cli/output.hpp"
#include "app/cli/subcommand_table.hpp"
#include "app/cli/terminal_helpers.hpp"
#include "app/cli/usage_line.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "envmap/envmap.hpp"
#include "projectcontext/projectcontext.hpp"
#include "runner/runner.hpp"
#include "store/errors.hpp"

namespace velk::app::appops {

using base::Error;

namespace {

// Returned by connect when words are left over after the flags. The twin below, which shows SECRET
// in place of @REF, is returned when no app name is known even after prompting.
constexpr std::string_view kConnectUsageRef =
    "usage: velk app connect <name> --cmd <command> [--project-root <path>] [--env APP_ENV=@REF] "
    "[--file APP_ENV=@REF] [--dotenv KEY=@REF --dotenv-env APP_ENV] [--install]";
constexpr std::string_view kConnectUsageSecret =
    "usage: velk app connect <name> --cmd <command> [--project-root <path>] [--env APP_ENV=SECRET] "
    "[--file APP_ENV=SECRET] [--dotenv KEY=SECRET --dotenv-env APP_ENV] [--install]";
constexpr std::string_view kInstallUsage =
    "usage: velk app install <name> [--add-to-path=always|never|ask]";
constexpr std::string_view kDisconnectUsage = "usage: velk app disconnect <name>";
constexpr std::string_view kRunUsage = "usage: velk app run <name> [args...]";
constexpr std::string_view kShellUsage = "usage: velk app shell <name> [shell args...]";

// With continueOnError a bad flag comes back as the Error of `Parse`, which each handler tests and
// returns itself.
base::FlagSet newFlagSet(std::string_view name) {
  return base::FlagSet(std::string(name), base::ErrorHandling::continueOnError);
}

// The app name (the first word unless it begins with "-") and the words after it.
struct nameAndRest {
  // Empty when the words are empty or begin with a flag. Handlers test it after trimming, so a
  // blank name counts as missing too.
  std::string name;
  std::vector<std::string> rest;
};
// {"web", "--json"} gives the name "web" and {"--json"}. {"--json", "web"} gives no name and both
// words in `rest`, so the name has to come before the flags.
nameAndRest splitName(const std::vector<std::string>& args) {
  if (args.empty() || base::HasPrefix(args[0], "-")) return {"", args};
  return {args[0], std::vector<std::string>(args.begin() + 1, args.end())};
}

// An unset operation becomes an ordinary error here, so handlers can go on without testing the
// dependency themselves.
base::Result<store::Handle> openVault(const base::Context& ctx, const Deps& deps) {
  if (!deps.OpenVault) return base::Fail(Error::New("appops: OpenVault dep not wired"));
  return deps.OpenVault(ctx);
}

// The vault, opened only where the context is not agent-protected.
base::Result<store::Handle> openVaultUnprotected(const base::Context& ctx, const Deps& deps) {
  // The vault is opened first because the refusal check takes the open handle. Connect, install,
  // run and shell come through here; list and disconnect call `openVault` directly.
  auto handle = openVault(ctx, deps);
  if (!handle) return handle;
  if (deps.RefuseProtectedContext) {
    if (Error e = deps.RefuseProtectedContext(ctx, *handle)) return base::Fail(e);
  }
  return handle;
}

// Events from connect, install and disconnect share the same "run" and "user" arguments, so the
// "action" entry in `details` is what tells them apart. Handlers call this only after their change
// has succeeded.
void audit(const Deps& deps, base::Json details) {
  if (deps.AppendAudit) deps.AppendAudit("run", "user", details);
}

// "changed" is present in every result, while "config_path" is left out when no shell
// configuration file is named, so readers of the JSON must not count on it.
base::OrderedJson pathUpdateJson(const AppPathUpdate& update) {
  base::OrderedJson j = base::OrderedJson::object();
  if (!update.ConfigPath.empty()) j["config_path"] = update.ConfigPath;
  j["changed"] = update.Changed;
  return j;
}

// The human view is the summary block under `title` and `lead`.
Error renderOutcome(const base::Context& ctx, std::ostream& out, const Deps& deps, bool json,
                    const ConsumerOutcome& outcome, std::string_view title, std::string_view lead) {
  // By now the change is saved and audited, so without a renderer the command succeeds without
  // printing anything.
  if (!deps.RenderJSONOrHuman) return {};
  base::OrderedJson payload = base::OrderedJson::object();
  payload["consumer"] = store::ToJson(outcome.Consumer);
  payload["path_update"] = pathUpdateJson(outcome.PathUpdate);
  // The callback holds references to the arguments of this call, so the renderer has to run it
  // before returning and must not keep it.
  return deps.RenderJSONOrHuman(ctx, out, json, payload, [&](std::ostream& w) -> Error {
    return renderAppConsumerSummary(w, title, lead, outcome.Consumer, outcome.PathUpdate);
  });
}

// --- connect -----------------------------------------------------------------------------------

Error appConnectHandler(const base::Context& ctx, const std::vector<std::string>& args,
                        std::istream& in, std::ostream& out, const Deps& deps, std::ostream& err,
                        const base::Environment& env) {
  // Connect goes from cheap to costly: parse the words, prompt for gaps, check the settings, and
  // only then open the vault, settle the project, save, audit and print. A new check on the words
  // alone belongs before the vault is opened.
  auto [name, rest] = splitName(args);
  // Must come before `Parse`, because both switches take a value. Without the rewrite, "--install
  // --json" would read "--json" as the value of --install and be refused.
  rest = normalizeAppConnectArgs(rest);
  AppConnectConfig config;
  base::FlagSet set = newFlagSet("app connect");
  bool* json = set.Bool("json", false, "print the result as JSON");
  std::string* projectRoot = set.String("project-root", "", "project whose binding is used");
  std::string* target = set.String("target", "", "manifest target to seed the app from");
  std::string* command = set.String("cmd", "", "command line that starts the app");
  std::string* dotenvEnv =
      set.String("dotenv-env", "", "variable that receives the temporary dotenv file's path");
  // The flag objects are filled during `Parse`, so they have to outlive it. This one keeps its own
  // values, which are copied into the settings further down.
  envmap::LiteralFlag literal;
  set.Var(&literal, "literal-env", "NAME=VALUE configuration value (repeatable)");
  // These two, like the three mapping flags below, write straight into `config`; the text flags
  // above go through locals so that they can be trimmed first.
  optionalBoolFlag install(&config.InstallLauncher), addToPath(&config.AddToPath);
  set.Var(&install, "install", "write the launcher: always|never|ask");
  set.Var(&addToPath, "add-to-path", "put the launcher directory on PATH: always|never|ask");
  stringMapFlag envMap(&config.EnvMappings), file(&config.FileMappings),
      dotenv(&config.DotenvMappings);
  set.Var(&envMap, "env", "APP_ENV=@REF environment delivery (repeatable)");
  set.Var(&file, "file", "APP_ENV=@REF temporary-file delivery (repeatable)");
  set.Var(&dotenv, "dotenv", "KEY=@REF line of the temporary dotenv file (repeatable)");
  if (Error e = set.Parse(rest)) return e;
  // The name was cut off before parsing, so a leftover word is a stray one. That includes a name
  // typed after the flags, as in "app connect --cmd x web".
  if (set.NArg() > 0) return Error::New(std::string(kConnectUsageRef));

  // Either the local or the global switch silences the bare-reference warnings below.
  const bool jsonOut = *json || cli::globalFlagsFromContext(ctx).json;
  if (!jsonOut) {
    cli::warnBareEnvRefs(ctx, &err, config.EnvMappings, "app connect", "--env", env);
    cli::warnBareEnvRefs(ctx, &err, config.FileMappings, "app connect", "--file", env);
    cli::warnBareEnvRefs(ctx, &err, config.DotenvMappings, "app connect", "--dotenv", env);
  }
  config.Target = base::TrimSpace(*target);
  std::string root = base::TrimSpace(*projectRoot);
  // A manifest target needs a project to be looked up in, so without --project-root the working
  // directory stands in.
  if (!config.Target.empty() && root.empty()) root = ".";
  // The target is itself the source of the deliveries, so explicit ones are refused instead of
  // merged. --cmd and --dotenv-env may still accompany a target.
  if (!config.Target.empty() && (!config.EnvMappings.empty() || !config.FileMappings.empty() ||
                                 !config.DotenvMappings.empty() || !literal.Values().empty())) {
    return Error::New("--target cannot be combined with explicit app delivery mappings");
  }
  if (!root.empty()) {
    auto expanded = cli::expandUserPath(root, env);
    // The flag's name is put in front of the message, so the user can tell which path was refused.
    if (!expanded) return base::Errorf(expanded.error(), "--project-root: {}", expanded.error());
    root = *expanded;
  }
  config.Name = base::TrimSpace(name);
  config.Command = base::TrimSpace(*command);
  config.DotenvEnv = base::TrimSpace(*dotenvEnv);
  config.LiteralEnv = literal.Values();

  // A terminal, not merely a character device: a script's /dev/null is never prompted.
  if (inputIsTerminal(&in)) {
    // Prompting comes before the required-value checks, so typed answers pass the same checks as
    // flags. Without a terminal nothing is asked and a missing value ends in one of the errors
    // below.
    if (Error e = appConnectPromptMissing(in, out, config, env)) return e;
  }
  if (config.Name.empty()) return Error::New(std::string(kConnectUsageSecret));
  // With a target the command may stay empty here, since the connect flow seeds the settings from
  // the manifest.
  if (config.Command.empty() && config.Target.empty()) {
    return Error::New("app connect requires --cmd");
  }
  if (Error e = validateAppConsumerName(config.Name)) return e;
  // The dotenv file is temporary and the app learns its path only through this variable, so dotenv
  // lines without one could not be found by the app.
  if (!config.DotenvMappings.empty() && config.DotenvEnv.empty()) {
    return Error::New("app connect requires --dotenv-env when --dotenv is used");
  }
  // For "npm ci && npm start" the stored script would begin with "exec npm ci", which replaces the
  // shell, so the second command would not run after a successful start of the first.
  if (Error e = rejectCommandControlOperators(config.Command)) return e;
  // Secrets reach an app only as `velk run` would deliver them, in a project: without
  // --project-root that is the working directory's project, as it is for `velk run`.
  if (root.empty() && (!config.EnvMappings.empty() || !config.FileMappings.empty() ||
                       !config.DotenvMappings.empty())) {
    // This looks at the mappings after prompting, so prompted ones count as well. An app with only
    // literal values keeps an empty root and is saved without a project.
    root = ".";
  }

  // Everything that can be refused from the words alone has been refused by now, so a typing
  // mistake does not open the vault.
  auto handle = openVaultUnprotected(ctx, deps);
  if (!handle) return handle.error();
  if (!root.empty()) {
    if (deps.ResolveProjectRoot) {
      auto resolved = deps.ResolveProjectRoot(ctx, root);
      if (!resolved) return resolved.error();
      // The resolved root, not the path as typed, goes into the settings and is the one used for
      // the binding step below.
      config.ProjectRoot = resolved->Root;
    }
    // Only success matters here; the result is not used further. A failure ends the command before
    // the connect flow writes a launcher or a record.
    auto bound = projectcontext::EnsureExplicit(ctx, *handle, config.ProjectRoot,
                                                projectcontext::commandLineDeps(env));
    if (!bound) return bound.error();
  }
  if (!deps.ConnectConsumer) return Error::New("appops: ConnectConsumer dep not wired");
  auto outcome = deps.ConnectConsumer(ctx, *handle, config, in, out, err);
  if (!outcome) return outcome.error();

  // The audit details are taken from the returned record and not from `config`, because the
  // connect flow may have filled in or changed settings.
  const store::AppConsumer& app = outcome->Consumer;
  base::Json details = base::Json::object();
  details["action"] = "consumer.app.connect";
  details["consumer_type"] = "app";
  details["consumer_name"] = app.Name;
  details["project_root"] = app.ProjectRoot;
  details["launcher_path"] = app.LauncherPath;
  details["path_updated"] = outcome->PathUpdate.Changed;
  details["shell_config"] = outcome->PathUpdate.ConfigPath;
  // `Bindings` may be absent, which counts as zero. Only the number is logged, not the names or
  // references.
  details["binding_count"] = app.Bindings ? app.Bindings->size() : 0;
  details["outcome"] = "connected";
  audit(deps, std::move(details));
  return renderOutcome(ctx, out, deps, *json, *outcome, "App connected",
                       "Saved the app configuration.");
}

// --- install -----------------------------------------------------------------------------------

Error appInstallHandler(const base::Context& ctx, const std::vector<std::string>& args,
                        std::istream& in, std::ostream& out, const Deps& deps, std::ostream& err,
                        const base::Environment&) {
  auto [name, rest] = splitName(args);
  // "app install web --add-to-path" works as "=always" because the switch ends the words. In
  // "--add-to-path --json" it is left alone, so "--json" becomes its value and is refused.
  rest = normalizeAppConnectArgs(rest);
  OptionalBool addToPath;
  base::FlagSet set = newFlagSet("app install");
  bool* json = set.Bool("json", false, "print the result as JSON");
  optionalBoolFlag addFlag(&addToPath);
  set.Var(&addFlag, "add-to-path", "put the launcher directory on PATH: always|never|ask");
  if (Error e = set.Parse(rest)) return e;
  // A second plain word is refused as well, so one call installs one app.
  if (base::TrimSpace(name).empty() || set.NArg() > 0)
    return Error::New(std::string(kInstallUsage));

  auto handle = openVaultUnprotected(ctx, deps);
  if (!handle) return handle.error();
  // Unlike connect, which goes through an operation in `Deps`, this calls the flow directly and
  // hands it the global --yes switch.
  auto outcome = installAppConsumer(ctx, *handle, name, addToPath, in, out, err,
                                    cli::globalFlagsFromContext(ctx).yes);
  if (!outcome) return outcome.error();

  base::Json details = base::Json::object();
  details["action"] = "consumer.app.install";
  details["consumer_type"] = "app";
  details["consumer_name"] = outcome->Consumer.Name;
  details["launcher_path"] = outcome->Consumer.LauncherPath;
  details["path_updated"] = outcome->PathUpdate.Changed;
  details["shell_config"] = outcome->PathUpdate.ConfigPath;
  details["outcome"] = "installed";
  audit(deps, std::move(details));
  return renderOutcome(ctx, out, deps, *json, *outcome, "App installed",
                       "Installed or refreshed the launcher for the app.");
}

// --- run and shell -----------------------------------------------------------------------------

// Runs the app with the words after its name passed on unchanged: they belong to the app (or
// the shell), including a first word that begins with "-". One "--" right after the name is
// dropped: it only ends velk's reading of the words (a launcher always writes it, so its user's
// help words and own "--" reach the app); any later "--" is the app's.
Error appExecuteHandler(const base::Context& ctx, const std::vector<std::string>& args,
                        std::ostream& out, std::ostream& err, const Deps& deps,
                        std::string_view mode, const base::Environment& env) {
  const bool shell = mode == "shell";
  // No flag set is used here, so "app run web --json" hands "--json" to the app. "app run --json
  // web" has no name and ends in the usage error.
  auto [name, rest] = splitName(args);
  if (base::TrimSpace(name).empty()) {
    return Error::New(std::string(shell ? kShellUsage : kRunUsage));
  }
  // {"--", "--help"} becomes {"--help"}, and {"--", "--", "x"} becomes {"--", "x"}. Erasing more
  // than the front word would take separators away from the app.
  if (!rest.empty() && rest.front() == "--") rest.erase(rest.begin());
  auto handle = openVaultUnprotected(ctx, deps);
  if (!handle) return handle.error();
  auto app = handle->GetAppConsumer(name);
  if (!app) return app.error();
  std::vector<std::string> words;
  if (shell) {
    // An unset, empty or blank SHELL falls back to /bin/sh. The shell takes the place of the saved
    // command, while the app record is still passed on, so its deliveries apply.
    std::string program = base::TrimSpace(env.processes.Getenv("SHELL").value_or(""));
    words = {program.empty() ? "/bin/sh" : program, "-l"};
  } else {
    words = app->Command;
  }
  // For a stored {"sh", "-lc", script, "velk-app"}, "velk-app" becomes $0 and the words added here
  // become $1 onwards, which the script passes on through "$@". They must therefore stay at the
  // end.
  words.insert(words.end(), rest.begin(), rest.end());
  if (!deps.AppExecuteConsumer) return Error::New("appops: AppExecuteConsumer dep not wired");
  auto result = deps.AppExecuteConsumer(ctx, *handle, *app, words, out, err, mode);
  if (!result) return result.error();
  // The child's exit code survives only in the message: a child that exits with 3 makes this
  // command fail with "command exited with code 3".
  if (result->ExitCode != 0) return base::NewError("command exited with code {}", result->ExitCode);
  return {};
}

// --- list and disconnect -----------------------------------------------------------------------

Error appListHandler(const base::Context& ctx, const std::vector<std::string>& args,
                     std::ostream& out, const Deps& deps) {
  base::FlagSet set = newFlagSet("app list");
  bool* json = set.Bool("json", false, "print the result as JSON");
  if (Error e = set.Parse(args)) return e;
  // List takes no name, so a plain word is refused before the vault is opened.
  if (Error e = cli::refuseStrayWords("app list", set)) return e;
  auto handle = openVault(ctx, deps);
  if (!handle) return handle.error();
  const std::vector<store::AppConsumer> apps = handle->ListAppConsumers();
  base::OrderedJson list = base::OrderedJson::array();
  for (const store::AppConsumer& app : apps) list.push_back(store::ToJson(app));
  base::OrderedJson payload = base::OrderedJson::object();
  payload["consumers"] = std::move(list);
  if (!deps.RenderJSONOrHuman) return {};
  // Both views come from the same `apps` snapshot: the JSON payload is built from it above and the
  // human list reads it by reference.
  return deps.RenderJSONOrHuman(ctx, out, *json, payload, [&](std::ostream& w) -> Error {
    return renderAppConsumerList(w, apps);
  });
}

// Looks the record up before touching files, so an unknown name changes nothing. The audit event
// and the output follow only once the launcher step and the record's deletion have both succeeded.
Error appDisconnectHandler(const base::Context& ctx, const std::vector<std::string>& args,
                           std::ostream& out, const Deps& deps, std::ostream& err,
                           const base::Environment& env) {
  auto [name, rest] = splitName(args);
  base::FlagSet set = newFlagSet("app disconnect");
  bool* json = set.Bool("json", false, "print the result as JSON");
  if (Error e = set.Parse(rest)) return e;
  if (base::TrimSpace(name).empty() || set.NArg() > 0) {
    return Error::New(std::string(kDisconnectUsage));
  }
  auto handle = openVault(ctx, deps);
  if (!handle) return handle.error();
  auto app = handle->GetAppConsumer(name);
  if (!app) return app.error();
  // The launcher is looked at, and removed, before the record goes: a launcher that cannot be
  // removed leaves the app as it was, and a record that cannot be deleted gets its launcher back.
  const std::string launcher = base::TrimSpace(app->LauncherPath);
  // An app saved without a launcher path keeps this default plan, which the later steps, the undo
  // included, must read as nothing to remove and nothing to restore.
  PlannedLauncherRemoval removal;
  if (!launcher.empty()) {
    auto plan = planAppLauncherRemoval(launcher, env);
    // A failed plan ends the command while both the file and the record are still in place.
    if (!plan) return plan.error();
    removal = std::move(*plan);
  }
  if (removal.Remove) {
    // A launcher that has vanished since it was planned counts as removed; any other failure stops
    // here with the record intact.
    if (Error e = env.files.Remove(removal.Path); e && !base::Is(e, base::ErrNotExist)) return e;
  }
  if (Error e = handle->DeleteAppConsumer(app->Name)) {
    Error undo = undoAppLauncherRemoval(removal, env);
    // An empty `Error` means the launcher was put back, so the deletion error alone is reported.
    // Otherwise the user sees both, because the launcher may be gone while the app is still saved.
    if (!undo) return e;
    return base::Errorf(e, "{} (rollback failed: {})", e, undo);
  }
  if (!removal.Kept.empty()) {
    // Leaving a launcher behind is a notice, not a failure. It goes to `err` so that JSON on `out`
    // stays parseable.
    err << fmt::format("velk app disconnect: left {} in place: {}\n", launcher, removal.Kept);
    err.flush();
  }

  base::Json details = base::Json::object();
  details["action"] = "consumer.app.disconnect";
  details["consumer_type"] = "app";
  details["consumer_name"] = app->Name;
  // This is the recorded path, written to the log even when the launcher was left in place or was
  // already gone.
  details["launcher_path"] = app->LauncherPath;
  details["outcome"] = "disconnected";
  audit(deps, std::move(details));

  base::OrderedJson payload = base::OrderedJson::object();
  payload["consumer_name"] = app->Name;
  payload["outcome"] = "disconnected";
  if (!deps.RenderJSONOrHuman) return {};
  return deps.RenderJSONOrHuman(ctx, out, *json, payload, [&](std::ostream& w) -> Error {
    return cli::renderSimpleAction(ctx, w, "App disconnected", "Removed the saved app.",
                                   {{"Name", app->Name}, {"Outcome", "disconnected"}});
  });
}

}  // namespace

// --- flag values -------------------------------------------------------------------------------

Error optionalBoolFlag::Set(std::string_view text) {
  // Case and outer blanks are ignored, so " Always " is read as "always". The last use of a
  // repeated flag decides: "--install=always --install=ask" leaves the choice open again.
  const std::string word = base::TrimSpace(base::ToLower(text));
  if (word == "1" || word == "y" || word == "yes" || word == "true" || word == "always") {
    *target_ = {true, true};
  } else if (word == "0" || word == "n" || word == "no" || word == "false" || word == "never") {
    *target_ = {true, false};
  } else if (word == "ask") {
    *target_ = {};
  } else {
    // The message quotes the text as typed, and the target keeps its earlier value.
    return base::NewError("invalid value {}; use always/never", base::Quote(text));
  }
  return {};
}

std::string optionalBoolFlag::String() const {
  // The empty string marks an open decision, which must stay distinct from an explicit "false".
  if (!target_ || !target_->Set) return "";
  return target_->Value ? "true" : "false";
}

Error stringMapFlag::Set(std::string_view text) {
  // Only the first "=" separates, so a reference may contain more of them: "A=b=c" maps A to
  // "b=c".
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return Error::New("expected NAME=REFERENCE");
  std::string name = base::TrimSpace(text.substr(0, eq));
  std::string ref = base::TrimSpace(text.substr(eq + 1));
  // Checked after trimming, so " =x" and "A= " are refused too. The message leaves out the typed
  // text, in keeping with `QuotedInErrors`.
  if (name.empty() || ref.empty()) return Error::New("expected NAME=REFERENCE");
  (*target_)[std::move(name)] = std::move(ref);
  return {};
}

std::string stringMapFlag::String() const {
  if (!target_) return "";
  std::vector<std::string> pairs;
  // The pairs come out sorted by name, as the map keeps them, not in the order they were typed.
  for (const auto& [name, ref] : *target_) pairs.push_back(name + "=" + ref);
  return base::Join(pairs, ",");
}

// --- names and arguments -----------------------------------------------------------------------

Error validateAppConsumerName(std::string_view name) {
  // Only a trimmed copy is checked and the caller's text is left as it is, so " web " passes. A
  // caller that stores the name has to trim it first, as connect does.
  const std::string trimmed = base::TrimSpace(name);
  if (trimmed.empty()) return Error::New("app name is required");
  auto invalid = [&] { return base::NewError("invalid app name {}", base::Quote(trimmed)); };
  // Both consist only of dots, which the loop below accepts, so they need a test of their own.
  if (trimmed == "." || trimmed == "..") return invalid();
  // Explicit ASCII ranges keep the rule independent of the locale. Each byte of a non-ASCII letter
  // falls outside them, so "é" is refused.
  for (char c : trimmed) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return invalid();
  }
  return {};
}

std::vector<std::string> normalizeAppConnectArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out = args;
  for (std::string& word : out) {
    // Only the bare word matches; "--install=never" stays as written.
    if (word == "--install") word = "--install=always";
  }
  // Anywhere else the next word is the value, so {"--add-to-path", "never"} must stay untouched
  // and is read as never.
  if (!out.empty() && out.back() == "--add-to-path") out.back() = "--add-to-path=always";
  return out;
}

// --- dispatcher --------------------------------------------------------------------------------

namespace {

using Args = std::vector<std::string>;

// Runs one subcommand with the words after the subcommand word.
using subcommandHandler = Error (*)(const base::Context&, const Args&, std::istream&, std::ostream&,
                                    const Deps&, std::ostream&, const base::Environment&);

// `run` runs the app; `shell` opens a shell with the app's environment.
template <bool ShellMode>
Error runExecute(const base::Context& ctx, const Args& args, std::istream&, std::ostream& out,
                 const Deps& deps, std::ostream& err, const base::Environment& env) {
  // The template yields two plain functions that fit the handler table. The mode text must remain
  // exactly "shell" or "run", as `appExecuteHandler` compares it to choose the words.
  return appExecuteHandler(ctx, args, out, err, deps, ShellMode ? "shell" : "run", env);
}

// Adapts the handler to the table's common signature: disconnect asks nothing, so the input stream
// is dropped.
Error runDisconnect(const base::Context& ctx, const Args& args, std::istream&, std::ostream& out,
                    const Deps& deps, std::ostream& err, const base::Environment& env) {
  return appDisconnectHandler(ctx, args, out, deps, err, env);
}

Error runList(const base::Context& ctx, const Args& args, std::istream&, std::ostream& out,
              const Deps& deps, std::ostream&, const base::Environment&) {
  return appListHandler(ctx, args, out, deps);
}

// Every app subcommand, in the order the help lists them.
constexpr cli::subcommandRow<subcommandHandler> kSubcommands[] = {
    {.name = "connect", .handler = appConnectHandler, .positional = true},
    {.name = "run", .handler = runExecute<false>, .positional = true},
    {.name = "shell", .handler = runExecute<true>, .positional = true},
    {.name = "install", .handler = appInstallHandler, .positional = true},
    {.name = "disconnect", .handler = runDisconnect, .positional = true},
    {.name = "list", .handler = runList},
};

}  // namespace

// Completion, the help text and dispatch all read the same table, so a new row appears in all
// three.
std::vector<cli::subcommandWord> appSubcommands() {
  return cli::subcommandDeclarations(kSubcommands);
}

Error printAppHelp(std::ostream& out) {
  out << "Usage: velk app <subcommand>\n\nSubcommands: "
      << base::Join(cli::subcommandNames(kSubcommands, false), ", ") << "\n";
  // Flushed before the stream is tested, since a failed write may show only when buffered text is
  // pushed out.
  out.flush();
  return out ? Error() : Error::New("write help: output stream failed");
}

Error AppCommand(const base::Context& ctx, const std::vector<std::string>& args, std::istream& in,
                 std::ostream& out, const Deps& deps, std::ostream& err,
                 const base::Environment& env) {
  // The fallback ignores `words`: without a help printer, help for one subcommand shows the
  // general text of the family.
  auto printHelp = [&](const std::vector<std::string>& words) -> Error {
    if (deps.PrintHelpTopic) return deps.PrintHelpTopic(out, words);
    return printAppHelp(out);
  };
  // Calling the family with no subcommand is treated as a request for help, not as an error. It
  // also ensures that `args[0]` exists below.
  if (args.empty() || cli::isHelpArg(args[0])) return printHelp({"app"});
  // Only the word right after the subcommand counts, so "app run web --help" goes on to the
  // handler. This comes before the lookup, so "app nosuch --help" asks for help and does not fail
  // as unknown.
  if (args.size() > 1 && cli::isHelpArg(args[1])) return printHelp({"app", args[0]});
  const std::string& sub = args[0];
  // Handlers get the words without the subcommand, so the app name, if given, is their first word,
  // as `splitName` expects.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (const auto* row = cli::findSubcommand(kSubcommands, sub)) {
    return row->handler(ctx, rest, in, out, deps, err, env);
  }
  return base::NewError("unknown app subcommand {}", base::Quote(sub));
}

}  // namespace velk::app::appops
