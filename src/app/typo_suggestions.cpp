/*
 * Hands the edit distance of two words to the shared text helper.
 */
#include "app/command_inventory.hpp"
#include "base/text.hpp"

namespace velk::app {

int levenshtein(std::string_view a, std::string_view b) { return base::Levenshtein(a, b); }

}  // namespace velk::app
