/*
 * Deletes the named secrets one by one, asking about each unless yes was given. Each name ends up
 * as deleted, declined or not found; an unknown name does not stop the others. The report is
 * printed first and the error for unknown names comes after it, so a caller gets both. Deletions
 * are not undone if a later name fails.
 */
#include <fmt/format.h>

#include "app/cli/json_output.hpp"
#include "app/cli/output.hpp"
#include "app/secretops/metaops.hpp"
#include "app/secretops/prompt.hpp"
#include "app/secretops/render.hpp"
#include "app/secretops/secretops.hpp"
#include "store/errors.hpp"

namespace velk::app::secretops {

base::Error secretDeleteCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                std::istream& in, std::ostream& out, const Deps& deps,
                                std::ostream& err) {
  base::FlagSet fs = newFlagSet("secret delete");
  bool* json = fs.Bool("json", false, "print JSON output");
  bool* yes = fs.Bool("yes", false, "delete without asking");
  if (base::Error e = fs.Parse(reorderFlagsBeforePositionals(fs, args))) return e;
  // The global hook may be unset, which counts as no.
  bool assumeYes = *yes || (deps.GlobalFlagsYes && deps.GlobalFlagsYes(ctx));
  PromptPtr prompt = NewTerminalPrompt(in, out, err);
  // An answer read from a pipe or a file is no confirmation: without a terminal the caller
  // says --yes, and nothing is deleted otherwise.
  if (!assumeYes && !deps.PromptIsInteractive(prompt)) {
    return base::NewError(
        "usage: velk secret delete --yes NAME... (standard input is not a terminal, so the "
        "deletion cannot be confirmed)");
  }
  auto opened = deps.OpenVault(ctx);
  if (!opened) return opened.error();
  store::Handle& handle = *opened;
  auto names = secretNameInputs(fs.Args(), *prompt);
  if (!names) return names.error();

  std::vector<MutationView> deleted;
  std::vector<MutationView> shown;  // every name in order, for the human form
  std::vector<std::string> declined;
  std::vector<std::string> unknown;
  // Adds a row for a name that was not deleted. Such rows go only to `shown`, as the JSON form
  // lists these names separately.
  auto skipped = [&](const std::string& name, std::string_view outcome) {
    MutationView row;
    row.Name = name;
    row.NamedReference = namedReference(name);
    row.Outcome = std::string(outcome);
    shown.push_back(std::move(row));
  };
  for (const std::string& name : *names) {
    // Read before the deletion, while the vault still knows where the item is exposed; the row and
    // the audit entry need it afterwards.
    std::vector<store::ItemExposure> exposures = handle.ItemExposures(name);
    if (!assumeYes) {
      auto confirmed = prompt->Confirm(fmt::format("Delete {}", name), false);
      if (!confirmed) return confirmed.error();
      if (!*confirmed) {
        declined.push_back(name);
        skipped(name, "declined");
        continue;
      }
    }
    if (base::Error e = handle.DeleteItem(name)) {
      // Any other failure ends the command at once, without the report.
      if (!base::Is(e, store::ErrItemNotFound)) return e;
      unknown.push_back(name);
      skipped(name, "not found");
      continue;
    }
    MutationView row;
    row.Name = name;
    row.NamedReference = namedReference(name);
    row.Outcome = "deleted";
    row.Exposures = exposures;
    deleted.push_back(row);
    shown.push_back(std::move(row));
    if (deps.AppendAuditCLI) {
      base::Json details = auditDetails(deps, "secret.delete", name);
      details["outcome"] = "deleted";
      details["invalidated_exposures"] = exposures.size();
      deps.AppendAuditCLI("item.delete", details);
    }
  }

  // With A deleted, B declined and C unknown, the JSON has a full row for A and bare names for B
  // and C, while the human form shows three rows under "Processed 3 secrets."
  base::OrderedJson payload = base::OrderedJson::object();
  base::OrderedJson rows = base::OrderedJson::array();
  for (const MutationView& row : deleted) rows.push_back(ToJson(row));
  payload["deleted"] = rows;
  payload["declined"] = declined;
  payload["not_found"] = unknown;
  long long total = static_cast<long long>(shown.size());
  std::string lead = fmt::format("Processed {} {}.", total, cli::cliPlural(total, "secret", "secrets"));
  if (base::Error e = cli::renderJSONOrHuman(ctx, out, *json, payload, [&](std::ostream& w) {
        return renderSecretMutations(w, "Secret delete", lead, shown, {});
      })) {
    return e;
  }
  if (!unknown.empty()) return secretsNotFoundError(deps, unknown);
  return {};
}

}  // namespace velk::app::secretops
