/*
 * Removes a project's aliases for the named secrets, using the same preparation and rendering as
 * the expose command. Each name is handled in turn: known ones are hidden, audited and given a
 * row, while unknown ones are set aside. The rows are rendered before the unknown names are
 * returned as an error.
 */
#include "app/secretops/metaops.hpp"
#include "app/secretops/secretops.hpp"
#include "base/text.hpp"
#include "store/errors.hpp"

namespace velk::app::secretops {

base::Error secretHideCommand(const base::Context& ctx, const std::vector<std::string>& args,
                              std::istream& in, std::ostream& out, const Deps& deps,
                              std::ostream& err, const base::Environment& env) {
  auto target = secretProjectTargetFor(ctx, args, in, out, deps, err, "hide", env);
  if (!target) return target.error();
  store::Handle& handle = target->handle;
  const std::string& root = target->root;

  // A name the vault does not know is not "hidden already": it is reported as not found once
  // the known names were hidden and shown.
  std::vector<MutationView> rows;
  std::vector<std::string> unknown;
  for (const std::string& name : target->names) {
    if (auto item = handle.GetItem(name); !item) {
      if (!base::Is(item.error(), store::ErrItemNotFound)) return item.error();
      unknown.push_back(name);
      continue;
    }
    auto hidden = handle.HideItemFromProject(ctx, root, name);
    if (!hidden) return hidden.error();
    // No result and an empty list are treated alike: nothing was removed, so the outcome is
    // "already_hidden".
    std::vector<std::string> removed = hidden->value_or(std::vector<std::string>{});
    MutationView row;
    row.Name = name;
    row.NamedReference = namedReference(name);
    row.Outcome = removed.empty() ? "already_hidden" : "hidden";
    row.ProjectRoot = root;
    // The row has one text field, so several references are joined with commas; the audit entry
    // keeps them as a list.
    row.Reference = base::Join(removed, ",");
    base::Json details = auditDetails(deps, "secret.hide", name);
    details["project_root"] = root;
    details["references"] = removed;
    details["outcome"] = row.Outcome;
    deps.AppendAuditCLI("binding.alias_hide", details);
    rows.push_back(std::move(row));
  }

  // If every name is unknown, nothing is rendered and only the error is returned. With one known
  // and one unknown name, the row is shown and the command still fails.
  if (!rows.empty() || unknown.empty()) {
    if (base::Error e =
            renderProjectMutations(ctx, out, deps, target->json, "hidden", "Secret hide", rows)) {
      return e;
    }
  }
  if (!unknown.empty()) return secretsNotFoundError(deps, unknown);
  return {};
}

}  // namespace velk::app::secretops
