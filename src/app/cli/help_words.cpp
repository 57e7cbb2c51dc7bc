/*
 * Tells whether a word asks for help and strips such words from a list, comparing trimmed,
 * lower-cased copies so that " HELP " counts too.
 */
#include "app/cli/help_words.hpp"

#include "base/text.hpp"

namespace velk::app::cli {

bool isHelpArg(std::string_view word) {
  std::string w = base::ToLower(base::TrimSpace(word));
  return w == "-h" || w == "help" || w == "--help";
}

bool isHelpArgFallback(std::string_view word) {
  std::string w = base::ToLower(base::TrimSpace(word));
  return w == "-h" || w == "help" || w == "-help" || w == "--help";
}

std::vector<std::string> normalizeHelpArgs(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const std::string& word : words) {
    // This is the narrower test, so "-help" stays in the result as an ordinary word.
    if (isHelpArg(word)) continue;
    std::string w = base::ToLower(base::TrimSpace(word));
    if (!w.empty()) out.push_back(std::move(w));
  }
  return out;
}

}  // namespace velk::app::cli
