// The shape of a command family's subcommand table: each subcommand is declared once, as a row
// with its word, its handler and whether it takes positional words, and the family's dispatch,
// help line, completion list and the root dispatcher's help detection all read the same rows.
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
  // Takes positional words (names, paths, values) after its word. One that takes none reads a
  // bare "help" after its word as a request for its help and refuses any other word.
  bool positional = false;
};

// What the rest of the command line knows of a subcommand: its word, whether completion offers
// it, whether it takes positional words, and the subcommands below it.
struct subcommandWord {
  std::string name;
  bool offered = true;
  bool positional = false;
  std::vector<subcommandWord> children;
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

// Every row as a `subcommandWord` without children, in table order.
template <class Handler, std::size_t N>
std::vector<subcommandWord> subcommandDeclarations(const subcommandRow<Handler> (&rows)[N]) {
  std::vector<subcommandWord> words;
  for (const subcommandRow<Handler>& row : rows) {
    words.push_back(subcommandWord{std::string(row.name), row.offered, row.positional, {}});
  }
  return words;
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
