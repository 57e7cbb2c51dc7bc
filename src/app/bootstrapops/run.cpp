// The bootstrap entry and one bootstrap run.
#include "app/bootstrapops/bootstrap.hpp"
#include "app/cli/command_helpers.hpp"
#include "app/cli/global_flags.hpp"
#include "app/cli/json_output.hpp"
#include "app/cli/render_projects.hpp"
#include "app/cli/vault_access.hpp"
#include "app/secretops/import_cmd.hpp"
#include "base/fd.hpp"
#include "base/text.hpp"
#include "mcp/tools.hpp"

namespace velk::app::bootstrapops {
namespace {

// Pairs the open vault with how it was obtained, "existing" or "created"; the second value is
// reported as init_state.
struct bootstrapHandle {
  store::Handle Handle;
  std::string InitState;
};

// Opens the vault, or creates it from VELK_MASTER_PASSWORD when none exists.
base::Result<bootstrapHandle> ensureBootstrapHandle(const base::Context& ctx,
                                                    const store::Store& vault,
                                                    bool skipPasswordPolicy) {
  auto opened = cli::openVaultHandle(ctx, vault.env());
  if (opened) return bootstrapHandle{std::move(*opened), "existing"};
  // Only the not-initialized error leads on to creating a vault. Any other failure to open, such
  // as a wrong master password, is returned as it is.
  if (!base::Is(opened.error(), store::ErrVaultNotInitialized)) return base::Fail(opened.error());
  auto password = cli::loadMasterPassword(vault.env());
  if (!password) {
    // Replaces the loader's own error but keeps ErrVaultNotInitialized as the cause, so
    // classifyAppError still recognises it and reports E_VAULT_LOCKED, exit status 3.
    return base::Fail(base::Error::WithCause(
        "vault not initialized; set VELK_MASTER_PASSWORD to let bootstrap initialize it",
        store::ErrVaultNotInitialized));
  }
  // The policy is checked before Init, so a rejected password leaves no new vault behind.
  if (!skipPasswordPolicy) {
    if (base::Error err = store::EnforcePasswordPolicy(password->view())) return base::Fail(err);
  }
  if (base::Error err = vault.Init(ctx, password->view())) return base::Fail(err);
  // Init reports only success or failure, so the handle comes from a separate open with the same
  // password. That open goes straight to the store and not through cli::openVaultHandle, which is
  // why the audit key is installed by hand on the next step.
  auto created = vault.OpenWithPassword(ctx, password->view());
  if (!created) return base::Fail(created.error());
  cli::setAuditHMACKey(*created, vault.env());
  return bootstrapHandle{std::move(*created), "created"};
}

// What the imports produced: a preview per file, the imported items of all files in one list, and
// the binding as it stands afterwards.
struct appliedImports {
  std::vector<base::OrderedJson> Previews;
  std::vector<store::ImportedItem> Imported;
  store::Binding Binding;
};

// Imports every --import in order, each preview planned against the aliases so far.
base::Result<appliedImports> applyBootstrapImports(const base::Context& ctx, std::istream& in,
                                                   store::Handle& handle, const bootstrapDeps& deps,
                                                   const bootstrapOptions& opts,
                                                   store::Binding binding,
                                                   const base::Environment& env) {
  appliedImports result;
  // Nothing can have changed without imports, so the caller's binding is passed through and not
  // resolved again.
  if (opts.Imports.empty()) {
    result.Binding = std::move(binding);
    return result;
  }
  // A working copy that grows with each file. If the first file creates alias DB_URL, the second
  // file's plan already sees DB_URL as taken, although the binding in `binding` predates both.
  std::map<std::string, std::string> aliases = binding.Aliases;
  for (const std::string& path : opts.Imports) {
    auto prepared = secretops::prepareImport(path, "auto", "", &in, opts.BindImports, aliases, env);
    if (!prepared) return base::Fail(prepared.error());
    result.Previews.push_back(secretops::importPreviewJson(*prepared));
    auto imported = secretops::applyPreparedImport(ctx, handle, *prepared, opts.ProjectRoot,
                                                   opts.BindImports, "");
    // Cleanup comes before the error check so that it runs whether or not the import was applied.
    // On failure the loop stops; files applied earlier are not undone here.
    prepared->Cleanup();
    if (!imported) return base::Fail(imported.error());
    for (store::ImportedItem& item : *imported) {
      // The alias and name have to be read before the item is moved into the result on the next
      // step. Items without an alias were not bound and do not affect later plans.
      if (!item.Alias.empty()) aliases[item.Alias] = item.Name;
      result.Imported.push_back(std::move(item));
    }
  }
  // Resolved again from the vault, because the imports may have added aliases that the binding
  // passed in does not show.
  auto view = deps.ResolveBindingView(handle, ctx, opts.ProjectRoot);
  if (!view) return base::Fail(view.error());
  result.Binding = std::move(view->View);
  return result;
}

// Binds each --bind-item; the alias the binding already had, or a new one.
base::Result<std::map<std::string, std::string>> bindBootstrapItems(const base::Context& ctx,
                                                                    store::Handle& handle,
                                                                    const bootstrapOptions& opts) {
  std::map<std::string, std::string> bound;
  // Stops at the first item that fails, without undoing the ones bound before it. The map is keyed
  // by the alias that the handle returns, with the item name as its value.
  for (const std::string& name : opts.BindItems) {
    auto alias = handle.BindItemAlias(ctx, opts.ProjectRoot, name);
    if (!alias) return base::Fail(alias.error());
    bound[*alias] = name;
  }
  return bound;
}

}  // namespace

// The target's keys come first, then those of the run, in the order assigned here. "visible" and
// "bound_aliases" are present even when empty, as an array and an object, while "imported",
// "import_previews" and "notes" appear only when they have content.
base::OrderedJson ToJson(const bootstrapResult& v) {
  base::OrderedJson j = base::OrderedJson::object();
  appendTargetJson(j, v);
  j["project_root"] = v.ProjectRoot;
  j["init_state"] = v.InitState;
  j["hooks_enabled"] = v.HooksEnabled;
  j["binding"] = store::ToJson(v.Binding);
  j["visible"] = base::OrderedJson::array();
  for (const store::VisibleReference& ref : v.Visible) j["visible"].push_back(store::ToJson(ref));
  j["bound_aliases"] = base::OrderedJson::object();
  for (const auto& [alias, item] : v.BoundAliases) j["bound_aliases"][alias] = item;
  if (!v.Imported.empty()) {
    j["imported"] = base::OrderedJson::array();
    for (const store::ImportedItem& item : v.Imported) j["imported"].push_back(store::ToJson(item));
  }
  if (!v.ImportPreviews.empty()) j["import_previews"] = v.ImportPreviews;
  j["verification"] = base::OrderedJson(v.Verification);
  if (!v.Notes.empty()) j["notes"] = v.Notes;
  j["next_steps"] = v.NextSteps;
  return j;
}

// Has to stay in step with the words that bootstrapCommandWithInputAndDeps compares against.
// "profiles" is the one entry not marked positional, matching its branch, which refuses positional
// arguments.
std::vector<cli::subcommandWord> bootstrapSubcommands() {
  // Completion offers none of them.
  return {{.name = "doctor",
           .offered = false,
           .positional = true,
           .children = {{.name = "generic", .offered = false, .positional = true}}},
          {.name = "generic", .offered = false, .positional = true},
          {.name = "profiles", .offered = false},
          {.name = "print-config", .offered = false, .positional = true}};
}

// Picks the branch by the first argument alone. Anything that is not one of the four words,
// including a flag such as --profile, means an ordinary run, and then the full `args` is parsed
// and not `rest`, so that this first argument is not lost.
base::Error bootstrapCommandWithInputAndDeps(const base::Context& ctx,
                                             const std::vector<std::string>& args, std::istream& in,
                                             std::ostream& out, const bootstrapDeps& deps,
                                             const base::Environment& env) {
  const std::string first = args.empty() ? "" : args.front();
  // The empty case is separate because begin() + 1 is not valid on an empty vector.
  const std::vector<std::string> rest =
      args.empty() ? std::vector<std::string>{}
                   : std::vector<std::string>(args.begin() + 1, args.end());
  if (first == "doctor") {
    // "generic" counts only directly after "doctor"; `doctor --json generic` takes the profile
    // path and so still needs --profile.
    const bool generic = !rest.empty() && rest.front() == "generic";
    const std::vector<std::string> doctorArgs =
        generic ? std::vector<std::string>(rest.begin() + 1, rest.end()) : rest;
    auto opts = parseBootstrapOptions(doctorArgs, generic, env);
    if (!opts) return opts.error();
    // The generic target is wrapped explicitly so that both arms of the conditional have the same
    // type; only the profile arm can fail.
    auto target = generic ? base::Result<bootstrapTarget>(bootstrapGenericTarget())
                          : bootstrapProfileTarget(opts->Profile, env);
    if (!target) return target.error();
    auto report = buildBootstrapDoctor(ctx, in, deps, *target, *opts, env);
    if (!report) return report.error();
    return cli::renderJSONOrHuman(ctx, out, opts->JSON, ToJson(*report), [&](std::ostream& w) {
      return cli::renderBootstrapDoctorSummary(w, *report);
    });
  }
  if (first == "generic") {
    auto opts = parseBootstrapOptions(rest, true, env);
    if (!opts) return opts.error();
    return executeBootstrap(ctx, in, out, deps, bootstrapGenericTarget(), *opts, env);
  }
  if (first == "profiles") {
    base::FlagSet fs("bootstrap profiles");
    bool* json = fs.Bool("json", false, "print JSON output");
    if (base::Error err = fs.Parse(rest)) return err;
    if (fs.NArg() > 0) return base::NewError("usage: velk bootstrap profiles [--json]");
    auto listing = bootstrapProfileListing(profiles::LoadCatalog, profiles::LoadReleaseGates, env);
    if (!listing) return listing.error();
    // The summary renderer gets a plain Json copy, while the JSON output uses the ordered listing
    // and so keeps its key order.
    const base::Json human(*listing);
    return cli::renderJSONOrHuman(ctx, out, *json, *listing, [&](std::ostream& w) {
      return cli::renderBootstrapProfilesSummary(w, human);
    });
  }
  if (first == "print-config") return bootstrapPrintConfigCommand(rest, out);
  auto opts = parseBootstrapOptions(args, false, env);
  if (!opts) return opts.error();
  auto target = bootstrapProfileTarget(opts->Profile, env);
  if (!target) return target.error();
  return executeBootstrap(ctx, in, out, deps, *target, *opts, env);
}

// Order matters here: open or create the vault, bind the project, import, bind the single items,
// resolve the final view, verify, and only then report. Each step works on what the ones before it
// stored. An error ends the run at once and nothing is rolled back, so a later failure can leave a
// bound project behind.
base::Error executeBootstrap(const base::Context& ctx, std::istream& in, std::ostream& out,
                             const bootstrapDeps& deps, const bootstrapTarget& target,
                             const bootstrapOptions& opts, const base::Environment& env) {
  auto vault = store::Store::New(env);
  if (!vault) return vault.error();
  auto opened = ensureBootstrapHandle(ctx, *vault, opts.SkipPasswordPolicy);
  if (!opened) return opened.error();
  store::Handle& handle = opened->Handle;

  // The null pointer tells bindProject that no aliases were given, as opposed to handing it an
  // empty map.
  const projectcontext::AliasMap* aliases = opts.Aliases.empty() ? nullptr : &opts.Aliases;
  auto bound = projectops::bindProject(ctx, handle, opts.ProjectRoot, aliases, opts.DefaultPolicy,
                                       opts.Hooks, env);
  if (!bound) return bound.error();
  auto view = deps.ResolveBindingView(handle, ctx, opts.ProjectRoot);
  if (!view) return view.error();
  auto imports = applyBootstrapImports(ctx, in, handle, deps, opts, std::move(view->View), env);
  if (!imports) return imports.error();
  auto boundItems = bindBootstrapItems(ctx, handle, opts);
  if (!boundItems) return boundItems.error();
  // Resolved once more because bindBootstrapItems ran after the imports; the earlier view would
  // lack its aliases.
  auto finalView = deps.ResolveBindingView(handle, ctx, opts.ProjectRoot);
  if (!finalView) return finalView.error();
  // Verification comes after the vault changes, so a failure here hides the result from the caller
  // but does not take the bindings back.
  auto verification = deps.Verify(opts.Verify, target.Profile);
  if (!verification) return verification.error();

  bootstrapResult r;
  // Assigns only the base part of the result, which carries the target's fields; the run's own
  // fields follow one by one.
  static_cast<bootstrapTarget&>(r) = target;
  r.ProjectRoot = opts.ProjectRoot;
  r.InitState = opened->InitState;
  r.HooksEnabled = opts.Hooks;
  r.Binding = std::move(finalView->View);
  r.Visible = std::move(finalView->References);
  r.BoundAliases = std::move(*boundItems);
  // Adds the import aliases on top of the --bind-item ones, so for an alias found in both the
  // imported item is reported. This loop must precede the move of imports->Imported below, which
  // empties its source.
  for (const store::ImportedItem& item : imports->Imported) {
    if (!item.Alias.empty()) r.BoundAliases[item.Alias] = item.Name;
  }
  r.Imported = std::move(imports->Imported);
  r.ImportPreviews = std::move(imports->Previews);
  r.Verification = std::move(*verification);
  // Looks at r.Imported, which was filled just above. The import note therefore depends on items
  // having been imported, not on --import having been given.
  r.Notes = bootstrapNotes(target.FirstClass, !r.Imported.empty(), opts.BindImports);
  r.NextSteps = bootstrapNextSteps(target.Profile);

  return cli::renderJSONOrHuman(ctx, out, opts.JSON, ToJson(r), [&](std::ostream& w) {
    return cli::renderBootstrapSummary(w, r, env);
  });
}

// The source of the tool names is a parameter, so the check can run without the real catalog. It
// is called only when verification is enabled and the profile uses velk's own MCP command. A
// disabled check still succeeds, with "ready" false and no "transport_check".
base::Result<base::Json> bootstrapVerificationWith(
    bool enabled, const std::function<std::vector<std::string>()>& toolNames,
    const profiles::Profile& profile) {
  base::Json v = base::Json::object();
  v["enabled"] = enabled;
  v["surface"] = base::Join(profile.Command, " ");
  v["ready"] = false;
  if (!enabled) return v;
  // Compares the whole command, so {"velk", "mcp"} with one more argument takes the general branch
  // below.
  if (profile.Command == std::vector<std::string>{"velk", "mcp"}) {
    std::vector<std::string> tools = toolNames();
    // An empty catalog is an error and not merely "ready": false, so it stops the bootstrap run.
    if (tools.empty()) {
      return base::Fail(base::NewError("bootstrap verification failed: MCP tool catalog is empty"));
    }
    v["ready"] = true;
    v["tools"] = tools;
    v["transport_check"] =
        "shipped MCP tool catalog is available for the declared profile transport";
    return v;
  }
  // Other commands are not started; "ready" says only that the profile declares one.
  v["ready"] = !profile.Command.empty();
  v["transport_check"] = "profile command is declared";
  return v;
}

base::Result<base::Json> bootstrapVerification(bool enabled, const profiles::Profile& profile,
                                               const base::Environment& env) {
  return bootstrapVerificationWith(
      enabled, [&env] { return mcp::ToolNames(env); }, profile);
}

// Fills fixed sentences from the profile's own texts, so an empty profile field leaves a line with
// nothing after its label.
std::vector<std::string> bootstrapNextSteps(const profiles::Profile& profile) {
  std::vector<std::string> steps = {
      "start the profile transport with: " + base::Join(profile.Command, " "),
      "profile binding recipe: " + profile.ProjectBindingRecipe,
      "approval path: " + profile.ApprovalPath,
      "safe path: " + profile.SafeInjectPath,
      "convenience path: " + profile.WriteEnvPath,
  };
  // Bootstrap binds the project only; wiring the agent's own configuration is a separate step.
  if (profile.ID != "generic") {
    // The generic target is skipped because its ID names no agent that could be connected.
    steps.push_back("wire the agent's MCP configuration with: velk agent connect " + profile.ID);
  }
  return steps;
}

}  // namespace velk::app::bootstrapops
