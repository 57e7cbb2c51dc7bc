// The connect and install flows: from settings to a stored app, its launcher and its PATH block.
#include <fmt/format.h>

#include "app/appops/appops.hpp"
#include "app/appops/launcher.hpp"
#include "app/cli/prompter.hpp"
#include "app/cli/shell_words.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "brokerops/execute.hpp"
#include "envmap/envmap.hpp"
#include "store/bindings.hpp"
#include "store/errors.hpp"
#include "store/targets.hpp"

namespace velk::app::appops {

using base::Error;
using Table = std::map<std::string, std::string>;

namespace {

// --- seeding and references ----------------------------------------------------------------------

Error applyAppTargetConfig(const base::Context& ctx, store::Handle& handle,
                           AppConnectConfig& config) {
  // A blank target is not an error: the config passes through untouched, and the mappings and
  // command the caller gave are used alone.
  const std::string target = base::TrimSpace(config.Target);
  if (target.empty()) return {};
  if (base::TrimSpace(config.ProjectRoot).empty()) {
    return Error::New("app connect --target requires a project root");
  }
  auto expanded = store::ExpandManifestTarget(config.ProjectRoot, target, handle.store().env());
  if (!expanded) return expanded.error();
  // The review check comes before anything from the manifest reaches the config, so a refused
  // target leaves the command and mappings as the caller gave them.
  if (Error e = brokerops::RequireReviewedTarget(&handle, config.ProjectRoot, *expanded)) return e;
  // A command the caller gave wins over the target's. The target's word list is joined into one
  // string because appCommandWords places the command in shell text.
  if (config.Command.empty() && expanded->Command && !expanded->Command->empty()) {
    config.Command = cli::shellJoinArgs(*expanded->Command);
  }
  // Destinations stay as they are and only the values change, from reference to item name. The
  // first reference that fails to resolve discards the whole table.
  auto resolveAll = [&](const Table& refs) -> base::Result<Table> {
    Table out;
    for (const auto& [dest, ref] : refs) {
      auto resolved = handle.ResolveReference(ctx, config.ProjectRoot, ref);
      if (!resolved) return base::Fail(resolved.error());
      out[dest] = resolved->ItemName;
    }
    return out;
  };
  // Both tables are resolved into locals first, so a bad file reference cannot leave the config
  // with only its env mappings replaced.
  auto env = resolveAll(expanded->Env);
  if (!env) return env.error();
  auto files = resolveAll(expanded->Files);
  if (!files) return files.error();
  config.LiteralEnv = expanded->LiteralEnv;
  if (!expanded->XCConfig.empty() || !expanded->Outputs.empty()) {
    return base::NewError(
        "target {} contains workspace-visible delivery; use velk write-env --target",
        base::Quote(target));
  }
  // A non-empty table replaces the caller's table whole, with no merge by key: caller {A: x} and
  // target {B: y} leave only B. An empty one leaves the caller's table in place.
  if (!env->empty()) config.EnvMappings = std::move(*env);
  if (!files->empty()) config.FileMappings = std::move(*files);
  if (config.Command.empty()) {
    return base::NewError("target {} has no command; pass --cmd to seed an app profile",
                          base::Quote(target));
  }
  return {};
}

// Every reference becomes the name of the vault item it stands for: an item of that exact name
// (one leading "@" dropped), else a reference of the project. An app gets only what a brokered
// run in its project would: the item must be exposed to the app's project, and an app without a
// project has nothing exposed to it (the store's not-exposed refusal in both cases).
Error normalizeAppReferences(const base::Context& ctx, store::Handle& handle,
                             AppConnectConfig& config) {
  const bool hasProject = !base::TrimSpace(config.ProjectRoot).empty();
  // The values are rewritten in place, so a failure midway leaves earlier entries already changed.
  // connectAppConsumerWithHandle passes its own copy, which it drops on error.
  for (Table* table : {&config.EnvMappings, &config.FileMappings, &config.DotenvMappings}) {
    for (auto& [dest, ref] : *table) {
      const bool named = base::HasPrefix(ref, "@");
      const std::string lookup = named ? ref.substr(1) : ref;
      auto item = handle.GetItem(lookup);
      if (item) {
        // Finding the item in the vault is not enough. Its name is turned back into a reference
        // and resolved against the project, which is where exposure is decided.
        const std::string reference = store::NamedReference(item->Name);
        if (!hasProject) return store::ReferenceNotExposedError{reference, item->Name}.AsError();
        auto exposed = handle.ResolveReference(ctx, config.ProjectRoot, reference);
        if (!exposed) return exposed.error();
        ref = exposed->ItemName;
        continue;
      }
      // Only a plain name that the vault does not know, in an app with a project, gets a second
      // lookup as a project reference. With "@db" the user asked for an item, so a miss is
      // reported as it is; so is any other lookup failure.
      if (!base::Is(item.error(), store::ErrItemNotFound) || named || !hasProject) {
        return item.error();
      }
      auto resolved = handle.ResolveReference(ctx, config.ProjectRoot, ref);
      if (!resolved) return resolved.error();
      ref = resolved->ItemName;
    }
  }
  return {};
}

// Flattens the three tables into one list, env first, then files, then dotenv, each sorted by
// destination as std::map iterates. The values must already be item names, so
// normalizeAppReferences has to run before this.
base::Result<std::vector<store::AppBinding>> appConsumerBindings(store::Handle& handle,
                                                                 const AppConnectConfig& config) {
  struct kind {
    const Table* table;
    std::string_view delivery;
    std::string_view kvOnlyMessage;  // "" when any item kind may be delivered
  };
  const kind kinds[] = {
      {&config.EnvMappings, "env", "env delivery requires kv secret {}"},
      {&config.FileMappings, "temp_file", ""},
      {&config.DotenvMappings, "temp_dotenv", "temp dotenv delivery requires kv secret {}"},
  };
  std::vector<store::AppBinding> bindings;
  for (const kind& k : kinds) {
    for (const auto& [dest, name] : *k.table) {
      auto item = handle.GetItem(name);
      if (!item) return base::Fail(item.error());
      // Env and dotenv deliveries accept only items of kind "kv"; the empty message of the
      // temp_file row switches this check off.
      if (!k.kvOnlyMessage.empty() && item->Kind != "kv") {
        return base::Fail(
            Error::New(fmt::format(fmt::runtime(k.kvOnlyMessage), base::Quote(item->Name))));
      }
      bindings.push_back({item->Name, std::string(k.delivery), dest});
    }
  }
  return bindings;
}

// The error of a failed step, with the undo's failure added when putting the record back failed.
Error withRollback(const Error& cause, const Error& undo) {
  // When the undo worked, the cause is returned unchanged, so callers can still match it against a
  // known error.
  if (!undo) return cause;
  return base::Errorf(cause, "{} (rollback failed: {})", cause, undo);
}

// One flow's access to a record that may exist already.
struct previousRecord {
  bool existed = false;
  store::AppConsumer record;
};

base::Result<previousRecord> readPrevious(store::Handle& handle, std::string_view name) {
  auto found = handle.GetAppConsumer(name);
  if (found) return previousRecord{true, std::move(*found)};
  // A missing record is a normal answer here, the first connect of a name. Any other error stops
  // the flow, since treating it as "new" would lose the stored launcher path.
  if (base::Is(found.error(), store::ErrConsumerNotFound)) return previousRecord{};
  return base::Fail(found.error());
}

// Saves a record whose launcher and PATH block were worked out already, so that everything that
// can refuse them has passed: the launcher is written, then the start-up file, and the record is
// saved last. A failed write leaves the record (its update time included) and the audit log as
// they were; a step that fails takes back the files written before it.
base::Result<ConsumerOutcome> saveConsumer(store::Handle& handle, const store::AppConsumer& record,
                                           const std::optional<PlannedLauncher>& launcher,
                                           const std::optional<PlannedPathBlock>& pathBlock) {
  const base::Environment& env = handle.store().env();
  if (launcher) {
    // Nothing needs taking back at this point: writePlannedAppLauncher itself removes the
    // directories it made when it fails.
    if (Error e = writePlannedAppLauncher(*launcher, env)) return base::Fail(e);
  }
  auto takeBackLauncher = [&]() -> Error {
    return launcher ? undoPlannedAppLauncher(*launcher, env) : Error();
  };
  // Without a planned block this stays at its defaults, an empty ConfigPath and Changed false,
  // which tells the caller that no start-up file was examined.
  AppPathUpdate update;
  if (pathBlock) {
    auto written = writePlannedPathBlock(*pathBlock, env);
    if (!written) return base::Fail(withRollback(written.error(), takeBackLauncher()));
    update = *written;
  }
  auto stored = handle.UpsertAppConsumer(record);
  if (!stored) {
    // Both undos run even if the first one fails, in the reverse order of the writes. Only one
    // undo failure is reported, the start-up file's before the launcher's.
    Error undoPath = pathBlock ? undoPlannedPathBlock(*pathBlock, env) : Error();
    Error undoLauncher = takeBackLauncher();
    return base::Fail(withRollback(stored.error(), undoPath ? undoPath : undoLauncher));
  }
  return ConsumerOutcome{std::move(*stored), update};
}

}  // namespace

// Puts the store back to its state before a save: a record that existed is saved again from the
// caller's copy, a new one is deleted. `previous` is not read when `existed` is false.
Error rollbackAppConsumer(store::Handle& handle, bool existed, std::string_view name,
                          const store::AppConsumer& previous) {
  if (existed) {
    auto saved = handle.UpsertAppConsumer(previous);
    return saved ? Error() : saved.error();
  }
  return handle.DeleteAppConsumer(name);
}

// For "node app.js" the script is `exec node app.js "$@"`. The command goes in unquoted so that
// the shell splits it and honours its quotes. "velk-app" becomes $0, so arguments appended after
// these words start at $1 and all reach "$@".
std::vector<std::string> appCommandWords(std::string_view command) {
  return {"sh", "-lc", fmt::format("exec {} \"$@\"", command), "velk-app"};
}

// Scans the command with the shell's quoting rules and refuses the first operator outside quotes.
// `npm start && echo hi` is refused with "&&", while `sh -c 'a; b'` passes because its semicolon
// is quoted.
Error rejectCommandControlOperators(std::string_view command) {
  bool single = false, dbl = false;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    // This test comes before the backslash test because a backslash is an ordinary character
    // inside single quotes and must not hide the closing quote.
    if (single) {
      single = c != '\'';
      continue;
    }
    // Applies inside double quotes too, so an escaped `\"` does not end the string. A backslash at
    // the very end moves the index past the size and simply ends the loop.
    if (c == '\\') {
      ++i;  // the next character is taken literally
      continue;
    }
    if (dbl) {
      dbl = c != '"';
      continue;
    }
    if (c == '\'') {
      single = true;
      continue;
    }
    if (c == '"') {
      dbl = true;
      continue;
    }
    if (c != ';' && c != '&' && c != '|' && c != '\n') continue;
    std::string op(1, c);
    // Only "&&" and "||" are joined into one operator for the message; a single "&" or "|" is
    // reported alone.
    if ((c == '&' || c == '|') && i + 1 < command.size() && command[i + 1] == c) op += c;
    return base::NewError(
        "--cmd {} contains the shell control operator {}; the app runs `exec <command> \"$@\"`, "
        "which would run only part of it. Put the commands in a script and pass the script to "
        "--cmd",
        base::Quote(command), base::Quote(op));
  }
  return {};
}

