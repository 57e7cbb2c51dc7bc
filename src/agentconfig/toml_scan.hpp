// The statement structure of a TOML document: the tables it declares and the keys it sets, each
// with the byte range of its lines. Values stay text. This is enough to edit one table of a file a
// person wrote without disturbing any other byte, and to tell a file that does not parse (or that
// defines something twice) from one that does. Pure functions; safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velk::agentconfig {

struct tomlStatement {
  enum class Kind { table, arrayTable, keyValue };
  Kind kind = Kind::keyValue;
  // The header's key for a table, or the enclosing table's path followed by the (dotted) key,
  // every part decoded: `[ a . "b" ]` and `a.b = 1` under the root both name {"a", "b"}.
  std::vector<std::string> path;
  size_t begin = 0;        // the start of the statement's first line
  size_t end = 0;          // just past its last line's newline, or the end of the text
  std::string_view value;  // the value's text, for a key/value
};

// The statements of `text` in order, or an error naming the line of the first syntax error or
// double definition.
base::Result<std::vector<tomlStatement>> scanTOML(std::string_view text);

// The strings of a key/value's value text (`tomlStatement::value`) that is an array of
// single-line strings, decoded; nullopt for any other value.
std::optional<std::vector<std::string>> tomlStringArray(std::string_view value);

}  // namespace velk::agentconfig
