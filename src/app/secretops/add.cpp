/*
 * Adds named secrets to the vault and, if wanted, exposes them to the repository. secretAddCommand
 * checks the flags, opens the vault, collects the values, decides on exposure and tries the
 * project binding, all before a value is stored. secretAddPersistInputs then settles each name
 * against the vault, storeSettledAdds writes them in one change, and binding, alias and audit
 * entry follow for each stored item. Inputs, settlements and stored items are matched by index, so
 * these lists must keep the same order and length.
 */
#include "app/cli/command_helpers.hpp"
#include "app/cli/terminal_helpers.hpp"
#include "app/secretops/metaops.hpp"
#include "app/secretops/prompt.hpp"
#include "app/secretops/secretops.hpp"
#include "app/secretops/values.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"

namespace velk::app::secretops {
namespace {

// The refusal of resolveSecretAddExpose when the mode is still ask, GlobalFlagsYes is false and
// nobody can be asked.
constexpr std::string_view kNonInteractiveBind =
    "non-interactive secret add inside a repo refuses to silently auto-bind; pass --vault-only, "
    "--expose=never to skip the bind, or --expose=always to opt in";

// The pointers are null until defineAddFlags runs and come from its FlagSet, so keep that set
// alive for as long as they are read.
struct addFlags {
  bool* json = nullptr;
  std::string* projectRoot = nullptr;
  bool* vaultOnly = nullptr;
  std::string* onConflict = nullptr;
  bool* fromStdin = nullptr;
  std::string* fromFile = nullptr;
  std::string* kind = nullptr;
  std::string* expose = nullptr;
};

addFlags defineAddFlags(base::FlagSet& fs) {
  addFlags f;
  f.json = fs.Bool("json", false, "print JSON output");
  f.projectRoot = fs.String("project-root", "", "project directory (default: working directory)");
  f.vaultOnly = fs.Bool("vault-only", false, "never expose the new secrets to the repository");
  f.onConflict = fs.String("on-conflict", "", "existing name: skip, replace, or ask when empty");
  f.fromStdin = fs.Bool("from-stdin", false, "read the one value from standard input");
  f.fromFile = fs.String("from-file", "", "read the one value from this file");
  f.kind = fs.String("kind", "kv", "item kind: kv or file");
  f.expose = fs.String("expose", "ask", "expose new secrets to the repository: ask, always, never");
  return f;
}

// The checks that need neither the vault nor any input.
base::Error validateAddFlags(const addFlags& f) {
  if (*f.kind != "kv" && *f.kind != "file") {
    return base::NewError("unknown --kind {} (expected kv or file)", base::Quote(*f.kind));
  }
  if (!f.fromFile->empty() && *f.fromStdin) {
    return base::NewError("--from-file and --from-stdin are mutually exclusive");
  }
  if (*f.kind == "file" && f.fromFile->empty() && !*f.fromStdin) {
    return base::NewError("--kind file requires --from-file <path> or --from-stdin");
  }
  // Case and outer spaces are forgiven here, so " Always " counts as always, while --kind has to
  // match exactly. secretAddCommand repeats this normalization, because only an error is returned
  // from here; the two must stay alike.
  std::string mode = base::ToLower(base::TrimSpace(*f.expose));
  if (mode != "ask" && mode != "always" && mode != "never") {
    return base::NewError("unknown --expose {} (expected ask, always, or never)",
                          base::Quote(*f.expose));
  }
  // Only always contradicts --vault-only. The default ask has to pass, or --vault-only could not
  // be used alone.
  if (*f.vaultOnly && mode == "always") {
    return base::NewError("--vault-only conflicts with --expose={}; pick one", mode);
  }
  return {};
}

// Picks one source for the values: the file, then standard input, then the prompt. The first two
// yield a single value and therefore demand exactly one name; the prompt takes the whole argument
// list. `file` is the expanded path of --from-file, empty when the flag was not given.
base::Result<std::vector<secretInput>> collectAddInputs(const addFlags& f, const std::string& file,
                                                        const base::FlagSet& fs, std::istream& in,
                                                        Prompt& prompt,
                                                        const base::Environment& env) {
  if (!file.empty()) {
    if (fs.NArg() != 1) {
      return base::Fail(base::NewError("--from-file requires exactly one secret name"));
    }
    auto name = secretNameFromArg(fs.Arg(0));
    if (!name) return base::Fail(name.error());
    auto value = readSecretFile(file, env);
    if (!value)
      return base::Fail(base::Errorf(value.error(), "read --from-file: {}", value.error()));
    std::vector<secretInput> inputs;
    inputs.push_back({std::move(*name), std::move(*value)});
    return inputs;
  }
  if (*f.fromStdin) {
    if (fs.NArg() != 1) {
      return base::Fail(base::NewError("--from-stdin requires exactly one secret name"));
    }
    auto name = secretNameFromArg(fs.Arg(0));
    if (!name) return base::Fail(name.error());
    auto value = readAllInput(in);
    if (!value) return base::Fail(value.error());
    // Trimming comes before the empty check, so kv input that trims to nothing is refused as well.
    // With --kind file the bytes are kept as read.
    if (*f.kind == "kv") *value = withoutTrailingLineEnds(std::move(*value));
    // Nothing on standard input is a producer that failed before the pipe, not a value: storing
    // it would report success and, with --on-conflict replace, wipe the value that was there.
    if (value->empty()) {
      return base::Fail(
          base::NewError("empty value: --from-stdin requires a non-empty value on stdin"));
    }
    std::vector<secretInput> inputs;
    inputs.push_back({std::move(*name), std::move(*value)});
    return inputs;
  }
  auto prompted = secretAddInputs(fs.Args(), prompt);
  if (!prompted) return base::Fail(prompted.error());
  // As with --from-stdin: an empty answer is a closed or empty standard input, never stored.
  if (base::Error err = refuseEmptyValues(*prompted, "secret add", "nothing was stored")) {
    return base::Fail(err);
  }
  return prompted;
}

// Whether the new secrets are exposed to the repository.
base::Result<bool> resolveSecretAddExpose(const base::Context& ctx, const Deps& deps,
                                          const PromptPtr& prompt, bool inRepo, bool vaultOnly,
                                          std::string_view mode) {
  // The order of these tests is the rule. Outside a repository the answer is false even for
  // always, and --vault-only wins over ask. Only ask gets past the first two lines, where a global
  // yes settles it without a question and a prompt that is not interactive is an error instead of
  // a silent choice.
  if (!inRepo || vaultOnly || mode == "never") return false;
  if (mode == "always") return true;
  if (deps.GlobalFlagsYes(ctx)) return true;
  if (deps.PromptIsInteractive(prompt)) {
    return prompt->Confirm("Bind new secrets to this repo automatically", true);
  }
  return base::Fail(base::Error::New(std::string(kNonInteractiveBind)));
}

// True when the failure is a binding or manifest name missing from the vault that this
// command is about to add.
bool missingItemAboutToBeAdded(const base::Error& err, const std::vector<secretInput>& inputs) {
  // Any other kind of failure gives false, so secretAddCommand reports it before storing anything.
  const auto* missing = base::As<store::MissingBindingItemError>(err);
  if (missing == nullptr) return false;
  for (const secretInput& input : inputs) {
    // Trimmed because input.name may still carry the spaces it was typed with: " DB_URL" matches a
    // missing DB_URL.
    if (base::TrimSpace(input.name) == missing->ItemName) return true;
  }
  return false;
}

// The root is filled in whether or not the secrets are exposed; secretAddPersistInputs reads it
// only when `expose` is true.
struct exposureTarget {
  bool expose = false;
  std::string root;
};

// The settled names, refused when any is taken, as one names them all.
base::Error takenNamesError(const std::vector<std::string>& taken) {
  // Expects at least one name. A single one gives the error of NewSecretExistsError; for A and B
  // the message lists both, quoted and joined by a comma.
  if (taken.size() == 1) return NewSecretExistsError(taken.front());
  std::vector<std::string> quoted;
  for (const std::string& name : taken) quoted.push_back(base::Quote(name));
  return base::NewError("secrets {} already exist", base::Join(quoted, ", "));
}

// Stores the settled adds in one change decided on the vault as it is under its lock: a name
// settled as new that another writer has taken since is settled again as if this add had come
// after that writer (skipped or replaced as --on-conflict says, else refused, nothing stored),
// and a replaced name that is gone since is created. Gives the stored item of each settlement,
// nullopt for a skipped one; the settlements' outcomes follow the decision.
base::Result<std::vector<std::optional<store::Item>>> storeSettledAdds(
    store::Handle& handle, std::vector<AddCollision>& settlements, const std::string& kind,
    const std::string& onConflict) {
  const std::string conflict = base::TrimSpace(onConflict);
  std::vector<store::ItemWrite> writes;
  for (const AddCollision& settled : settlements) {
    // Each value is passed as a view of its settlement, so `settlements` must not be resized or
    // have its values changed until the upsert has returned.
    writes.push_back({settled.Name, kind, settled.Value.view(), store::ItemMetadata{}});
  }
  std::vector<std::string> outcomes;
  auto stored = handle.UpsertItemsDecided(
      writes, [&](const std::vector<const store::Item*>& live) -> base::Result<std::vector<bool>> {
        // Starts afresh on each run of the callback, so that outcomes of an earlier run could not
        // shift the indexes.
        outcomes.clear();
        std::vector<bool> chosen;
        std::vector<std::string> taken;
        for (size_t i = 0; i < settlements.size(); ++i) {
          std::string outcome = settlements[i].Outcome;
          // live[i] is the item now holding the name, or null. Say A was settled as created but
          // exists by now: skip leaves the other writer's value, replace overwrites it and reports
          // updated, and anything else puts A in `taken`. No question is asked at this point.
          if (outcome == "created" && live[i] != nullptr) {
            if (conflict == "skip") {
              outcome = "skipped";
            } else if (conflict == "replace") {
              outcome = "updated";
            } else {
              taken.push_back(settlements[i].Name);
            }
          } else if (outcome == "updated" && live[i] == nullptr) {
            outcome = "created";
          }
          // A name settled as skipped stays skipped, even if its item has vanished since; only the
          // created and updated outcomes are reconsidered.
          chosen.push_back(outcome != "skipped");
          outcomes.push_back(std::move(outcome));
        }
        if (!taken.empty()) return base::Fail(takenNamesError(taken));
        return chosen;
      });
  if (!stored) return base::Fail(stored.error());
  // Copied back only after the write succeeded, so a failed one leaves the settlements as they
  // came in.
  for (size_t i = 0; i < settlements.size(); ++i) settlements[i].Outcome = outcomes[i];
  return stored;
}

base::Result<std::vector<MutationView>> secretAddPersistInputs(
    const base::Context& ctx, const Deps& deps, store::Handle& handle,
    const std::vector<secretInput>& inputs, const addFlags& f, const PromptPtr& prompt,
    const exposureTarget& target) {
  // Every name is settled before anything is written, so a taken name stores none of them.
  std::vector<AddCollision> settlements;
  std::vector<std::string> taken;
  for (const secretInput& input : inputs) {
    // A taken name is collected rather than returned at once, so that the error can list them all:
    // with A free and B and C taken, it names B and C. Any other error ends the add here. Past
    // this loop each input has its settlement at the same index.
    auto settled =
        deps.ResolveSecretAddCollision(handle, input.name, input.value, *f.onConflict, prompt);
    if (settled) {
      settlements.push_back(std::move(*settled));
    } else if (const auto* exists = base::As<SecretExistsError>(settled.error())) {
      taken.push_back(exists->Name);
    } else {
      return base::Fail(settled.error());
    }
  }
  if (!taken.empty()) return base::Fail(takenNamesError(taken));

  auto stored = storeSettledAdds(handle, settlements, *f.kind, *f.onConflict);
  if (!stored) return base::Fail(stored.error());

  std::vector<MutationView> rows;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const secretInput& input = inputs[i];
    AddCollision* settled = &settlements[i];
    const std::optional<store::Item>& item = (*stored)[i];
    // No item means the name was skipped. It gets a row but no alias and no audit entry, even with
    // --expose=always.
    if (!item) {
      MutationView skipped;
      skipped.Name = input.name;
      skipped.NamedReference = namedReference(input.name);
      skipped.Outcome = "skipped";
      rows.push_back(std::move(skipped));
      continue;
    }
    MutationView row;
    // From here on the name and kind are those of the stored item, not the text that was typed.
    row.Name = item->Name;
    row.NamedReference = namedReference(item->Name);
    row.Kind = item->Kind;
    row.Outcome = settled->Outcome;
    if (target.expose) {
      // By now all the new values are in the vault, so a manifest that names them can be bound.
      // This is what lets secretAddCommand pass over the missing-item failure of its earlier
      // attempt.
      auto bound = deps.EnsureProjectBindingExplicit(ctx, handle, target.root);
      if (!bound) return base::Fail(bound.error());
      auto alias = handle.BindItemAlias(ctx, target.root, item->Name);
      if (!alias) return base::Fail(alias.error());
      row.ProjectRoot = target.root;
      row.Reference = *alias;
    }
    // Without exposure the project root and reference are recorded as the row's defaults. The
    // entry holds names and outcome, not the value.
    base::Json details = auditDetails(deps, "secret.add", item->Name);
    details["item_kind"] = item->Kind;
    details["project_root"] = row.ProjectRoot;
    details["reference"] = row.Reference;
    details["outcome"] = row.Outcome;
    deps.AppendAuditCLI("capture", details);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

base::Error secretAddCommand(const base::Context& ctx, const std::vector<std::string>& args,
                             std::istream& in, std::ostream& out, const Deps& deps,
                             std::ostream& err, const base::Environment& env) {
  base::FlagSet fs = newFlagSet("secret add");
  addFlags f = defineAddFlags(fs);
  if (base::Error e = fs.Parse(reorderFlagsBeforePositionals(fs, args))) return e;
  if (base::Error e = validateAddFlags(f)) return e;
  std::string mode = base::ToLower(base::TrimSpace(*f.expose));

  // Both paths are expanded before the vault is opened, so a bad one fails early.
  auto projectRoot = cli::expandUserPath(base::TrimSpace(*f.projectRoot), env);
  if (!projectRoot)
    return base::Errorf(projectRoot.error(), "--project-root: {}", projectRoot.error());
  std::string file;
  if (!f.fromFile->empty()) {
    auto expanded = cli::expandUserPath(base::TrimSpace(*f.fromFile), env);
    if (!expanded) return base::Errorf(expanded.error(), "--from-file: {}", expanded.error());
    file = *expanded;
  }

  auto opened = deps.OpenVault(ctx);
  if (!opened) return opened.error();
  store::Handle& handle = *opened;
  PromptPtr prompt = NewTerminalPrompt(in, out, err);

  // The values are read before the exposure question, as both use the same input stream. In a
  // repository, --from-stdin with a prompt that is not interactive needs --vault-only, a decided
  // --expose or the global yes; otherwise the add stops below with nothing stored.
  auto inputs = collectAddInputs(f, file, fs, in, *prompt, env);
  if (!inputs) return inputs.error();

  auto project = deps.SecretProjectContext(ctx, *projectRoot);
  if (!project) return project.error();
  if (project->LooksLikeGitRepo) {
    cli::noteResolvedProjectRootIfImplicit(ctx, &fs, *f.json, project->Root, &err);
  }
  auto expose =
      resolveSecretAddExpose(ctx, deps, prompt, project->LooksLikeGitRepo, *f.vaultOnly, mode);
  if (!expose) return expose.error();
  if (*expose) {
    // Tried before storing so that a broken binding is reported while the vault is unchanged. One
    // failure is let through: if the manifest names DB_URL, the vault lacks it and this add brings
    // DB_URL, the binding is made after the write instead.
    auto bound = deps.EnsureProjectBindingExplicit(ctx, handle, project->Root);
    if (!bound && !missingItemAboutToBeAdded(bound.error(), *inputs)) return bound.error();
  }

  auto rows = secretAddPersistInputs(ctx, deps, handle, *inputs, f, prompt,
                                     exposureTarget{*expose, project->Root});
  if (!rows) return rows.error();

  return renderProjectMutations(ctx, out, deps, *f.json, "added", "Secret add", *rows);
}

}  // namespace velk::app::secretops
