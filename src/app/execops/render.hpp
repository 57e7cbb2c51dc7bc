// The result screens of brokered execution: write-env and the repository check.
//
// See app/cli/render_parts.hpp for what every renderer promises.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velk::app::execops {

// --- brokered execution ------------------------------------------------------------------------

base::Error renderWriteEnvResult(std::ostream& out, std::string_view outputPath, long long entries,
                                 std::string_view warning);

// What the repository check shows of a leak scan.
struct repoScanView {
  // Counts and timings in the order the template below fills them by position.
  struct StatsView {
    long long SourcesEnumerated = 0;
    long long SourcesScanned = 0;
    std::int64_t BytesScanned = 0;
    long long Items = 0;
    long long ConfigurationItems = 0;
    long long Patterns = 0;
    // Milliseconds, kept as fractions because the screen prints one decimal.
    double EnumerationMS = 0, CompileMS = 0, ReadMS = 0, MatchMS = 0, TotalMS = 0;
    double VaultMS = 0, CommandMS = 0;
  };
  struct MatchView {
    std::string Path;
    // The name of the managed item that matched, not its value.
    std::string ItemName;
  };
  struct IssueView {
    std::string Path;
    std::string Reason;
    std::string Detail;
  };
  struct SkippedView {
    std::string Path;
    std::int64_t Size = 0;
    std::string Reason;
  };
  StatsView Stats;
  // False until a scan reports full coverage, so a view left unfilled never reads as a complete
  // scan.
  bool Complete = false;
  std::vector<std::string> Deleted;
  std::vector<IssueView> Issues;
  std::vector<MatchView> Matches;
  std::vector<SkippedView> Skipped;
  std::string Walker;
};
// Takes the plain view, so the rendering is compiled once and needs no scanner header; the
// template below converts into it.
base::Error renderRepoScanView(std::ostream& out, std::string_view projectRoot, bool override,
                               std::string_view warning, const repoScanView& scan);

// The repository check of any scan result record with the leak scanner's field names.
template <class ScanResult>
base::Error renderRepoScanResult(std::ostream& out, std::string_view projectRoot, bool override,
                                 std::string_view warning, const ScanResult& scan) {
  // The view owns copies of everything it shows, so nothing in it refers back into the scan
  // record.
  repoScanView view;
  const auto& s = scan.Stats;
  // Filled by position, so this order must follow the fields of StatsView exactly. Two neighbours
  // of the same type, such as SourcesEnumerated and SourcesScanned, could be swapped without a
  // compile error, and 8/10 would print as 10/8.
  view.Stats = {
      s.SourcesEnumerated, s.SourcesScanned, s.BytesScanned, s.Items,  s.ConfigurationItems,
      s.Patterns,          s.EnumerationMS,  s.CompileMS,    s.ReadMS, s.MatchMS,
      s.TotalMS,           s.VaultMS,        s.CommandMS};
  view.Complete = scan.Complete;
  // Copied by iterators, so the scanner may use another container as long as its elements convert
  // to strings.
  view.Deleted.assign(scan.Deleted.begin(), scan.Deleted.end());
  for (const auto& i : scan.Issues) view.Issues.push_back({i.Path, i.Reason, i.Detail});
  for (const auto& m : scan.Matches) view.Matches.push_back({m.Path, m.ItemName});
  for (const auto& k : scan.Skipped) view.Skipped.push_back({k.Path, k.Size, k.Reason});
  view.Walker = scan.Walker;
  return renderRepoScanView(out, projectRoot, override, warning, view);
}

}  // namespace velk::app::execops
