/*
 * Reads a version text into three numbers and orders two such triples. Nothing is reported as an
 * error: whatever cannot be read counts as 0.
 */
#include "app/cli/version_parts.hpp"

#include <charconv>

#include "base/text.hpp"

namespace velk::app::cli {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "4-beta" loses its tail and reads as 4. Text between digits stays, so the end check fails and
// the part is 0, as it is for a number too large for `int`.
int readPart(std::string_view part) {
  while (!part.empty() && !isDigit(part.front())) part.remove_prefix(1);
  while (!part.empty() && !isDigit(part.back())) part.remove_suffix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return 0;
  return value;
}

}  // namespace

std::array<int, 3> parseVersionParts(std::string_view text) {
  std::string trimmed = base::TrimSpace(text);
  std::string_view rest = trimmed;
  if (!rest.empty() && rest.front() == 'v') rest.remove_prefix(1);
  std::array<int, 3> parts{0, 0, 0};
  std::vector<std::string> pieces = base::Split(rest, ".");
  for (size_t i = 0; i < 3 && i < pieces.size(); ++i) parts[i] = readPart(pieces[i]);
  return parts;
}

// The first differing part decides, as numbers: 1.10.0 against 1.9.5 compares 10 with 9 and gives
// 1.
int compareVersionParts(const std::array<int, 3>& a, const std::array<int, 3>& b) {
  for (size_t i = 0; i < 3; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace velk::app::cli
