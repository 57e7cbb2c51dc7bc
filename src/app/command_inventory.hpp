// The root command table: the one place that lists velk's commands.
//
// Every command is declared once, in one constant row (name, summary, group, whether the family
// answers its own help, the subcommands completion offers, hidden mark, handler). Dispatch, the
// root help, completion and typo hints all read the rows built from it. The rows are built once,
// on first use, and never changed afterwards; reading them from several threads is safe.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/cli/command_helpers.hpp"
#include "app/cli/starter.hpp"
#include "app/cli/subcommand_table.hpp"
#include "app/ui/invocation.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace velk::app {

// Runs one root command with its invocation (context, words after the command word, streams,
// daemon starter and environment).
using rootCommandHandler = ui::RootHandler;

struct rootCommandSpec {
  std::string name;                      // the command word, matched exactly
  std::string summary;                   // one line for the root help
  std::string group;                     // "daily" or "utility"
  std::vector<std::string> helpTopic;    // help topic words; empty when the family answers help
  std::vector<std::string> subcommands;  // offered by completion, sorted; not used for dispatch
  // Every subcommand as its family declares it, at every depth, in the family's order.
  std::vector<cli::subcommandWord> declaredSubcommands;
  bool hidden = false;  // left out of help, completion and typo hints
  rootCommandHandler handler = nullptr;
};

// The 39 rows in table order.
const std::vector<rootCommandSpec>& rootCommandInventory();
// The row whose name equals `word` with white space trimmed (exact, case-sensitive).
const rootCommandSpec* lookupRootCommand(std::string_view word);
// The rows of a group ("daily" or "utility"), in table order.
std::vector<rootCommandSpec> rootCommandsByGroup(std::string_view group);

// The subcommand words of a row: those completion offers, then those that only have a help
// topic of their own (such as "rekey" of vault), each once. Empty for a command without
// subcommands.
std::vector<std::string> subcommandWords(const rootCommandSpec& row);

// The help topic words for a row, or for one of its subcommands when it has a topic of its own:
// the row's help words, else its name when a topic of that name exists, else none (a hidden
// command without a topic).
std::vector<std::string> commandHelpTopic(const rootCommandSpec& row, std::string_view sub = {});

// A subcommand below a root command, with the subcommands below it in turn.
struct commandNode {
  std::string word;
  bool positional = true;  // takes positional words (names, paths, values) after its word
  std::vector<commandNode> children;
};

// The subcommands of a row at every depth: those its family declares (aliases and operator-only
// words included), each with whether it takes positional words, then the words that only have a
// help topic of their own, each once.
std::vector<commandNode> subcommandTree(const rootCommandSpec& row);

// The help that the words after a command word ask for, decided before any handler runs: the
// path of subcommand words that the first help word follows ("-h", "-help" or "--help" anywhere
// before "--"; "help" right after the command word, or anywhere after a subcommand that takes no
// positional words). None when the words ask for no help; the completion engine's words never
// do.
std::optional<std::vector<std::string>> requestedHelpPath(const rootCommandSpec& row,
                                                          const std::vector<std::string>& args);

// The help topic of a command path: the deepest of the row and its subcommands along `path`
// that has a topic of its own; none for a hidden command without a topic.
std::vector<std::string> commandPathHelpTopic(const rootCommandSpec& row,
                                              const std::vector<std::string>& path);

// The topic words that `velk help <words...>` names through the command table: the row and the
// subcommand path they spell, when every word is one (none otherwise).
std::optional<std::pair<const rootCommandSpec*, std::vector<std::string>>> commandPathOfWords(
    const std::vector<std::string>& words);

// For words users confuse with secret verbs or MCP tool names: an E_USER_INPUT `appError`
// with a hint naming the command they meant. Success for any other word.
base::Error commandConfusionRepair(std::string_view word);

// Edit distance over code points (insertions, deletions and substitutions cost 1).
int levenshtein(std::string_view a, std::string_view b);

}  // namespace velk::app
