/*
 * Writes the human layout of the project commands' results to a stream, working only from finished
 * views and keeping no state between calls. The renderers share one pattern: a heading, one or
 * more key and value blocks, then a list or closing lines. Each write is checked, and the first
 * error is returned at once, so output already written stays and the rest is skipped. Names and
 * references that come from the repository's manifest pass through cli::displayText before they
 * are printed. Deciding what the results are is left to the callers; a renderer only chooses
 * wording and which parts to show.
 */
#include "app/projectops/render.hpp"

#include <fmt/format.h>

#include "app/cli/output.hpp"
#include "app/cli/render_parts.hpp"
#include "app/cli/stream_write.hpp"
#include "base/text.hpp"

namespace velk::app::projectops {
namespace {

// An unset flag gives an empty string, not a missing element, so renderProjectDoctor can append
// its four flags without a branch for each.
std::string dimIf(const std::ostream& out, bool set, std::string_view text) {
  return set ? cli::cliMuted(out, text) : std::string();
}

// Names, references and the like taken from the repository's manifest, each as the terminal may
// show it (`cli::displayText`): the manifest is a file the repository carries.
std::vector<std::string> displayTexts(const std::vector<std::string>& texts) {
  std::vector<std::string> shown;
  shown.reserve(texts.size());
  for (const std::string& t : texts) shown.push_back(cli::displayText(t));
  return shown;
}

}  // namespace

// Serves init, target add and target review with one layout. Whether the view names a target
// decides both if the target block appears and which next steps are suggested.
base::Error renderProjectManifestWriteResult(std::ostream& out,
                                             const projectManifestWriteView& view) {
  if (auto err = cli::cliWriteStage(out, view.Title, view.Lead)) return err;
  if (auto err =
          cli::cliWriteKeyValues(out, "Manifest",
                                 {{"Project root", cli::cliDisplayPath(out, view.ProjectRoot)},
                                  {"Manifest", cli::cliDisplayPath(out, view.ManifestPath)},
                                  {"Created", cli::setupYesNo(view.Created)},
                                  {"Updated", cli::setupYesNo(view.Updated)}})) {
    return err;
  }
  const bool withTarget = !base::TrimSpace(view.Target).empty();
  if (withTarget) {
    // Each reference is made displayable by itself and joined afterwards, so the ", " separators
    // are the renderer's own.
    if (auto err = cli::cliWriteKeyValues(out, "Target",
                                          {{"Name", cli::displayText(view.Target)},
                                           {"Refs", base::Join(displayTexts(view.Refs), ", ")},
                                           {"Command", cli::setupYesNo(view.Command)}})) {
      return err;
    }
  }
  if (auto err = cli::writeLine(out, "Next steps")) return err;
  // Without a target there is nothing yet to diagnose or run, so the only suggestion is to add one
  // and the output ends here.
  if (!withTarget) {
    return cli::writeLine(out, "  velk project target add <name> --env NAME=@REF -- <command>");
  }
  // Quoted for the shell so that the suggested commands can be pasted as they are: a root such as
  // /work/my app stays one argument.
  const std::string root = hooks::shellSingleQuote(view.ProjectRoot);
  if (auto err = cli::writeLine(out, "  velk project doctor --project-root " + root)) return err;
  // The order matters: root and target name are quoted in their raw form first, and displayText is
  // then applied to the finished command.
  return cli::writeLine(
      out, "  " + cli::displayText(
                      fmt::format("velk run --project-root {} --target {} --explain --dry-run",
                                  root, hooks::shellSingleQuote(view.Target))));
}

base::Error renderProjectHooks(std::ostream& out, const hooks::Diagnostics& diag) {
  if (auto err = cli::cliWriteKeyValues(out, "Git hooks",
                                        {{"Directory", cli::cliDisplayPath(out, diag.HooksDir)},
                                         {"Pre-commit", diag.PreCommit.State},
                                         {"Pre-push", diag.PrePush.State},
                                         {"Repo scan", diag.ScanState}})) {
    return err;
  }
  // The repair text is present only when there is something to suggest; otherwise the block above
  // is the whole output.
  if (diag.Repair.empty()) return {};
  return cli::writeLine(out, diag.Repair);
}

base::Error renderProjectRequirements(std::ostream& out, std::string_view root,
                                      std::string_view target,
                                      const std::vector<projectRequirementView>& views) {
  // The count is made signed once and used for both the number and the choice of word, giving "1
  // requirement" but "3 requirements".
  const auto n = static_cast<long long>(views.size());
  if (auto err = cli::cliWriteStage(out, "Project requirements",
                               fmt::format("Loaded {} {} from the repo manifest.", n,
                                           cli::cliPlural(n, "requirement", "requirements")))) {
    return err;
  }
  if (auto err = cli::cliWriteKeyValues(out, "Project",
                                        {{"Project root", cli::cliDisplayPath(out, root)},
                                         {"Target", cli::displayText(target)}})) {
    return err;
  }
  if (auto err = cli::cliSection(out, "Requirements")) return err;
  // Checked after the section heading is written, so an empty list still shows its heading
  // followed by the line for none.
  if (views.empty()) return cli::noneLine(out);
  for (const projectRequirementView& v : views) {
    // Kind, classification and the required mark are shown for every requirement. The targets
    // follow only when some are named, and the vault's answer comes last.
    std::vector<std::string> extras = {
        cli::setupSummaryValue(out, cli::displayText(v.Kind)),
        cli::setupSummaryValue(out, cli::displayText(v.Classification)),
        cli::cliMuted(out, "(required " + cli::setupYesNo(v.Required) + ")")};
    if (!v.Targets.empty())
      extras.push_back(cli::cliMuted(out, "(" + base::Join(displayTexts(v.Targets), ", ") + ")"));
    // Presence and exposure can be stated only when the vault could be consulted. Without it the
    // line says so, because printing a negative answer for both would look like a finding about
    // the item.
    if (v.VaultAvailable) {
      extras.push_back(cli::cliMuted(out, "(present " + cli::setupYesNo(v.Present) + ")"));
      extras.push_back(cli::cliMuted(out, "(exposed " + cli::setupYesNo(v.Exposed) + ")"));
    } else {
      extras.push_back(cli::cliMuted(out, "(vault unavailable)"));
    }
    if (auto err = cli::bulletLine(out, cli::displayText(v.Ref), extras)) return err;
    // Indented by four spaces on its own line, so the command reads as belonging to the bullet
    // above it.
    if (!v.SuggestedCommand.empty()) {
      if (auto err = cli::writeLine(out, "    " + cli::displayText(v.SuggestedCommand))) return err;
    }
  }
  return {};
}

// Lists targets in the order given and shows only a summary of each: the number of references,
// such as "(refs 2)", and whether a command and examples exist. The references themselves are not
// printed here.
base::Error renderProjectTargets(std::ostream& out, std::string_view root,
                                 const std::vector<projectTargetView>& views) {
  const auto n = static_cast<long long>(views.size());
  if (auto err = cli::cliWriteStage(out, "Project targets",
                               fmt::format("Loaded {} {} from the repo manifest.", n,
                                           cli::cliPlural(n, "target", "targets")))) {
    return err;
  }
  if (auto err = cli::cliWriteKeyValues(out, "Project",
                                        {{"Project root", cli::cliDisplayPath(out, root)}})) {
    return err;
  }
  if (auto err = cli::cliSection(out, "Targets")) return err;
  if (views.empty()) return cli::noneLine(out);
  for (const projectTargetView& v : views) {
    if (auto err = cli::bulletLine(
            out, cli::displayText(v.Name),
            {cli::cliMuted(out, fmt::format("(refs {})", v.Refs.size())),
             cli::cliMuted(out, "(command " + cli::setupYesNo(v.HasCommand) + ")"),
             cli::cliMuted(out, "(examples " + cli::setupYesNo(v.HasExamples) + ")")})) {
      return err;
    }
  }
  return {};
}

// `write` changes only the wording and the mode line. The example files have been handled before
// this call, and `results` says what happened to each.
base::Error renderProjectExamples(std::ostream& out, std::string_view root,
                                  const std::vector<projectExampleResult>& results, bool write) {
  if (auto err = cli::cliWriteStage(out, "Project examples",
                               write ? "Wrote repo-managed example files."
                                     : "Checked repo-managed example files without writing.")) {
    return err;
  }
  if (auto err = cli::cliWriteKeyValues(out, "Project",
                                        {{"Project root", cli::cliDisplayPath(out, root)},
                                         {"Write mode", cli::setupYesNo(write)}})) {
    return err;
  }
  if (auto err = cli::cliSection(out, "Targets")) return err;
  if (results.empty()) return cli::noneLine(out);
  for (const projectExampleResult& r : results) {
    // The first matching state wins. A file that was missing and has just been written is shown as
    // "written", and "stale" appears only for a file that is neither written nor missing.
    std::string_view word = r.Written   ? "written"
                            : r.Missing ? "missing"
                            : r.Stale   ? "stale"
                                        : "ok";
    if (auto err = cli::bulletLine(out, cli::displayText(r.Target), {cli::cliOutcome(out, word)})) {
      return err;
    }
  }
  return {};
}

// Prints one bullet per diagnostic, in the order received, with the most specific subject as its
// head and the remaining facts beside it.
base::Error renderProjectDoctor(std::ostream& out, std::string_view root,
                                const std::vector<projectDoctorDiagnostic>& diagnostics) {
  if (auto err = cli::cliWriteStage(
          out, "Project doctor",
          fmt::format("Collected {} safe project-target diagnostics.", diagnostics.size()))) {
    return err;
  }
  if (auto err = cli::cliWriteKeyValues(out, "Project",
                                        {{"Project root", cli::cliDisplayPath(out, root)}})) {
    return err;
  }
  if (auto err = cli::cliSection(out, "Diagnostics")) return err;
  if (diagnostics.empty()) return cli::noneLine(out);
  for (const projectDoctorDiagnostic& d : diagnostics) {
    // The head falls back from reference to target to code: a diagnostic with no reference and the
    // target "web" is headed "web", and one about neither is headed by its code. The code is also
    // among the extras, so it stays visible when another head is chosen.
    const std::string& head = !d.Ref.empty() ? d.Ref : !d.Target.empty() ? d.Target : d.Code;
    std::vector<std::string> extras = {cli::setupSummaryValue(out, d.Code),
                                       cli::setupSummaryValue(out, d.Severity)};
    // Kind and classification are left out when empty, since a diagnostic need not concern a
    // single requirement.
    if (!d.Kind.empty()) extras.push_back(cli::setupSummaryValue(out, cli::displayText(d.Kind)));
    if (!d.Classification.empty()) {
      extras.push_back(cli::setupSummaryValue(out, cli::displayText(d.Classification)));
    }
    // These four are mentioned only when true, unlike the requirement list, which spells out both
    // answers. Silence about a flag therefore means false.
    extras.push_back(dimIf(out, d.Present, "(present true)"));
    extras.push_back(dimIf(out, d.Exposed, "(exposed true)"));
    extras.push_back(dimIf(out, d.Stale, "(stale true)"));
    extras.push_back(dimIf(out, d.Ignored, "(ignored true)"));
    if (auto err = cli::bulletLine(out, cli::displayText(head), extras)) return err;
  }
  return {};
}

}  // namespace velk::app::projectops
