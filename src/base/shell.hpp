// Words quoted for a POSIX shell, for commands a user is told to paste.
//
// Stateless; safe to call from several threads.
#pragma once

#include <string>
#include <string_view>

namespace velk::base {

// `text` in single quotes, each `'` written as `'\''`.
std::string ShellSingleQuote(std::string_view text);

// `word` as it is when it is not empty and holds only ASCII letters, digits and `_-./:@%+=,`,
// else `ShellSingleQuote(word)`, so a name taken from a file cannot smuggle a second command
// into a hint.
std::string ShellWord(std::string_view word);

}  // namespace velk::base
