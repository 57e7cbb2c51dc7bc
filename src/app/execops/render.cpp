/*
 * Prints two result screens: the one shown after an env file was written, and the one of a
 * repository check. Each is built piece by piece through the shared cli helpers, and the first
 * write that fails ends the screen and returns its error, so a broken stream can leave it partly
 * printed. The check's screen starts with a one-line verdict chosen from the matches, the warning
 * and the coverage, continues with a details table, and adds further sections only for findings
 * that are present.
 */
#include "app/execops/render.hpp"

#include <fmt/format.h>

#include "app/cli/output.hpp"
#include "app/cli/render_parts.hpp"
#include "app/cli/stream_write.hpp"
#include "base/text.hpp"

namespace velk::app::execops {
namespace {

// The lead mark, its colour and the lead text of the repository check.
struct repoScanLead {
  std::string_view mark;
  // ANSI colour parameters for the mark: 1;31 is bold red, 1;32 bold green, 1;33 bold yellow.
  std::string_view code;
  std::string text;
};

// The first case that fits wins: matches, then a warning, then incomplete coverage, then nothing
// detected. Skipped, Issues and Deleted are not consulted here, so coverage counts against the
// verdict only through Complete.
repoScanLead leadOfRepoScan(bool override, std::string_view warning, const repoScanView& scan) {
  if (!scan.Matches.empty()) {
    long long n = static_cast<long long>(scan.Matches.size());
    std::string text = fmt::format("Detected {} managed {} in repository content.", n,
                                   cli::cliPlural(n, "value", "values"));
    // With gaps in coverage the count is only a lower bound, and the text has to say so.
    if (!scan.Complete) text += " Scan coverage is incomplete.";
    // An override changes the mark and its colour but not the text: two matches are still reported
    // as two, under [override] instead of [blocked].
    if (override) return {"[override]", "1;33", std::move(text)};
    return {"[blocked]", "1;31", std::move(text)};
  }
  // No matches together with a warning means that nothing was compared, so this text must not
  // claim that no managed values were detected.
  if (!warning.empty()) {
    std::string text = "Repository content was inspected, but managed-value matching was skipped.";
    if (scan.Complete) return {"[ok]", "1;32", std::move(text)};
    return {"[warn]", "1;33", std::move(text)};
  }
  if (!scan.Complete) {
    return {"[warn]", "1;33",
            "Scan incomplete; no managed values detected in the content that was read."};
  }
  return {"[ok]", "1;32", "No managed values were detected in scanned repository content."};
}

}  // namespace

// --- brokered execution ------------------------------------------------------------------------

base::Error renderWriteEnvResult(std::ostream& out, std::string_view outputPath, long long entries,
                                 std::string_view warning) {
  // The heading and sentence come first; if they cannot be written, the details are not attempted.
  if (auto err = cli::cliWriteStage(out, "Env file written",
                               fmt::format("Wrote {} {} to the env file.", entries,
                                           cli::cliPlural(entries, "entry", "entries")))) {
    return err;
  }
  return cli::cliWriteKeyValues(out, "Details",
                                {{"Output path", cli::cliDisplayPath(out, outputPath)},
                                 {"Entries", std::to_string(entries)},
                                 {"Warning", std::string(warning)}});
}

base::Error renderRepoScanView(std::ostream& out, std::string_view projectRoot, bool override,
                               std::string_view warning, const repoScanView& scan) {
  // The verdict is worked out before anything is printed, from the same override and warning that
  // the details table repeats below.
  repoScanLead lead = leadOfRepoScan(override, warning, scan);
  if (auto err = cli::writeLine(out, cli::setupStageHeader(out, "Repo check"))) return err;
  if (auto err = cli::writeLine(out, cli::cliLead(out, lead.code, lead.mark, lead.mark, lead.text))) {
    return err;
  }
  if (auto err = cli::emptyLine(out)) return err;
  const repoScanView::StatsView& s = scan.Stats;
  // Times are in milliseconds and rounded to one decimal, so 12.34 prints as 12.3; the parts in
  // brackets need not add up exactly to the printed total. Sources read as scanned out of
  // enumerated, such as 8/10.
  if (auto err = cli::cliWriteKeyValues(
          out, "Details",
          {{"Project root", cli::cliDisplayPath(out, projectRoot)},
           {"Scan mode", scan.Walker},
           {"Configuration items",
            fmt::format("{} excluded by explicit classification", s.ConfigurationItems)},
           {"Scanned",
            fmt::format("{}/{} sources, {} bytes; {} items, {} patterns", s.SourcesScanned,
                        s.SourcesEnumerated, s.BytesScanned, s.Items, s.Patterns)},
           {"Scan time",
            fmt::format("{:.1f} ms (enumerate {:.1f}, compile {:.1f}, read {:.1f}, match {:.1f})",
                        s.TotalMS, s.EnumerationMS, s.CompileMS, s.ReadMS, s.MatchMS)},
           {"Command time", fmt::format("{:.1f} ms; vault {:.1f} ms", s.CommandMS, s.VaultMS)},
           {"Complete", cli::setupYesNo(scan.Complete)},
           {"Override", cli::setupYesNo(override)},
           {"Warning", std::string(warning)}})) {
    return err;
  }
  if (!scan.Matches.empty()) {
    if (auto err = cli::cliSection(out, "Matches")) return err;
    // One bullet for each match, giving the path and the item's name; the view has no field for
    // the matched value, so none can be printed.
    for (const repoScanView::MatchView& m : scan.Matches) {
      if (auto err = cli::bulletLine(out, cli::cliDisplayPath(out, m.Path),
                                     {cli::bracketedIfSet(out, m.ItemName)})) {
        return err;
      }
    }
  }
  // Skipped sources and issues share one section, which appears when either list has an entry. A
  // skipped source shows its size, an issue its detail.
  if (!scan.Skipped.empty() || !scan.Issues.empty()) {
    if (auto err = cli::cliSection(out, "Coverage gaps")) return err;
    for (const repoScanView::SkippedView& k : scan.Skipped) {
      if (auto err = cli::writeString(
              out, fmt::format("  {}: {} ({} bytes)\n", cli::cliDisplayPath(out, k.Path), k.Reason,
                               k.Size))) {
        return err;
      }
    }
    for (const repoScanView::IssueView& i : scan.Issues) {
      if (auto err =
              cli::writeString(out, fmt::format("  {}: {} ({})\n", cli::cliDisplayPath(out, i.Path),
                                                i.Reason, i.Detail))) {
        return err;
      }
    }
  }
  // Paths listed here have no influence on the verdict at the top.
  if (!scan.Deleted.empty()) {
    if (auto err = cli::cliSection(out, "Deleted from working tree")) return err;
    for (const std::string& path : scan.Deleted) {
      if (auto err = cli::writeLine(out, "  " + cli::cliDisplayPath(out, path))) return err;
    }
  }
  return {};
}

}  // namespace velk::app::execops
