/*
 * Offers two optional steps during setup, adding secrets to the vault and connecting an app, each
 * behind its own yes/no question. Both use the same prompter and the same open vault handle, and
 * secrets come first, so they are already stored when the app is connected. An error from a prompt
 * or the vault ends the whole flow, but what was stored before it stays, as nothing here undoes
 * earlier writes.
 */
#include "app/setupops/first_run.hpp"

#include <fmt/format.h>

#include "app/appops/appops.hpp"
#include "app/appops/launcher.hpp"
#include "app/secretops/prompt.hpp"
#include "auditlog/auditlog.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"

namespace velk::app::setupops {
namespace {

// Text made only of whitespace counts as blank, so a root or a name of spaces is treated as not
// given.
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The "capture" event of one secret added here; a failing append does not fail setup.
void auditAddedSecret(const secretops::MutationView& row, const base::Environment& env) {
  // The event names the item, its kind, project and reference, but never carries the secret's
  // value.
  base::Json details{{"action", "secret.add"},
                     {"surface", "cli"},
                     {"actor_label", auditlog::ActorLabel(env)},
                     {"item_name", row.Name},
                     {"item_kind", row.Kind},
                     {"project_root", row.ProjectRoot},
                     {"reference", row.Reference},
                     {"outcome", row.Outcome}};
  auditlog::Append("capture", "user", details, env);
}

}  // namespace

// An unset PATH and an empty one both come back as "".
std::string pathEnvValue(const base::Environment& env) {
  return base::TrimSpace(env.processes.Getenv("PATH").value_or(""));
}

base::Result<std::vector<secretops::MutationView>> setupMaybeAddSecretsNow(
    const base::Context& ctx, cli::setupPrompter& prompter, store::Handle& handle,
    std::string_view projectRoot) {
  auto wanted = cli::promptBool(prompter, "Add a secret to your vault now", false);
  if (!wanted) return base::Fail(wanted.error());
  // Declining is a success with no rows, not an error.
  if (!*wanted) return std::vector<secretops::MutationView>{};

  // Questions and the collision menu go to the prompter's output; answers come from its input.
  secretops::TerminalPrompt prompt(*prompter.reader, *prompter.out, *prompter.out);
  // All the inputs are collected before the first vault write, so a failed prompt here stores
  // nothing.
  auto inputs = secretops::secretAddInputs({}, prompt);
  if (!inputs) return base::Fail(inputs.error());

  bool expose = false;
  // Asked once for the whole batch, and only when there is a project to expose to. With a blank
  // root `expose` stays false and nothing is bound.
  if (!blank(projectRoot)) {
    auto answer = cli::promptBool(prompter, "Expose added secrets to the protected repo now", false);
    if (!answer) return base::Fail(answer.error());
    expose = *answer;
  }

  const secretops::getItemFunc getItem = [](store::Handle& h, std::string_view name) {
    return h.GetItem(name);
  };
  std::vector<secretops::MutationView> rows;
  for (const secretops::secretInput& input : *inputs) {
    // The collision step may settle on another name or value than the one typed, so the code below
    // stores `settled` and not `input`.
    auto settled =
        secretops::ResolveAddCollision(handle, input.name, input.value, "", &prompt, getItem);
    if (!settled) return base::Fail(settled.error());
    secretops::MutationView row;
    // A skipped secret is still listed in the result, but it is not stored, bound or audited.
    if (settled->Outcome == "skipped") {
      row.Name = input.name;
      row.Outcome = "skipped";
      rows.push_back(std::move(row));
      continue;
    }
    auto item =
        handle.UpsertItem(settled->Name, "kv", settled->Value.view(), store::ItemMetadata{});
    if (!item) return base::Fail(item.error());
    row.Name = item->Name;
    row.Kind = item->Kind;
    row.Outcome = settled->Outcome;
    if (expose) {
      // Binding refers to the item by its stored name, so it has to follow the upsert.
      auto alias = handle.BindItemAlias(ctx, projectRoot, item->Name);
      if (!alias) return base::Fail(alias.error());
      row.ProjectRoot = std::string(projectRoot);
      row.Reference = *alias;
    }
    // Copied, not moved, because the audit call below still reads the row. It runs after binding
    // so that the event includes the reference.
    rows.push_back(row);
    auditAddedSecret(row, *prompter.env);
  }
  return rows;
}

base::Result<std::vector<setupAppOutcome>> setupMaybeConnectAppNow(const base::Context& ctx,
                                                                   cli::setupPrompter& prompter,
                                                                   store::Handle& handle,
                                                                   std::string_view projectRoot) {
  auto wanted = cli::promptBool(prompter, "Connect an app now", false);
  if (!wanted) return base::Fail(wanted.error());
  if (!*wanted) return std::vector<setupAppOutcome>{};

  appops::AppConnectConfig config;
  if (!blank(projectRoot)) {
    auto tie = cli::promptBool(prompter, "Tie this app to the protected repo now", false);
    if (!tie) return base::Fail(tie.error());
    if (*tie) config.ProjectRoot = std::string(projectRoot);
  }
  if (base::Error err =
          appops::appConnectPromptMissing(*prompter.reader, *prompter.out, config, *prompter.env)) {
    return base::Fail(err);
  }
  // Checked again after the prompts, since `config` may still hold blank answers.
  if (blank(config.Name)) return base::Fail(base::NewError("app name is required"));
  if (blank(config.Command)) return base::Fail(base::NewError("app command is required"));
  if (base::Error err = appops::validateAppConsumerName(config.Name)) return base::Fail(err);

  auto install = cli::promptBool(
      prompter, fmt::format("Install launcher command {}", base::Quote(config.Name)), false);
  if (!install) return base::Fail(install.error());
  // An answer is stored as {true, answer}, so a plain "no" differs from a question never asked.
  // `AddToPath` keeps its default if no launcher is wanted or the directory is already on PATH.
  config.InstallLauncher = appops::OptionalBool{true, *install};
  if (*install) {
    // The directory the launcher is written to: "bin" under the velk home.
    auto home = appops::velkHome(*prompter.env);
    if (!home) return base::Fail(home.error());
    // A home of "/h/velk" gives "/h/velk/bin".
    const std::string dir = base::JoinPath(*home, "bin");
    if (!appops::pathContainsDir(pathEnvValue(*prompter.env), dir)) {
      auto add = cli::promptBool(prompter, fmt::format("Add {} to your shell PATH", dir), false);
      if (!add) return base::Fail(add.error());
      config.AddToPath = appops::OptionalBool{true, *add};
    }
  }

  auto connected = appops::connectAppConsumerWithHandle(
      ctx, handle, config, nullptr, *prompter.out, *prompter.out, false);
  if (!connected) return base::Fail(connected.error());
  setupAppOutcome outcome;
  outcome.Name = connected->Consumer.Name;
  outcome.ProjectRoot = connected->Consumer.ProjectRoot;
  outcome.LauncherPath = connected->Consumer.LauncherPath;
  outcome.PathUpdate = connected->PathUpdate;
  // The list holds one entry here and none when the user declined.
  return std::vector<setupAppOutcome>{std::move(outcome)};
}

base::Result<firstRunResult> setupOptionalFirstRunActions(const base::Context& ctx,
                                                          cli::setupPrompter* prompter,
                                                          store::Handle& handle,
                                                          std::string_view projectRoot) {
  firstRunResult result;
  // Without a prompter no question can be asked, so both steps are skipped and the empty result
  // counts as success.
  if (prompter == nullptr) return result;
  auto added = setupMaybeAddSecretsNow(ctx, *prompter, handle, projectRoot);
  if (!added) return base::Fail(added.error());
  auto apps = setupMaybeConnectAppNow(ctx, *prompter, handle, projectRoot);
  if (!apps) return base::Fail(apps.error());
  // Filled in only after both steps succeed: if connecting the app fails, the caller gets the
  // error alone, though the added secrets remain in the vault.
  result.AddedSecrets = std::move(*added);
  result.Apps = std::move(*apps);
  return result;
}

}  // namespace velk::app::setupops
