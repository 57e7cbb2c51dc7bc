/*
 * Turns words that users mistake for velk commands into a user-input error whose hint names the
 * right command, by an exact search of a fixed table; a word outside the table gives success.
 */
#include <array>

#include "app/cli/errors.hpp"
#include "app/command_inventory.hpp"
#include "base/quote.hpp"

namespace velk::app {

base::Error commandConfusionRepair(std::string_view word) {
  struct Row {
    std::string_view word;
    std::string_view command;
  };
  static constexpr std::array<Row, 11> table = {{
      {"get", "velk help secret show"},
      {"read", "velk help secret show"},
      {"show", "velk help secret show"},
      {"retrieve", "velk help secret show"},
      {"list", "velk secret list"},
      {"targets", "velk project targets"},
      {"velk_run", "velk help run"},
      {"velk_list", "velk project status"},
      {"velk_check", "velk check-repo"},
      {"velk_inject", "velk help inject"},
      {"velk_targets", "velk project targets"},
  }};
  for (const Row& row : table) {
    // The comparison is exact, so "Get" or "get " matches no row.
    if (row.word != word) continue;
    std::string hint = "use `" + std::string(row.command) + "`";
    // "velk_run" gives the hint "use `velk help run`; names beginning with velk_ are MCP tools",
    // while "get" gives only the first half.
    if (word.size() > 4 && word.substr(0, 5) == "velk_") {
      hint += "; names beginning with velk_ are MCP tools";
    }
    return cli::withHint(cli::newAppError(cli::E_USER_INPUT, "unknown command " + base::Quote(word)),
                    std::move(hint));
  }
  return {};
}

}  // namespace velk::app
