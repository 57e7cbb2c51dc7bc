// The result screens of the secret family: secrets and imports.
//
// See app/cli/render_parts.hpp for what every renderer promises.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/json_output.hpp"
#include "app/secretops/deps.hpp"
#include "app/ui/render.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "store/store.hpp"

namespace velk::app::secretops {

// --- import ------------------------------------------------------------------------------------

// One planned change of an import.
struct importPlanItem {
  std::string Name;
  std::string Kind;
  std::string Alias;
};

// The preview of a local import.
struct importPreview {
  std::string Source;
  std::string Format;
  std::string CaptureModeLabel;
  bool BindToProject = false;
  std::vector<importPlanItem> PlannedChanges;
  std::vector<std::string> Notes;
};

// "Import complete" (applied) or "Import preview": the source block, the items (the imported
// ones when applied and given, else the planned changes) and the notes.
base::Error renderImportCommandResult(std::ostream& out,
                                      const std::vector<store::ImportedItem>* imported,
                                      bool applied, const importPreview& preview);

// --- secrets -----------------------------------------------------------------------------------

// The stage, a "Results" section of mutation lines and a "No change" section of names.
base::Error renderSecretMutations(std::ostream& out, std::string_view title, std::string_view lead,
                                  const std::vector<secretops::MutationView>& results,
                                  const std::vector<std::string>& unchanged);
// One bullet line (without its line break).
std::string secretMutationLine(const std::ostream& out, const secretops::MutationView& result);

// One secret without its value: details, repo exposures and the brokered example.
base::Error renderSecretMetadata(std::ostream& out, const secretops::MetadataView& view,
                                 bool copied);
base::Error renderSecretExposures(std::ostream& out,
                                  const std::vector<store::ItemExposure>& exposures);
// A command line that checks delivery of the secret without printing its value.
std::string secretBrokeredExample(const secretops::MetadataView& view);

base::Error renderSecretListWithColor(std::ostream& out,
                                      const std::vector<secretops::MetadataView>& secrets,
                                      const ui::ColorOptions& opts);
// "[shared]" (warn tone) for a secret with exposures, else "[vault-only]" (ok tone).
std::string secretStateBadge(const ui::ColorOptions& opts, const secretops::MetadataView& view);

base::Error renderSecretListJSONOrHumanWithColor(
    const base::Context& ctx, std::ostream& out, bool jsonFlag,
    const std::vector<secretops::MetadataView>& secrets, const ui::ColorOptions& opts);
base::Error renderSecretSearchJSONOrHuman(const base::Context& ctx, std::ostream& out,
                                          bool jsonFlag, std::string_view query, long long total,
                                          const std::vector<secretops::MetadataView>& matches,
                                          const ui::ColorOptions& opts);

// The JSON payload of `secret get` (keys in sorted order at every level).
base::OrderedJson secretGetJSONPayload(const secretops::MetadataView& view, bool copied,
                                       bool revealed, base::ByteView value);

}  // namespace velk::app::secretops
