// The first JSON value of a text, read as a stream decoder reads it: the value is parsed as
// `Parse` (json.hpp) parses a whole text, and what follows it is left unread. Request bodies
// whose first value alone counts are read this way.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace velk::base {

// The first value of `text` (white space before it skipped); `rest`, when given, is set to the
// text after it. Errors are those of `Parse` for the text up to the end of the value ("unexpected
// end of JSON input" when the text holds no whole value).
Result<Json> ParseFirst(std::string_view text, std::string_view* rest = nullptr);

}  // namespace velk::base