// Rebuilds the tables from the finished record rather than from the config, so what is checked is
// exactly what would be saved.
Error validateAppMappings(const store::AppConsumer& app) {
  Table env, files, dotenv;
  // An empty list with static lifetime lets the loop bind a reference in both cases, without
  // copying the bindings.
  static const std::vector<store::AppBinding> kNone;
  for (const store::AppBinding& b : app.Bindings ? *app.Bindings : kNone) {
    // Any delivery other than the two temp kinds counts as env.
    Table& table = b.Delivery == "temp_file" ? files : b.Delivery == "temp_dotenv" ? dotenv : env;
    // emplace keeps the first entry and reports the repeat, which plain assignment would silently
    // overwrite.
    if (!table.emplace(b.Target, b.SecretName).second) {
      return base::NewError("duplicate app destination {}", base::Quote(b.Target));
    }
  }
  // Dotenv keys live inside the file, not in the app's environment, so they are validated apart
  // and are not compared with the env and file variables.
  if (Error e = envmap::Validate(dotenv, {}, {})) return e;
  if (!dotenv.empty()) {
    const std::string var = base::TrimSpace(app.DotenvEnv);
    if (var.empty()) return Error::New("app dotenv delivery requires dotenv_env");
    // The variable holding the dotenv path is an environment variable like those of file mappings,
    // so it joins that table. A file mapping to CONFIG together with dotenv_env CONFIG is
    // therefore a duplicate.
    if (!files.emplace(var, "dotenv").second) {
      return base::NewError("duplicate app destination {}", base::Quote(var));
    }
  }
  return envmap::Validate(env, files, app.LiteralEnv);
}

