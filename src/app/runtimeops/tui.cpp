/*
 * Prints a one-shot snapshot of a project: its binding, the references visible to it and the
 * number of vault items. The path is expanded first, then the vault is opened, and the binding is
 * ensured before anything is counted or printed.
 */
#include <nlohmann/json.hpp>

#include "app/cli/terminal_helpers.hpp"
#include "app/runtimeops/helpers.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "projectcontext/projectcontext.hpp"

namespace velk::app::runtimeops {

base::Error tuiHandler(const base::Context& ctx, const std::vector<std::string>& args,
                       std::ostream& out, std::ostream* err, const Deps& deps,
                       const base::Environment& env) {
  base::FlagSet flags("tui");
  bool* jsonFlag = flags.Bool("json", false, "print JSON");
  std::string* projectRoot = flags.String("project-root", ".", "project root");
  if (base::Error e = flags.Parse(args)) return e;
  // Written only after the flags parse, and to the error stream, so JSON on `out` stays free of
  // it.
  if (err != nullptr) {
    *err << "warning: `velk tui` is deprecated and prints a one-shot snapshot, not an "
            "interactive UI; use `velk project status` for the structured project view.\n";
  }
  auto expanded = cli::expandUserPath(base::TrimSpace(*projectRoot), env);
  // The prefix names the flag at fault, while the original error is still passed along as the
  // cause.
  if (!expanded) return base::Errorf(expanded.error(), "--project-root: {}", expanded.error());
  const std::string root = std::move(*expanded);
  if (!deps.OpenVault) return base::Error::New("runtimeops: OpenVault not configured");
  auto handle = deps.OpenVault(ctx);
  if (!handle) return handle.error();
  auto ensured = projectcontext::Ensure(ctx, *handle, root, projectcontext::commandLineDeps(env));
  if (!ensured) return ensured.error();
  // Both references point into `ensured`, which must outlive the rendering below.
  const store::Binding& binding = ensured->Binding;
  const std::vector<store::VisibleReference>& refs = ensured->References;
  const std::size_t items = handle->ListItems().size();

  if (jsonMode(ctx, *jsonFlag)) {
    // Without the JSON hook only two fields are written by hand: binding `b1` with two references
    // gives {"binding_id":"b1","visible_count":2}.
    if (!deps.WriteJSONResponse) {
      return cli::writeOut(out, "{\"binding_id\":" + base::Quote(binding.ID) +
                               ",\"visible_count\":" + std::to_string(refs.size()) + "}\n");
    }
    base::OrderedJson visible = base::OrderedJson::array();
    for (const store::VisibleReference& ref : refs) visible.push_back(store::ToJson(ref));
    base::OrderedJson payload = base::OrderedJson::object();
    payload["binding"] = store::ToJson(binding);
    payload["visible"] = std::move(visible);
    payload["vault_items"] = items;
    // Shows the root stored in the binding, which may be spelled differently from the path given
    // on the command line.
    payload["project_root"] = binding.CanonicalRoot;
    payload["visible_count"] = refs.size();
    return deps.WriteJSONResponse(out, payload);
  }
  std::vector<std::vector<std::string>> rows = {
      {"VELK TUI", "project=" + binding.CanonicalRoot},
      {"binding_id", binding.ID},
      {"visible_refs", std::to_string(refs.size())},
      {"vault_items", std::to_string(items)},
  };
  // These rows have four cells where the summary rows above have two; with no visible references
  // the table ends after the summary.
  for (const store::VisibleReference& ref : refs) {
    rows.push_back({"ref", ref.Alias, ref.Kind, ref.PolicyLevel});
  }
  return cli::writeTable(out, rows);
}

}  // namespace velk::app::runtimeops
