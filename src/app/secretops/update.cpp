/*
 * Replaces the values of secrets that already exist, either as a plain update or as a rotation
 * that also revokes each item's grants. Both commands run through `replaceValues`, which collects
 * and checks all new values before writing the first, then writes, revokes and audits item by
 * item. There is no rollback: when a later name fails, the earlier items keep their new values and
 * audit events, but the command returns only the error. On success the collected rows feed both
 * the JSON and the human output.
 */
#include <fmt/format.h>

#include "app/cli/json_output.hpp"
#include "app/cli/output.hpp"
#include "app/secretops/prompt.hpp"
#include "app/secretops/render.hpp"
#include "app/secretops/secretops.hpp"
#include "base/text.hpp"
#include "store/errors.hpp"
#include "store/item_names.hpp"

namespace velk::app::secretops {
namespace {

// Sent with rotations in both the JSON payload and the audit event, since only the value held in
// the vault changes here.
constexpr std::string_view kProviderCaveat =
    "provider-side credential rotation remains operator responsibility";

enum class Rotation { no, yes };

// One finished item: the row to show, and the number of grants its rotation ended, which stays 0
// for an update.
struct changedItem {
  MutationView row;
  int revokedGrants = 0;
};

// Replaces the value of each named item and keeps everything else; a rotation also revokes
// the item's grants. Stops at the first failing name.
base::Result<std::vector<changedItem>> replaceValues(const base::Context& ctx,
                                                     const std::vector<std::string>& args,
                                                     std::istream& in, std::ostream& out,
                                                     const Deps& deps, std::ostream& err,
                                                     std::string_view command, bool& jsonFlag,
                                                     Rotation rotation) {
  base::FlagSet fs = newFlagSet(command);
  bool* json = fs.Bool("json", false, "print JSON output");
  // Reordering lets a flag follow the names, as in `api-key --json`, where the parser would
  // otherwise take it for another name.
  if (base::Error e = fs.Parse(reorderFlagsBeforePositionals(fs, args))) return base::Fail(e);
  // Copied out because the flag's storage belongs to the local FlagSet; the caller needs it to
  // choose the output form.
  jsonFlag = *json;

  // Opened before the prompt, so nobody types new values for a vault that cannot be opened.
  auto opened = deps.OpenVault(ctx);
  if (!opened) return base::Fail(opened.error());
  store::Handle& handle = *opened;
  PromptPtr prompt = NewTerminalPrompt(in, out, err);
  auto inputs = secretUpdateInputs(fs.Args(), *prompt);
  if (!inputs) return base::Fail(inputs.error());
  // An empty answer is what a closed or empty standard input gives (a script, an agent without
  // a terminal): it would replace a working value with nothing and report success. Every value
  // is checked before the first is written.
  if (base::Error err = refuseEmptyValues(*inputs, command, "the stored value is kept")) {
    return base::Fail(err);
  }

  std::vector<changedItem> changed;
  for (const secretInput& input : *inputs) {
    // The item must be live when the value is written, not only when the vault was opened:
    // kind and metadata come from the vault as it is then, and a deleted item stays deleted.
    if (input.name.empty() || base::TrimSpace(input.name) != input.name ||
        store::ValidateItemName(input.name)) {
      // A name with outer spaces is not trimmed into a match: " api" fails as not found even if
      // "api" exists. Names are checked as their turn comes, so items before this one are already
      // written.
      return base::Fail(store::ErrItemNotFound);
    }
    // The empty kind and absent metadata leave both as the vault has them. The callback decides on
    // the live items as they are at the write; with one write, `live` has one entry.
    auto stored = handle.UpsertItemsDecided(
        {store::ItemWrite{input.name, "", input.value.view(), std::nullopt}},
        [](const std::vector<const store::Item*>& live) -> base::Result<std::vector<bool>> {
          // Null means no live item has this name. Failing here keeps the upsert from creating
          // one.
          if (live.front() == nullptr) return base::Fail(store::ErrItemNotFound);
          return std::vector<bool>{true};
        });
    if (!stored) return base::Fail(stored.error());
    // One write gives one result. It is dereferenced unchecked below because the callback either
    // fails or answers true.
    const std::optional<store::Item>& item = stored->front();
    changedItem c;
    if (rotation == Rotation::yes) {
      // Grants are revoked only once the new value is stored. If this fails, the command stops
      // with the new value in place and no row or event for the item.
      auto revoked = handle.RevokeGrantsForItem(item->Name);
      if (!revoked) return base::Fail(revoked.error());
      c.revokedGrants = *revoked;
    }
    c.row.Name = item->Name;
    c.row.NamedReference = namedReference(item->Name);
    c.row.Kind = item->Kind;
    c.row.Outcome = rotation == Rotation::yes ? "rotated" : "updated";
    c.row.Exposures = handle.ItemExposures(item->Name);
    base::Json details = auditDetails(
        deps, rotation == Rotation::yes ? "secret.rotate" : "secret.update", item->Name);
    details["item_kind"] = item->Kind;
    details["outcome"] = c.row.Outcome;
    if (rotation == Rotation::yes) {
      details["revoked_grants"] = c.revokedGrants;
      details["provider_caveat"] = kProviderCaveat;
    }
    // One event per item, appended straight after its change, so a failure at the third name still
    // leaves events for the first two.
    deps.AppendAuditCLI("capture", details);
    changed.push_back(std::move(c));
  }
  return changed;
}

// Copies the rows instead of moving them, because a rotation still reads the grant counts from
// `changed` afterwards.
std::vector<MutationView> rowsOf(const std::vector<changedItem>& changed) {
  std::vector<MutationView> rows;
  rows.reserve(changed.size());
  for (const changedItem& c : changed) rows.push_back(c.row);
  return rows;
}

// Starts as an array, so no rows would give [] and not null.
base::OrderedJson rowsJSON(const std::vector<MutationView>& rows) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const MutationView& row : rows) list.push_back(ToJson(row));
  return list;
}

}  // namespace

