#include "redactor/choose.hpp"

#include <algorithm>
#include <map>
#include <numeric>

namespace velk::redactor::detail {

size_t shortestFormLen(std::string_view value) {
  // Every encoding takes at least one byte per byte it encodes; the shortest text encoded is
  // the value without its final line ends, which has forms of its own.
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  return value.size();
}

ReplacementOrder replacementOrder(const std::vector<Secret>& items, size_t longestText) {
  ReplacementOrder order;
  for (const Secret& it : items) {
    if (IsManaged(it) && shortestFormLen(it.Value) <= longestText) order.items.push_back(&it);
  }
  std::stable_sort(order.items.begin(), order.items.end(),
                   [](const Secret* a, const Secret* b) { return a->Value.size() > b->Value.size(); });
  order.forms.reserve(order.items.size());
  for (const Secret* it : order.items) {
    order.forms.push_back(redactionForms(it->Value));
    order.total += order.forms.back().size();
  }
  return order;
}

void chooseOccurrences(const std::vector<Occurrence>& occ, std::vector<char>& taken) {
  taken.assign(occ.size(), 0);
  std::vector<size_t> order(occ.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const Occurrence &x = occ[a], &y = occ[b];
    // At one start the shorter first: the text as a terminal draws it and as a reader sees it
    // may both hold an occurrence there, ending at different bytes.
    if (x.form != y.form) return x.form < y.form;
    return x.start != y.start ? x.start < y.start : x.end < y.end;
  });
  std::map<size_t, size_t> spans;  // start -> end of the taken occurrences
  for (size_t k : order) {
    const Occurrence& o = occ[k];
    auto next = spans.lower_bound(o.start);
    if (next != spans.end() && next->first < o.end) continue;
    if (next != spans.begin() && std::prev(next)->second > o.start) continue;
    spans.emplace_hint(next, o.start, o.end);
    taken[k] = 1;
  }
}

}  // namespace velk::redactor::detail
