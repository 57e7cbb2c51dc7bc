// The help words of the command line: how a word asks for help.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velk::app::cli {

// "-h", "help" or "--help" after trimming and lower-casing ("-help" is not a help word).
bool isHelpArg(std::string_view word);
// "-h", "help", "-help" or "--help" after trimming and lower-casing: what a command family takes
// as a help word when the command line gave it no test of its own.
bool isHelpArgFallback(std::string_view word);
// The words without help words, each lower-cased and trimmed, empty ones dropped.
std::vector<std::string> normalizeHelpArgs(const std::vector<std::string>& words);

}  // namespace velk::app::cli
