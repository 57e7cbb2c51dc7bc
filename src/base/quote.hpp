// Double-quoted string literals for messages.
//
// Stateless; safe to call from several threads.
#pragma once

#include <string>
#include <string_view>

namespace velk::base {

// `s` as a double-quoted literal: `"` and `\` escaped; \a \b \f \n \r \t \v; other control
// bytes and every byte that is not valid UTF-8 as \xNN; other non-printable runes as \uNNNN or
// \UNNNNNNNN; printable runes (letters, marks, numbers, punctuation, symbols, ASCII space) kept
// as they are. `<` and other ASCII punctuation are not escaped. Hex digits are lower case.
std::string Quote(std::string_view s);

// Appends Quote(s) to `out`.
void AppendQuote(std::string& out, std::string_view s);

}  // namespace velk::base
