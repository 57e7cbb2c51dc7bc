/*
 * Makes secrets visible to a project by binding an alias for each name, and holds the steps that
 * the project commands share. A shared preparation parses the flags, opens the vault, settles the
 * names and resolves the project, then hands all of it over as one target. The expose command
 * checks every name before it binds the project and the aliases, collecting one result row and one
 * audit entry per name. The rows then go to a shared renderer that produces JSON or a human
 * summary.
 */
#include <fmt/format.h>

#include <algorithm>

#include "app/cli/command_helpers.hpp"
#include "app/cli/errors.hpp"
#include "app/cli/json_output.hpp"
#include "app/cli/output.hpp"
#include "app/cli/terminal_helpers.hpp"
#include "app/secretops/metaops.hpp"
#include "app/secretops/prompt.hpp"
#include "app/secretops/render.hpp"
#include "app/secretops/secretops.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "store/errors.hpp"

namespace velk::app::secretops {

namespace {

// The store's item-not-found error, naming the names (quoted, in the order given).
base::Error itemsNotFoundError(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const std::string& name : names) quoted.push_back(base::Quote(name));
  // The store's error is passed as the cause as well as printed, and the names follow it: for a
  // and b the message ends in both names, quoted and separated by a comma.
  return base::Errorf(store::ErrItemNotFound, "{}: {}", store::ErrItemNotFound,
                      base::Join(quoted, ", "));
}

}  // namespace

base::Result<std::vector<std::string>> secretNameInputs(const std::vector<std::string>& args,
                                                        Prompt& prompt) {
  std::vector<std::string> names;
  // The prompt is used only when no name was given, and it yields exactly one name. Names from the
  // command line keep their order and their duplicates.
  if (args.empty()) {
    auto typed = prompt.Line("Key name");
    if (!typed) return base::Fail(typed.error());
    names.push_back(base::TrimSpace(*typed));
  } else {
    for (const std::string& arg : args) names.push_back(base::TrimSpace(arg));
  }
  // One blank name refuses the whole list, so a caller never starts work on part of it.
  for (const std::string& name : names) {
    if (name.empty()) return base::Fail(base::NewError("secret name is required"));
  }
  return names;
}

base::Result<secretProjectTarget> secretProjectTargetFor(const base::Context& ctx,
                                                         const std::vector<std::string>& args,
                                                         std::istream& in, std::ostream& out,
                                                         const Deps& deps, std::ostream& err,
                                                         std::string_view command,
                                                         const base::Environment& env) {
  base::FlagSet fs = newFlagSet(fmt::format("secret {}", command));
  bool* json = fs.Bool("json", false, "print JSON output");
  std::string* rootFlag =
      fs.String("project-root", "", "project directory (default: working directory)");
  if (base::Error e = fs.Parse(reorderFlagsBeforePositionals(fs, args))) return base::Fail(e);
  // The path is expanded before the vault is opened, so a bad `--project-root` fails early, with
  // the flag's name in front of the cause.
  auto requested = cli::expandUserPath(base::TrimSpace(*rootFlag), env);
  if (!requested) {
    return base::Fail(base::Errorf(requested.error(), "--project-root: {}", requested.error()));
  }

  auto opened = deps.OpenVault(ctx);
  if (!opened) return base::Fail(opened.error());
  PromptPtr prompt = NewTerminalPrompt(in, out, err);
  // Names are settled before the project is resolved, so a missing name may be asked for even if
  // the project is refused afterwards.
  auto names = secretNameInputs(fs.Args(), *prompt);
  if (!names) return base::Fail(names.error());

  auto project = deps.SecretProjectContext(ctx, *requested);
  if (!project) return base::Fail(project.error());
  // Both an explicit root and the default pass through this test; a directory that does not look
  // like a git repository is refused before anything is exposed or hidden.
  if (!project->LooksLikeGitRepo) {
    return base::Fail(
        base::NewError("secret {} requires a git repo context or --project-root", command));
  }
  // The note goes to the error stream, which keeps JSON on the output stream parseable.
  cli::noteResolvedProjectRootIfImplicit(ctx, &fs, *json, project->Root, &err);
  // The open handle and the names move into the target, so the caller owns them and `opened` must
  // not be used after this.
  return secretProjectTarget{std::move(*opened), std::move(*names), project->Root, *json};
}