// Fills only what is still empty in the config, and stores the answers trimmed. Checking the
// mappings is left to the connect step.
Error appConnectPromptMissing(std::istream& in, std::ostream& out, AppConnectConfig& config,
                              const base::Environment& env) {
  cli::setupPrompter p = cli::newSetupPrompter(&in, &out, env);
  auto ask = [&](std::string_view label, std::string_view def) -> base::Result<std::string> {
    return cli::promptString(p, label, def);
  };
  if (config.Name.empty()) {
    auto name = ask("App name", "");
    if (!name) return name.error();
    config.Name = base::TrimSpace(*name);
  }
  if (config.Command.empty()) {
    auto command = ask("Command used to start this app", "");
    if (!command) return command.error();
    config.Command = base::TrimSpace(*command);
  }
  // Asks at most once per non-empty answer: later dotenv mappings find the variable set and share
  // the same file.
  auto askDotenvVariable = [&]() -> Error {
    if (!config.DotenvEnv.empty()) return {};
    auto var =
        ask("Environment variable that should point to the temp dotenv file", "VELK_DOTENV_FILE");
    if (!var) return var.error();
    config.DotenvEnv = base::TrimSpace(*var);
    return {};
  };
  // Mappings given beforehand skip the question loop altogether; the one thing that may still be
  // needed is the variable for the dotenv file.
  if (!config.EnvMappings.empty() || !config.FileMappings.empty() ||
      !config.DotenvMappings.empty()) {
    return config.DotenvMappings.empty() ? Error() : askDotenvVariable();
  }
  auto more = cli::promptBool(p, "Add a secret mapping now", true);
  while (more && *more) {
    auto secret = ask("Vault secret name", "");
    if (!secret) return secret.error();
    const std::string name = base::TrimSpace(*secret);
    auto modeAnswer = ask("Delivery mode (env/file/dotenv)", "env");
    if (!modeAnswer) return modeAnswer.error();
    const std::string mode = base::ToLower(base::TrimSpace(*modeAnswer));
    if (mode == "env") {
      auto var = ask("Environment variable to set", name);
      if (!var) return var.error();
      // Entering the same destination twice in one mode keeps the last secret, as the assignment
      // replaces the earlier one.
      config.EnvMappings[base::TrimSpace(*var)] = name;
    } else if (mode == "file") {
      // The suggested variable is derived from the secret: API_KEY offers API_KEY_PATH.
      auto var = ask("Environment variable that should point to the temp file", name + "_PATH");
      if (!var) return var.error();
      config.FileMappings[base::TrimSpace(*var)] = name;
    } else if (mode == "dotenv") {
      auto key = ask("Key name inside the dotenv file", name);
      if (!key) return key.error();
      config.DotenvMappings[base::TrimSpace(*key)] = name;
      if (Error e = askDotenvVariable()) return e;
    } else {
      return base::NewError("unsupported delivery mode {}", base::Quote(*modeAnswer));
    }
    more = cli::promptBool(p, "Add another secret mapping", false);
  }
  // The loop ends both on "no" and on a failed read; only the failed read is returned as an error.
  return more ? Error() : more.error();
}

