/*
 * Turns text into a double-quoted, escaped form. The input is decoded rune by rune: decoded runes
 * go through the escaper, while undecodable bytes become hex escapes directly, so no input is
 * rejected.
 */
#include "base/quote.hpp"

#include "base/text.hpp"

namespace velk::base {
namespace {

constexpr char kQuoteHex[] = "0123456789abcdef";

// Emits the low `digits` nibbles, highest first and zero-padded: 0x7 with 2 digits gives "07".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kQuoteHex[(v >> shift) & 0xF]);
}

void AppendEscapedRune(std::string& out, char32_t r) {
  // Tested before printability, since a bare quote would end the quoted text early.
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

}  // namespace

void AppendQuote(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // Size 1 marks a byte that failed to decode; a properly encoded kRuneError is longer and takes
    // the other branch.
    if (d.rune == kRuneError && d.size == 1) {
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(s[0]), 2);
    } else {
      AppendEscapedRune(out, d.rune);
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  // Covers the two quotes; escapes can still grow it.
  out.reserve(s.size() + 2);
  AppendQuote(out, s);
  return out;
}

}  // namespace velk::base