base::Error secretsNotFoundError(const Deps& deps, const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const std::string& name : names) quoted.push_back(base::Quote(name));
  // One name gives `secret "a" not found in vault`, two give `secrets "a", "b" not found in
  // vault`.
  return cli::withHint(cli::newAppError(cli::E_NOT_FOUND, fmt::format("{} {} not found in vault",
                                                       names.size() == 1 ? "secret" : "secrets",
                                                       base::Join(quoted, ", "))),
                  "run `velk secret list` to see managed secret names");
}

base::Error renderProjectMutations(const base::Context& ctx, std::ostream& out, const Deps& deps,
                                   bool json, std::string_view member, std::string_view title,
                                   const std::vector<MutationView>& rows) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const MutationView& row : rows) list.push_back(ToJson(row));
  base::OrderedJson payload = base::OrderedJson::object();
  // The caller picks the member name, "exposed" or "hidden", so both commands share one payload
  // shape: an object with a single array. With no rows the array is present but empty.
  payload[std::string(member)] = std::move(list);
  std::string summary =
      fmt::format("Processed {} {}.", rows.size(),
                  cli::cliPlural(static_cast<long long>(rows.size()), "secret", "secrets"));
  // The lambda borrows the rows and the summary, which outlive it because rendering ends before
  // this function returns.
  return cli::renderJSONOrHuman(ctx, out, json, payload, [&](std::ostream& w) {
    return renderSecretMutations(w, title, summary, rows, {});
  });
}

base::Error secretExposeCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                std::istream& in, std::ostream& out, const Deps& deps,
                                std::ostream& err, const base::Environment& env) {
  auto target = secretProjectTargetFor(ctx, args, in, out, deps, err, "expose", env);
  if (!target) return target.error();
  // These references point into `target`, which must stay alive and unmoved until the command
  // ends.
  store::Handle& handle = target->handle;
  const std::string& root = target->root;
  // Every name is looked up before anything is written: a missing one leaves the vault as it
  // was (the project not bound, no name exposed) and is named, instead of the command failing
  // half way through the list.
  std::vector<std::string> missing;
  for (const std::string& name : target->names) {
    auto item = handle.GetItem(name);
    if (item) continue;
    // Only a not-found error is collected. Another failure says nothing about whether the name
    // exists, so it stops the command at once.
    if (!base::Is(item.error(), store::ErrItemNotFound)) return item.error();
    // A name typed twice is listed once in the error.
    if (std::find(missing.begin(), missing.end(), name) == missing.end()) missing.push_back(name);
  }
  if (!missing.empty()) return itemsNotFoundError(missing);

  // The project binding comes before the aliases, which are made for this root.
  auto bound = deps.EnsureProjectBindingExplicit(ctx, handle, root);
  if (!bound) return bound.error();

  std::vector<MutationView> rows;
  for (const std::string& name : target->names) {
    bool boundNow = false;
    auto alias = handle.BindItemAlias(ctx, root, name, &boundNow);
    // A failure here returns without undoing the names before it: their aliases and audit entries
    // remain, and no rows are rendered.
    if (!alias) return alias.error();
    // Decided under the vault's lock: of two racing exposes only one made the alias.
    const bool already = !boundNow;
    MutationView row;
    row.Name = name;
    row.NamedReference = namedReference(name);
    row.Outcome = already ? "already_exposed" : "exposed";
    row.ProjectRoot = root;
    row.Reference = *alias;
    base::Json details = auditDetails(deps, "secret.expose", name);
    details["project_root"] = root;
    details["reference"] = row.Reference;
    details["outcome"] = row.Outcome;
    // Called without a test for an empty function, so the record must supply it for this command.
    // The entry is written per name, right after its alias is settled.
    deps.AppendAuditCLI("binding.alias_bind", details);
    // The move comes last because the audit details above still read the row.
    rows.push_back(std::move(row));
  }

  return renderProjectMutations(ctx, out, deps, target->json, "exposed", "Secret expose", rows);
}

}  // namespace velk::app::secretops
