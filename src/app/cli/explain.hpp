// The execution plan that `run` and `inject` print for --explain (and --explain with --dry-run)
// before anything is authorized or started: as aligned text or as indented JSON.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace velk::app::cli {

struct explainPayload {
  std::string Phase;                                         // "phase": "plan"
  std::optional<std::map<std::string, std::string>> Checks;  // "checks" (null when absent)
  std::string Command;                                       // "command"
  std::string ProjectRoot;                                   // "project_root"
  std::string Target;                                        // "target", omitted when empty
  std::string ManifestHash;                                  // "manifest_hash", omitted when empty
  std::string ProjectScope;                                  // "project_lease"
  std::string SecretScope;                                   // "secret_grant"
  std::string ConvenienceScope;                 // "convenience_grant", omitted when empty
  base::Duration GrantWindow{0};                // "grant_window", nanoseconds
  bool RedactorActive = false;                  // "redactor_active"
  bool RedactorPlanned = false;                 // "redactor_planned"
  std::vector<std::string> LiteralEnvNames;     // "literal_env_names", omitted when empty
  std::map<std::string, std::string> EnvRefs;   // "env_refs", omitted when empty
  std::map<std::string, std::string> FileRefs;  // "file_refs", omitted when empty
  std::string OutputPath;                       // "output_path", omitted when empty
  std::vector<std::string> ChildCommand;        // "child_command", omitted when empty
  bool DryRun = false;                          // "dry_run"
};

// The plan in the format "text" (or empty) or "json" (trimmed, any case); any other format fails
// with "unknown --explain-format %q (want text or json)" before anything is written.
base::Error writeExplainPayload(std::ostream& out, std::string_view format,
                                const explainPayload& plan);
// The text form, built whole and written with one write.
base::Error writeExplainText(std::ostream& out, const explainPayload& plan);
// The plan's JSON form: indented by two spaces, then a newline (no "_schema").
std::string explainJSON(const explainPayload& plan);

// "(not requested)" for zero or less, else the duration as 15m0s, 1h30m0s, 45s or 500ms.
std::string explainDuration(base::Duration d);
// One "NAME = REF" line per entry, sorted by name.
std::vector<std::string> sortedMappingLines(const std::map<std::string, std::string>& mappings);
// The scope, or "(not requested)" when empty.
std::string explainScope(std::string_view scope);
// "planned for child output" or "not planned".
std::string explainBool(bool planned);

}  // namespace velk::app::cli
