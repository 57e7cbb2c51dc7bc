/*
 * Locates JSON tokens in raw text by offset, decoding nothing. JsonMembers walks an object by
 * alternating the white space skipper with the string and value scanners, each returning the
 * offset where the next step resumes.
 */
#include "base/json_scan.hpp"

namespace velk::base {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipJsonSpace(std::string_view text, std::size_t i) {
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  return i;
}

std::size_t JsonStringEnd(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Skips the escaped character, so an escaped quote does not end the literal. After a
      // trailing backslash i passes the end, and the return below brings it back to text.size().
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

std::size_t JsonValueEnd(std::string_view text, std::size_t i) {
  if (i >= text.size()) return i;
  if (text[i] == '"') return JsonStringEnd(text, i);
  if (text[i] != '{' && text[i] != '[') {
    while (i < text.size() && !IsJsonSpace(text[i]) &&
           std::string_view("{}[],:\"").find(text[i]) == std::string_view::npos) {
      ++i;
    }
    return i;
  }
  // One counter serves braces and brackets alike, so their kinds are not matched. For {"a":[1]} it
  // goes 1, 2, 1, 0 and the result is 9.
  int depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      // Jumping over whole strings keeps brackets inside them out of the count.
      i = JsonStringEnd(text, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return text.size();
}

std::optional<std::vector<JsonMemberSpan>> JsonMembers(std::string_view text, std::size_t open) {
  if (open >= text.size() || text[open] != '{') return std::nullopt;
  std::vector<JsonMemberSpan> out;
  std::size_t i = SkipJsonSpace(text, open + 1);
  if (i < text.size() && text[i] == '}') return out;
  while (i < text.size()) {
    // Also rejects a trailing comma: in {"a":1,} the scan arrives here at the closing brace.
    if (text[i] != '"') return std::nullopt;
    JsonMemberSpan m;
    m.keyBegin = i;
    m.keyEnd = JsonStringEnd(text, i);
    i = SkipJsonSpace(text, m.keyEnd);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    m.valueBegin = SkipJsonSpace(text, i + 1);
    m.valueEnd = JsonValueEnd(text, m.valueBegin);
    // An empty span means no value followed the colon, as in {"a":}.
    if (m.valueEnd == m.valueBegin) return std::nullopt;
    out.push_back(m);
    i = SkipJsonSpace(text, m.valueEnd);
    if (i < text.size() && text[i] == ',') {
      i = SkipJsonSpace(text, i + 1);
      continue;
    }
    if (i < text.size() && text[i] == '}') return out;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace velk::base
