#include <algorithm>

#include "app/command_inventory.hpp"
#include "base/text.hpp"

namespace velk::app {
namespace {

std::u32string runes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    out.push_back(r.rune);
    s.remove_prefix(r.size);
  }
  return out;
}

}  // namespace

int levenshtein(std::string_view a, std::string_view b) {
  std::u32string ra = runes(a);
  std::u32string rb = runes(b);
  if (ra.empty()) return static_cast<int>(rb.size());
  if (rb.empty()) return static_cast<int>(ra.size());
  std::vector<int> prev(rb.size() + 1);
  std::vector<int> cur(rb.size() + 1);
  for (size_t j = 0; j <= rb.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= ra.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= rb.size(); ++j) {
      int cost = ra[i - 1] == rb[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[rb.size()];
}

std::optional<std::string> closestMatch(std::string_view word,
                                        const std::vector<std::string>& candidates) {
  std::string lower = base::ToLower(word);
  int limit = base::RuneCount(lower) <= 3 ? 1 : 2;
  int best = limit + 1;
  std::optional<std::string> match;
  for (const std::string& candidate : candidates) {
    int d = levenshtein(lower, base::ToLower(candidate));
    if (d < best) {
      best = d;
      match = candidate;
    }
  }
  return match;
}

}  // namespace velk::app
