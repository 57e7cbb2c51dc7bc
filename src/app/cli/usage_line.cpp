/*
 * Builds a command's one-line usage text from its flag set and uses that same line as the error
 * for leftover words. Null flags, or flags without a value object, are tolerated.
 */
#include "app/cli/usage_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace velk::app::cli {

std::string usageArgLabel(const base::Flag* flag) {
  if (flag == nullptr || flag->Value == nullptr || flag->Value->IsBoolFlag()) return "";
  return "<value>";
}

std::string buildUsageLine(std::string_view command, const base::FlagSet* flags) {
  std::string line = fmt::format("usage: velk {}", command);
  if (flags == nullptr) return line;
  std::vector<flagSpec> specs;
  flags->VisitAll([&](const base::Flag& flag) {
    specs.push_back(flagSpec{flag.Name, usageArgLabel(&flag)});
  });
  // Sorting here makes the line independent of the order `VisitAll` uses.
  std::sort(specs.begin(), specs.end(),
            [](const flagSpec& a, const flagSpec& b) { return a.name < b.name; });
  for (const flagSpec& spec : specs) {
    // A switch "json" adds " [--json]", a value option "repo" adds " [--repo <value>]".
    line += " [--" + spec.name;
    if (!spec.argLabel.empty()) line += " " + spec.argLabel;
    line += "]";
  }
  return line;
}

base::Error refuseStrayWords(std::string_view command, const base::FlagSet& flags) {
  if (flags.Args().empty()) return {};
  return base::Error::New(buildUsageLine(command, &flags));
}

}  // namespace velk::app::cli
