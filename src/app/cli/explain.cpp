/*
 * Renders an execution plan as text or as indented JSON and writes it to a stream.
 * `writeExplainPayload` picks the form from the requested format, and either form is built as one
 * complete string before a single `writeString` call sends it out. The JSON path goes through
 * `planRecord`, which sets the key order and decides which empty fields are left out. The text
 * path formats the fields directly, with small helpers that put words in place of empty scopes and
 * windows.
 */
#include "app/cli/explain.hpp"

#include <fmt/format.h>

#include "app/cli/stream_write.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"

namespace velk::app::cli {
namespace {

// The map iterates in key order, so the object's keys come out sorted and equal plans give equal
// output. An empty map gives {} and not null.
base::OrderedJson stringMap(const std::map<std::string, std::string>& m) {
  base::OrderedJson obj = base::OrderedJson::object();
  for (const auto& [key, value] : m) obj[key] = value;
  return obj;
}

base::OrderedJson planRecord(const explainPayload& plan) {
  base::OrderedJson rec = base::OrderedJson::object();
  rec["phase"] = plan.Phase;
  // An absent `Checks` becomes null while a present but empty map becomes {}, so a JSON reader can
  // tell the two apart. The text form prints no checks section in either case.
  rec["checks"] = plan.Checks ? stringMap(*plan.Checks) : base::OrderedJson(nullptr);
  rec["command"] = plan.Command;
  rec["project_root"] = plan.ProjectRoot;
  if (!plan.Target.empty()) rec["target"] = plan.Target;
  if (!plan.ManifestHash.empty()) rec["manifest_hash"] = plan.ManifestHash;
  // Both scopes are written even when empty, as "", where the text form says "(not requested)".
  rec["project_lease"] = plan.ProjectScope;
  rec["secret_grant"] = plan.SecretScope;
  if (!plan.ConvenienceScope.empty()) rec["convenience_grant"] = plan.ConvenienceScope;
  // The raw nanosecond count: a window of 15 minutes is written as 900000000000. Zero or less is
  // written as that number, not as words.
  rec["grant_window"] = static_cast<int64_t>(plan.GrantWindow.count());
  rec["redactor_active"] = plan.RedactorActive;
  rec["redactor_planned"] = plan.RedactorPlanned;
  if (!plan.LiteralEnvNames.empty()) rec["literal_env_names"] = plan.LiteralEnvNames;
  if (!plan.EnvRefs.empty()) rec["env_refs"] = stringMap(plan.EnvRefs);
  if (!plan.FileRefs.empty()) rec["file_refs"] = stringMap(plan.FileRefs);
  if (!plan.OutputPath.empty()) rec["output_path"] = plan.OutputPath;
  if (!plan.ChildCommand.empty()) rec["child_command"] = plan.ChildCommand;
  rec["dry_run"] = plan.DryRun;
  return rec;
}

}  // namespace

std::string explainDuration(base::Duration d) {
  if (d.count() <= 0) return "(not requested)";
  return base::FormatDuration(d);
}

std::vector<std::string> sortedMappingLines(const std::map<std::string, std::string>& mappings) {
  std::vector<std::string> lines;
  lines.reserve(mappings.size());
  for (const auto& [name, ref] : mappings) lines.push_back(name + " = " + ref);
  return lines;
}

std::string explainScope(std::string_view scope) {
  return scope.empty() ? "(not requested)" : std::string(scope);
}

std::string explainBool(bool planned) {
  return planned ? "planned for child output" : "not planned";
}

std::string explainJSON(const explainPayload& plan) {
  return base::EncodeIndent(planRecord(plan)) + "\n";
}

base::Error writeExplainText(std::ostream& out, const explainPayload& plan) {
  std::string text =
      fmt::format("[velk] execution plan: {}{}\n", plan.Command, plan.DryRun ? " (dry-run)" : "");
  // Labels such as this one, target and output_path are padded by hand to 19 characters so that
  // their values start in the same column.
  text += fmt::format("  project_root:    {}\n", plan.ProjectRoot);
  if (!plan.Target.empty()) text += fmt::format("  target:          {}\n", plan.Target);
  if (!plan.ManifestHash.empty()) {
    text += fmt::format("  manifest_hash:   {}\n", plan.ManifestHash);
  }
  text += fmt::format("  requested project_lease: {}\n", explainScope(plan.ProjectScope));
  text += fmt::format("  requested secret_grant:  {}\n", explainScope(plan.SecretScope));
  if (!plan.ConvenienceScope.empty()) {
    text += fmt::format("  convenience_grant: {}\n", plan.ConvenienceScope);
  }
  text += fmt::format("  grant_window:    {}\n", explainDuration(plan.GrantWindow));
  text += fmt::format("  redactor:        {}\n", explainBool(plan.RedactorPlanned));
  if (plan.Checks && !plan.Checks->empty()) {
    text += "  checks:\n";
    for (const auto& [name, status] : *plan.Checks) {
      text += fmt::format("    {}: {}\n", name, status);
    }
  }
  if (!plan.LiteralEnvNames.empty()) {
    text += fmt::format("  literal env names: {}\n", base::Join(plan.LiteralEnvNames, ", "));
  }
  if (!plan.EnvRefs.empty()) {
    text += "  env refs:\n";
    for (const std::string& line : sortedMappingLines(plan.EnvRefs)) text += "    " + line + "\n";
  }
  if (!plan.FileRefs.empty()) {
    text += "  file refs:\n";
    for (const std::string& line : sortedMappingLines(plan.FileRefs)) text += "    " + line + "\n";
  }
  if (!plan.OutputPath.empty()) text += fmt::format("  output_path:     {}\n", plan.OutputPath);
  if (!plan.ChildCommand.empty()) {
    // The words are joined with single spaces for reading only; the JSON form keeps them as
    // separate list elements.
    text += fmt::format("  child_command:   {}\n", base::Join(plan.ChildCommand, " "));
  }
  return writeString(out, text);
}

base::Error writeExplainPayload(std::ostream& out, std::string_view format,
                                const explainPayload& plan) {
  // Only the comparison uses the trimmed, lower-cased copy, so " JSON " selects JSON. The error
  // below quotes the format as it was given.
  const std::string choice = base::ToLower(base::TrimSpace(format));
  if (choice.empty() || choice == "text") return writeExplainText(out, plan);
  if (choice == "json") return writeString(out, explainJSON(plan));
  return base::NewError("unknown --explain-format {} (want text or json)", base::Quote(format));
}

}  // namespace velk::app::cli