// Does all checks, lookups and questions first and leaves every write to saveConsumer, so a
// refusal or a failed prompt changes neither files nor the record.
base::Result<ConsumerOutcome> connectAppConsumerWithHandle(
    const base::Context& ctx, store::Handle& handle, const AppConnectConfig& settings,
    std::istream* in, std::ostream& out, std::ostream& err, bool yes) {
  (void)out;
  AppConnectConfig config = settings;
  if (Error e = rejectCommandControlOperators(config.Command)) return base::Fail(e);
  // The order matters: the target may supply the command and mappings, the references are then
  // reduced to item names, and the bindings are built from those names.
  if (Error e = applyAppTargetConfig(ctx, handle, config)) return base::Fail(e);
  if (Error e = normalizeAppReferences(ctx, handle, config)) return base::Fail(e);
  auto bindings = appConsumerBindings(handle, config);
  if (!bindings) return base::Fail(bindings.error());
  auto previous = readPrevious(handle, config.Name);
  if (!previous) return base::Fail(previous.error());

  store::AppConsumer record;
  record.Name = config.Name;
  record.ProjectRoot = config.ProjectRoot;
  record.Command = appCommandWords(config.Command);
  record.LiteralEnv = config.LiteralEnv;
  record.Bindings = std::move(*bindings);
  record.DotenvEnv = config.DotenvEnv;
  // Declining the launcher this time must not forget one installed earlier, so its path is carried
  // over. A new plan below overwrites it.
  if (previous->existed) record.LauncherPath = previous->record.LauncherPath;
  if (Error e = validateAppMappings(record)) return base::Fail(e);

  // Without an explicit choice, `yes` or input that is not a terminal means no launcher; `yes`
  // suppresses the question rather than agreeing to it.
  auto install = resolveAppLauncherInstallChoice(config.Name, config.InstallLauncher, in, err, yes);
  if (!install) return base::Fail(install.error());
  std::optional<PlannedLauncher> launcher;
  std::optional<PlannedPathBlock> pathBlock;
  if (*install) {
    auto plan = planAppLauncher(config.Name, handle.store().env());
    if (!plan) return base::Fail(plan.error());
    record.LauncherPath = plan->Path;
    // An empty plan is no failure: the directory is already on PATH, or the user did not want it
    // added.
    auto path = planLauncherDirOnPathChoice(config.AddToPath, in, err, yes, base::Dir(plan->Path),
                                            handle.store().env());
    if (!path) return base::Fail(path.error());
    // The plan is moved only now because its path is still read above for the record and the
    // directory.
    launcher = std::move(*plan);
    pathBlock = std::move(*path);
  }
  return saveConsumer(handle, record, launcher, pathBlock);
}

// Adds or renews the launcher of an app that is already saved. Being the purpose of the command,
// the launcher itself is not asked about, only the PATH change.
base::Result<ConsumerOutcome> installAppConsumer(const base::Context&, store::Handle& handle,
                                                 std::string_view name, OptionalBool addToPath,
                                                 std::istream& in, std::ostream&, std::ostream& err,
                                                 bool yes) {
  auto found = handle.GetAppConsumer(name);
  if (!found) return base::Fail(found.error());
  auto plan = planAppLauncher(found->Name, handle.store().env());
  if (!plan) return base::Fail(plan.error());
  auto path = planLauncherDirOnPathChoice(addToPath, &in, err, yes, base::Dir(plan->Path),
                                          handle.store().env());
  if (!path) return base::Fail(path.error());
  // Everything but the launcher path is saved back as it was read, so bindings and command are
  // neither rebuilt nor checked again.
  store::AppConsumer record = *found;
  record.LauncherPath = plan->Path;
  return saveConsumer(handle, record, *plan, *path);
}

}  // namespace velk::app::appops
