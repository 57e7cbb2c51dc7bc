// The shape of a command family's subcommand table: each subcommand is declared once, as a row
// with its word and its handler, and the family's dispatch, help line and completion list all
// read the same rows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velk::app::cli {

template <class Handler>
struct subcommandRow {
  std::string_view name;  // the subcommand word, matched exactly (case-sensitive)
  Handler handler;
  bool offered = true;  // offered by completion; false for aliases and operator-only words
};

// The row named exactly `word`, or null.
template <class Handler, std::size_t N>
const subcommandRow<Handler>* findSubcommand(const subcommandRow<Handler> (&rows)[N],
                                             std::string_view word) {
  for (const subcommandRow<Handler>& row : rows) {
    if (row.name == word) return &row;
  }
  return nullptr;
}

// The subcommand words in table order: every row's, or only the offered ones'.
template <class Handler, std::size_t N>
std::vector<std::string> subcommandNames(const subcommandRow<Handler> (&rows)[N],
                                         bool offeredOnly) {
  std::vector<std::string> names;
  for (const subcommandRow<Handler>& row : rows) {
    if (row.offered || !offeredOnly) names.emplace_back(row.name);
  }
  return names;
}

}  // namespace velk::app::cli
