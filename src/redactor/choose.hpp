// Internal to the redactor: which occurrences one-shot replacement keeps.
//
// Forms are replaced in priority order (the longest value first, each value's forms in table
// order); each form replaces its occurrences in the original text left to right, skipping one
// that overlaps text an earlier replacement took (by a form before it or by itself). Both
// one-shot redaction and the streaming writer choose by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "redactor/redactor.hpp"

namespace velk::redactor::detail {

// The managed items, longest value first (ties keep their order), with each one's forms in table
// order: the order of replacement. Built whole, so callers can size their needle lists once.
// With `longestText`, an item none of whose forms is that short is left out without building
// its forms: it cannot occur in a text of that length.
struct ReplacementOrder {
  std::vector<const Secret*> items;
  std::vector<std::vector<formDef>> forms;  // forms[i] are those of items[i]
  size_t total = 0;                         // forms over all items
};
ReplacementOrder replacementOrder(const std::vector<Secret>& items,
                                  size_t longestText = SIZE_MAX);

// A length that no form of `value` is shorter than.
size_t shortestFormLen(std::string_view value);

struct Occurrence {
  size_t start, end;
  uint32_t form;  // priority: lower is replaced first
};

// Marks `taken[k]` for every occurrence `occ[k]` that the replacement keeps. Taken occurrences
// never overlap; of two occurrences of one form at one start the shorter is tried first. `occ`
// may hold repeats and be in any order.
void chooseOccurrences(const std::vector<Occurrence>& occ, std::vector<char>& taken);

}  // namespace velk::redactor::detail
