// Import and binding during setup, the in-process MCP check, the proof plan, and the notes and
// next steps of the summary. Nothing here starts a process or reaches the daemon.
#include <fmt/format.h>

#include <sstream>

#include "app/projectops/projectops.hpp"
#include "app/setupops/screens.hpp"
#include "app/setupops/setup.hpp"
#include "base/shell.hpp"
#include "base/text.hpp"
#include "mcp/server.hpp"
#include "mcp/tools.hpp"
#include "store/bindings.hpp"

namespace velk::app::setupops {

// Takes its streams from the caller, so a server can run on string buffers inside this process,
// the way setupVerifyHarness calls its Serve step.
base::Error setupServeMCP(const base::Context& ctx, std::istream& in, std::ostream& out,
                          const base::Environment& env) {
  return mcp::Serve(ctx, in, out, env);
}

namespace {

// setupBrokeredProofCommand inserts this name twice, once to set the variable and once to test it;
// the two must agree or the test sees an empty value.
constexpr char kProofVariable[] = "VELK_SETUP_PROOF";
constexpr char kNoReferenceYet[] = "no brokered reference available yet";

// A rescue starts with performed false in every case; verificationLines shows next_command only
// once that is true.
base::Json rescueJson(bool available, std::string_view reason,
                      const std::vector<std::string>& commands, std::string_view nextCommand) {
  return base::Json{{"available", available},
                    {"reason", reason},
                    {"commands", commands},
                    {"next_command", nextCommand},
                    {"performed", false}};
}

}  // namespace

// Works in three steps: apply the prepared import, check the requested aliases, then bind the
// named items. The rows of the first and last step are returned together; on failure the caller
// gets only the error and not the rows gathered so far.
base::Result<std::vector<store::ImportedItem>> setupImportAndBind(
    const base::Context& ctx, store::Handle& handle, std::string_view projectRoot,
    const secretops::preparedImport* prepared, const setupOptions& opts) {
  std::vector<store::ImportedItem> rows;
  if (prepared != nullptr) {
    // Binding needs both the option and a project root. With BindImports set but an empty root,
    // the items are imported without being bound.
    auto imported = secretops::applyPreparedImport(ctx, handle, *prepared, projectRoot,
                                                   opts.BindImports && !projectRoot.empty(), "");
    if (!imported) return base::Fail(imported.error());
    rows = std::move(*imported);
  }
  // Only checks that each item exists; the aliases themselves are passed on in
  // setupFinalizeBinding. Running before the next loop means an unknown item ends the call before
  // any BindItemAlias.
  for (const auto& [alias, item] : opts.Aliases) {
    if (auto found = handle.GetItem(item); !found) return base::Fail(found.error());
  }
  for (const std::string& name : opts.BindItems) {
    auto alias = handle.BindItemAlias(ctx, projectRoot, name);
    if (!alias) return base::Fail(alias.error());
    rows.push_back(store::ImportedItem{name, "", *alias});
  }
  return rows;
}

base::Result<store::BindingView> setupFinalizeBinding(const base::Context& ctx,
                                                      store::Handle& handle,
                                                      std::string_view projectRoot,
                                                      const setupOptions& opts,
                                                      const base::Environment& env) {
  // Only the aliases asked for, and of those only the ones the project does not have yet: an
  // alias it already has keeps its item. The aliases that the repository's own manifest
  // declares are not written: they are no exposure the user granted.
  projectcontext::AliasMap aliases = opts.Aliases;
  // A failed lookup is not an error here: it leaves all requested aliases in place. If db and api
  // are requested and the project already has db, only api is left to bind.
  if (auto current = handle.ResolveBindingView(ctx, projectRoot)) {
    for (const auto& [alias, item] : current->View.Aliases) aliases.erase(alias);
  }
  // A null pointer, not an empty map, is passed when no alias is left over.
  auto bound =
      projectops::bindProject(ctx, handle, projectRoot, aliases.empty() ? nullptr : &aliases,
                              opts.DefaultPolicy, opts.InstallHooks.value, env);
  if (!bound) return base::Fail(bound.error());
  // Resolved again after the bind, because the view read above predates it.
  return handle.ResolveBindingView(ctx, projectRoot);
}

base::Result<base::Json> setupVerifyHarness(const base::Context& ctx,
                                            const std::vector<setupAgentSpec>& agents,
                                            const setupSteps& steps, const base::Environment& env) {
  // One complete request line followed by end of input, so the server has a single tools/list call
  // to answer.
  std::istringstream in("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n");
  std::ostringstream out;
  if (base::Error err = steps.Serve(ctx, in, out, env)) return base::Fail(err);
  // Searches the raw reply text for the tool name, so a server that returns without error but does
  // not list velk_list still fails the setup.
  if (out.str().find("velk_list") == std::string::npos) {
    return base::Fail(
        base::NewError("setup verification failed: velk_list missing from MCP tools/list"));
  }
  std::vector<std::string> ids;
  for (const setupAgentSpec& spec : agents) ids.push_back(spec.ID);
  base::Json verification = base::Json::object();
  // Reached only after the reply has passed, so ready is true here. The tool names come from
  // mcp::ToolNames, not from the parsed reply.
  verification["mcp"] = base::Json{{"ready", true}, {"tools", mcp::ToolNames(env)}};
  verification["agents"] = ids;
  return verification;
}

// The single quotes around the test keep the user's shell from expanding the variable; the inner
// sh expands it after velk run has set it. In the format string "${}" becomes "$VELK_SETUP_PROOF".
// The command succeeds when the value is not empty and never prints it.
std::string setupBrokeredProofCommand(std::string_view projectRoot, std::string_view reference) {
  return fmt::format(
      "velk run --project-root {} --env {}={} --grant-project window --grant-secret session "
      "--grant-window 15m -- sh -c 'test -n \"${}\"'",
      base::ShellSingleQuote(projectRoot), kProofVariable, base::ShellWord(reference),
      kProofVariable);
}

// The proof names the item ("@NAME"): `velk run` reads a bare word as an alias and warns that
// the bare form is deprecated.
std::string setupFirstExecutableProofReference(
    const std::vector<store::VisibleReference>& visible) {
  // Only the first entry counts, so the order of the list picks the proof. A stored NamedReference
  // is preferred, and a blank one is replaced by a reference built from the item name.
  if (visible.empty()) return "";
  const store::VisibleReference& first = visible.front();
  if (!base::TrimSpace(first.NamedReference).empty()) return first.NamedReference;
  return store::NamedReference(first.ItemName);
}

// The map is sorted by alias, so the choice does not depend on the order of the flags: with zeta
// for A and beta for B, the result names B. It uses the item name, not the alias.
std::string setupFirstProofReferenceFromAliases(const std::map<std::string, std::string>& aliases) {
  return aliases.empty() ? "" : store::NamedReference(aliases.begin()->second);
}

// Plans the proof without running it, so performed is false on every path. The state is "ready"
// with a command when a reference exists, else "unavailable" with a reason. verificationLines
// picks its status word and rescue lines from these keys.
base::Result<base::Json> setupVerifyBrokeredProof(
    const base::Context&, std::string_view projectRoot,
    const std::vector<store::VisibleReference>& visible) {
  // Every rescue command needs a project root, so without one the rescue is marked as not
  // available and lists none.
  if (base::TrimSpace(projectRoot).empty()) {
    return base::Json{{"performed", false},
                      {"ready", false},
                      {"reason", "no project root"},
                      {"state", "unavailable"},
                      {"rescue", rescueJson(false, "", {}, "")}};
  }
  const std::string reference = setupFirstExecutableProofReference(visible);
  if (!reference.empty()) {
    const std::string command = setupBrokeredProofCommand(projectRoot, reference);
    return base::Json{{"performed", false},     {"ready", true},
                      {"reference", reference}, {"command", command},
                      {"state", "ready"},       {"rescue", rescueJson(false, "", {}, command)}};
  }
  // Quoted here for the two commands joined by hand. setupBrokeredProofCommand quotes the root
  // itself and must get the raw projectRoot, or it would be quoted twice.
  const std::string root = base::ShellSingleQuote(projectRoot);
  return base::Json{{"performed", false},
                    {"ready", false},
                    {"reason", kNoReferenceYet},
                    {"state", "unavailable"},
                    {"rescue", rescueJson(true, kNoReferenceYet,
                                          {"velk secret add --bind --project-root " + root,
                                           "velk import <path> --bind --project-root " + root},
                                          setupBrokeredProofCommand(projectRoot, "@SECRET_NAME"))}};
}

// The first three notes are unconditional; the others follow in a fixed order, with one line per
// agent at the end.
std::vector<std::string> setupNotes(const std::vector<setupAgentSpec>& agents,
                                    bool existingAgentConfig, std::string_view convenienceState,
                                    std::string_view convenienceDetail, const setupOptions& opts) {
  std::vector<std::string> notes = {
      "setup writes only local MCP config stanzas for selected agents",
      "setup never writes secret values into agent config, repo files, or shell profiles",
      "convenience materialization remains an explicit separate path via velk write-env",
  };
  if (existingAgentConfig) {
    notes.push_back("existing agent config files were backed up before mutation");
  }
  if (opts.BindImports) {
    notes.push_back("imported items were bound only because bind-imports was explicitly requested");
  }
  // The detail is noted only inside this case, so a detail that comes with another state does not
  // appear in the notes.
  if (convenienceState == "unavailable") {
    notes.push_back("convenience unlock was requested but no OS keyring is available on Linux");
    if (!base::TrimSpace(convenienceDetail).empty()) {
      notes.push_back("convenience unlock detail: " +
                      setupConvenienceDetailForDisplay(convenienceDetail));
    }
  }
  for (const setupAgentSpec& spec : agents) {
    notes.push_back("configured agent target: " + spec.ID);
  }
  return notes;
}

std::vector<std::string> setupNextSteps(std::string_view projectRoot, std::string_view home,
                                        std::string_view convenienceState,
                                        std::string_view convenienceDetail,
                                        const store::Binding* binding) {
  // A raw string, so \n stays as two characters and printf in the user's shell turns it into the
  // newline that ends the request.
  std::vector<std::string> steps = {
      R"(verify MCP with: printf '{"jsonrpc":"2.0","id":1,"method":"tools/list"}\n' | velk mcp)"};
  // The password comes before every step that opens the vault, so the steps run in their order.
  if (convenienceState != "enabled") {
    steps.push_back(
        "future CLI commands still need VELK_MASTER_PASSWORD because convenience unlock is not "
        "active; give it to this shell before the next steps: read -rs VELK_MASTER_PASSWORD && "
        "export VELK_MASTER_PASSWORD");
    if (!base::TrimSpace(convenienceDetail).empty()) {
      steps.push_back(
          "no OS keyring is available on Linux; this is not a VELK master-password "
          "rejection");
      steps.push_back(
          "keep unlocking with VELK_MASTER_PASSWORD (convenience unlock needs an OS keyring)");
    }
  }
  const bool hasRoot = !base::TrimSpace(projectRoot).empty();
  if (hasRoot) {
    steps.push_back("review the repo binding with: velk project status --project-root " +
                    base::ShellSingleQuote(projectRoot));
  }
  // The proof step needs a root and at least one alias, because the reference is taken from the
  // first alias. A project without aliases gets the general adoption hints instead, after its own
  // review step.
  if (hasRoot && binding != nullptr && !binding->Aliases.empty()) {
    steps.push_back("run a brokered proof command: " +
                    setupBrokeredProofCommand(
                        projectRoot, setupFirstProofReferenceFromAliases(binding->Aliases)));
  } else {
    steps.push_back(
        "the first time you use VELK in a project, it will adopt that project automatically");
    steps.push_back(
        "inspect an adopted repo with: velk project status --project-root /path/to/repo");
  }
  steps.push_back("saved CLI config keeps VELK_HOME at " + std::string(home));
  return steps;
}

}  // namespace velk::app::setupops
