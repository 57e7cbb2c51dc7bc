// Help: the root help and the help topics.
//
// `printHelpTopic` is the single printer: the root dispatcher, the command families and the
// generated docs all go through it. Stateless apart from the topic table, which is built once
// and only read afterwards.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/help_words.hpp"
#include "app/cli/usage_line.hpp"
#include "app/command_inventory.hpp"
#include "base/error.hpp"

namespace velk::app {

// Writes the root help (no topic words) or one topic. Unknown words fail with
// "unknown help topic %q" (with "; did you mean: %s?" when a topic is close).
base::Error printHelpTopic(std::ostream& out, const std::vector<std::string>& words);

// `velk help <words...>`: a topic of that name, else the topic that the same words followed by
// a help word print (`velk help daemon start` is `velk daemon start --help`: the deepest topic
// along the command path), else the printer's unknown-topic error. The command families print
// their help through it, so a subcommand without a topic of its own prints its family's.
base::Error printHelpWords(std::ostream& out, const std::vector<std::string>& words);

// The root help text.
std::string renderRootHelpText();
// Appends the heading and one line per row that is not hidden.
void writeRootHelpCommandSection(std::string& out, std::string_view heading,
                                 const std::vector<rootCommandSpec>& rows);

// The topic keys in their documented order, and the text of one key ("" when unknown). The
// texts live in assets/help and are compiled in.
const std::vector<std::string>& helpTopicKeys();
std::string helpTopicText(std::string_view key);

}  // namespace velk::app
