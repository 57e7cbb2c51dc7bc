// Writing to the command's streams with the outcome as an error value.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velk::app::cli {

// Writes `text` and flushes; a failed stream gives "write: short write".
base::Error writeString(std::ostream& out, std::string_view text);
// `writeString` of the text followed by a line feed.
base::Error writeLine(std::ostream& out, std::string_view text);
// Writes `text` without flushing; a failed stream gives "write: output stream failed".
base::Error writeOut(std::ostream& out, std::string_view text);
// The rows as columns two spaces apart (cells joined by tabs, aligned), through `writeOut`.
base::Error writeTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows);

}  // namespace velk::app::cli
