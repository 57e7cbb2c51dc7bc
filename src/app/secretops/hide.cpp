#include "app/secretops/metaops.hpp"
#include "app/secretops/secretops.hpp"
#include "base/text.hpp"

namespace velk::app::secretops {

base::Error secretHideCommand(const base::Context& ctx, const std::vector<std::string>& args,
                              std::istream& in, std::ostream& out, const Deps& deps,
                              std::ostream& err) {
  auto target = secretProjectTargetFor(ctx, args, in, out, deps, err, "hide");
  if (!target) return target.error();
  store::Handle& handle = target->handle;
  const std::string& root = target->root;

  std::vector<MutationView> rows;
  for (const std::string& name : target->names) {
    auto hidden = deps.HideItemFromProject(handle, ctx, root, name);
    if (!hidden) return hidden.error();
    std::vector<std::string> removed = hidden->value_or(std::vector<std::string>{});
    MutationView row;
    row.Name = name;
    row.NamedReference = namedReference(name);
    row.Outcome = removed.empty() ? "already_hidden" : "hidden";
    row.ProjectRoot = root;
    row.Reference = base::Join(removed, ",");
    base::Json details = auditDetails(deps, "secret.hide", name);
    details["project_root"] = root;
    details["references"] = removed;
    details["outcome"] = row.Outcome;
    deps.AppendAuditCLI("binding.alias_hide", details);
    rows.push_back(std::move(row));
  }

  return renderProjectMutations(ctx, out, deps, target->json, "hidden", "Secret hide", rows);
}

}  // namespace velk::app::secretops
