// Writing to the command's streams with the outcome as an error value.
#pragma once

#include <ostream>
#include <string_view>

#include "base/error.hpp"

namespace velk::app {

// Writes `text` and flushes; a failed stream gives "write: short write".
base::Error writeString(std::ostream& out, std::string_view text);
// `writeString` of the text followed by a line feed.
base::Error writeLine(std::ostream& out, std::string_view text);

}  // namespace velk::app
