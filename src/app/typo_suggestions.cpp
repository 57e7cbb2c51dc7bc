#include "app/command_inventory.hpp"
#include "base/text.hpp"

namespace velk::app {

int levenshtein(std::string_view a, std::string_view b) { return base::Levenshtein(a, b); }

std::optional<std::string> closestMatch(std::string_view word,
                                        const std::vector<std::string>& candidates) {
  return base::ClosestMatch(word, candidates);
}

}  // namespace velk::app
