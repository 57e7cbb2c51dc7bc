// Finding where JSON values, strings and object members begin and end in raw text, without
// decoding it: for code that must keep a value's exact bytes (a request id echoed as it was
// written, a member spliced out of a configuration file) or split one line into values.
//
// The scan follows brackets and string literals (with their backslash escapes) only; it does
// not check the text. Callers that need valid JSON have base::Parse check it, before or after.
// Positions are byte offsets into the text; a value or string that is not closed runs to the
// end of the text. Stateless; safe to call from several threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace velk::base {

// Whether `c` is JSON white space (blank, tab, line feed, carriage return).
bool IsJsonSpace(char c);
// The first position at or after `i` that is not JSON white space.
std::size_t SkipJsonSpace(std::string_view text, std::size_t i);
// The end (one past the closing quote) of the string literal whose opening quote is at `i`.
std::size_t JsonStringEnd(std::string_view text, std::size_t i);
// The end (one past) of the value that starts at `i`: a string literal, an object or array up
// to its matching closing bracket, or anything else up to the next white space or one of
// {}[],:" (so a position holding one of those gives `i` itself, an empty value).
std::size_t JsonValueEnd(std::string_view text, std::size_t i);

// One member of an object: the key literal (quotes included) and the value.
struct JsonMemberSpan {
  std::size_t keyBegin, keyEnd;
  std::size_t valueBegin, valueEnd;
};
// The members, in order, of the object whose opening brace is at `open`; nullopt when the text
// from there is not shaped like an object's members up to its closing brace.
std::optional<std::vector<JsonMemberSpan>> JsonMembers(std::string_view text, std::size_t open);

}  // namespace velk::base
