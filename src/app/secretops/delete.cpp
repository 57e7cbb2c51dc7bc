#include <fmt/format.h>

#include "app/secretops/metaops.hpp"
#include "app/secretops/secretops.hpp"
#include "store/errors.hpp"

namespace velk::app::secretops {

base::Error secretDeleteCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                std::istream& in, std::ostream& out, const Deps& deps,
                                std::ostream& err) {
  base::FlagSet fs = newFlagSet("secret delete", deps);
  bool* json = fs.Bool("json", false, "print JSON output");
  bool* yes = fs.Bool("yes", false, "delete without asking");
  if (base::Error e = fs.Parse(reorderFlagsBeforePositionals(fs, args))) return e;
  auto opened = deps.OpenVault(ctx);
  if (!opened) return opened.error();
  store::Handle& handle = *opened;
  PromptPtr prompt = deps.NewSecretPrompt(in, out, err);
  auto names = secretNameInputs(fs.Args(), *prompt);
  if (!names) return names.error();
  bool assumeYes = *yes || (deps.GlobalFlagsYes && deps.GlobalFlagsYes(ctx));

  std::vector<MutationView> deleted;
  std::vector<std::string> missing;
  for (const std::string& name : *names) {
    std::vector<store::ItemExposure> exposures = deps.ItemExposures(handle, name);
    if (!assumeYes) {
      auto confirmed = prompt->Confirm(fmt::format("Delete {}", name), false);
      if (!confirmed) return confirmed.error();
      if (!*confirmed) {
        missing.push_back(name);
        continue;
      }
    }
    if (base::Error e = deps.DeleteItem(handle, name)) {
      if (!base::Is(e, store::ErrItemNotFound)) return e;
      missing.push_back(name);
      continue;
    }
    MutationView row;
    row.Name = name;
    row.NamedReference = namedReference(name);
    row.Outcome = "deleted";
    row.Exposures = exposures;
    deleted.push_back(std::move(row));
    if (deps.AppendAuditCLI) {
      base::Json details = auditDetails(deps, "secret.delete", name);
      details["outcome"] = "deleted";
      details["invalidated_exposures"] = exposures.size();
      deps.AppendAuditCLI("item.delete", details);
    }
  }

  base::OrderedJson payload = base::OrderedJson::object();
  base::OrderedJson rows = base::OrderedJson::array();
  for (const MutationView& row : deleted) rows.push_back(ToJson(row));
  payload["deleted"] = rows;
  payload["missing"] = missing;
  long long total = static_cast<long long>(deleted.size() + missing.size());
  std::string lead =
      fmt::format("Processed {} {}.", total, deps.CLIPlural(total, "secret", "secrets"));
  return deps.RenderJSONOrHuman(ctx, out, *json, payload, [&](std::ostream& w) {
    return deps.RenderSecretMutations(w, "Secret delete", lead, deleted, missing);
  });
}

}  // namespace velk::app::secretops
