// Shell-style display of a command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velk::app::cli {

// One display line of a command: each argument through `shellQuoteArg`, joined by blanks.
std::string shellJoinArgs(const std::vector<std::string>& args);
// '' for an empty argument; the argument itself when it holds only ASCII letters, digits and
// - . / : _; otherwise the argument in single quotes, each inner ' written as '"'"'.
std::string shellQuoteArg(std::string_view arg);

}  // namespace velk::app::cli