base::Error secretUpdateCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                std::istream& in, std::ostream& out, const Deps& deps,
                                std::ostream& err) {
  bool json = false;
  auto changed = replaceValues(ctx, args, in, out, deps, err, "secret update", json, Rotation::no);
  if (!changed) return changed.error();
  std::vector<MutationView> rows = rowsOf(*changed);
  base::OrderedJson payload = base::OrderedJson::object();
  payload["updated"] = rowsJSON(rows);
  // The count picks the word: 1 gives "Updated 1 secret." and 2 gives "Updated 2 secrets."
  std::string summary =
      fmt::format("Updated {} {}.", rows.size(),
                  cli::cliPlural(static_cast<long long>(rows.size()), "secret", "secrets"));
  return cli::renderJSONOrHuman(ctx, out, json, payload, [&](std::ostream& w) {
    return renderSecretMutations(w, "Secret update", summary, rows, {});
  });
}

base::Error secretRotateCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                std::istream& in, std::ostream& out, const Deps& deps,
                                std::ostream& err) {
  bool json = false;
  auto changed = replaceValues(ctx, args, in, out, deps, err, "secret rotate", json, Rotation::yes);
  if (!changed) return changed.error();
  std::vector<MutationView> rows = rowsOf(*changed);
  // The total over all items, so counts of 2, 0 and 1 report 3; the per-item counts go only to the
  // audit events.
  long long revoked = 0;
  for (const changedItem& c : *changed) revoked += c.revokedGrants;
  base::OrderedJson payload = base::OrderedJson::object();
  payload["rotated"] = rowsJSON(rows);
  payload["revoked_grants"] = revoked;
  payload["provider_caveat"] = kProviderCaveat;
  return cli::renderJSONOrHuman(ctx, out, json, payload, [&](std::ostream& w) {
    return renderSecretMutations(
        w, "Secret rotate",
        "Rotated local VELK values. Provider-side credential rotation remains operator "
        "responsibility.",
        rows, {});
  });
}

}  // namespace velk::app::secretops
