// The one-line usage text of a command, built from its flag set, for commands that report
// misuse that way.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/flags.hpp"

namespace velk::app::cli {

// One option of a usage line: its name and its placeholder ("" for a switch).
struct flagSpec {
  std::string name;
  std::string argLabel;
};
// "<value>" for an option that takes a value; "" for a boolean switch or no option.
std::string usageArgLabel(const base::Flag* flag);
// "usage: velk <command>" followed by " [--name <value>]" / " [--name]" for every option of the
// set, sorted by name; just the command for no set or an empty one.
std::string buildUsageLine(std::string_view command, const base::FlagSet* flags);
// For a command that takes no positional words: after its flags were parsed, any word left over
// is refused with the command's usage line (a user-input error); none left is success.
base::Error refuseStrayWords(std::string_view command, const base::FlagSet& flags);

}  // namespace velk::app::cli
