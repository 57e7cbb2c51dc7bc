/*
 * Holds the small helpers the secret commands share for parsing flags, writing `@name` references
 * and starting audit records. Commands make a flag set, define their flags on it and only then
 * reorder the words, because the reordering looks up each definition to learn whether a flag takes
 * a value.
 */
#include "app/secretops/secretops.hpp"
#include "base/text.hpp"

namespace velk::app::secretops {

base::FlagSet newFlagSet(std::string_view name) {
  return base::FlagSet(std::string(name), base::ErrorHandling::continueOnError);
}

flagToken flagTokenName(std::string_view token) {
  size_t start = token.find_first_not_of('-');
  std::string_view rest =
      start == std::string_view::npos ? std::string_view() : token.substr(start);
  size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return {std::string(rest), false};
  // The cut is at the first `=`, so `--root=a=b` gives the name `root` with a joined value.
  return {std::string(rest.substr(0, eq)), true};
}

std::vector<std::string> reorderFlagsBeforePositionals(const base::FlagSet& flags,
                                                       const std::vector<std::string>& args) {
  std::vector<std::string> flagWords;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& token = args[i];
    // From here on no word is read as a flag, and the marker itself is kept for the parser.
    if (token == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i),
                        args.end());
      break;
    }
    if (token.empty() || token == "-" || token.front() != '-') {
      positional.push_back(token);
      continue;
    }
    flagWords.push_back(token);
    flagToken name = flagTokenName(token);
    const base::Flag* defined = flags.Lookup(name.name);
    bool takesNext = defined != nullptr && !name.joinedValue &&
                     !(defined->Value != nullptr && defined->Value->IsBoolFlag());
    // `KEY --project-root /p --json` becomes `--project-root /p --json KEY`. A flag at the end
    // without its value is passed on as it is, for the parser to judge.
    if (takesNext && i + 1 < args.size()) flagWords.push_back(args[++i]);
  }
  flagWords.insert(flagWords.end(), positional.begin(), positional.end());
  return flagWords;
}

std::string namedReference(std::string_view name) {
  std::string trimmed = base::TrimSpace(name);
  // " api " gives "@api"; a blank name gives an empty string, which the JSON views leave out.
  if (trimmed.empty()) return {};
  return "@" + trimmed;
}

base::Json auditDetails(const Deps& deps, std::string_view action, std::string_view itemName) {
  return base::Json{{"action", action},
                    {"surface", "cli"},
                    {"actor_label", deps.ActorLabel ? deps.ActorLabel() : std::string()},
                    {"item_name", itemName}};
}

}  // namespace velk::app::secretops
