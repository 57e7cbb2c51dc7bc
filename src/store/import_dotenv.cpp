// The dotenv parser: lines, comments, the "export " prefix and the unquoting of values.
#include <optional>

#include "base/text.hpp"
#include "store/import.hpp"

namespace velk::store {

namespace {

using base::Fail;
using base::Result;

// Takes either case. The -1 for any other character is what `unquoteChar` turns into a syntax
// error.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One character of a quoted literal: the code point (or raw byte), whether it is to be written
// as UTF-8, and how many input bytes it took. nullopt for a syntax error.
struct QuotedChar {
  // A code point, or a raw byte from 0 to 255 for the \x and octal escapes.
  char32_t value;
  // Decides the output only from 0x80 up: true writes UTF-8, false writes the value as one byte.
  bool multibyte;
  // `unquoteLiteral` drops this many bytes before it reads the next character.
  size_t size;
};

// Reads one character or escape at the front of `s`. It takes the quote because a bare quote never
// counts as a character and only that quote may be escaped.
std::optional<QuotedChar> unquoteChar(std::string_view s, char quote) {
  if (s.empty()) return std::nullopt;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == static_cast<unsigned char>(quote)) return std::nullopt;
  if (c >= 0x80) {
    base::DecodedRune r = base::DecodeRune(s);  // an invalid byte reads as U+FFFD
    return QuotedChar{r.rune, true, r.size};
  }
  if (c != '\\') return QuotedChar{c, false, 1};
  if (s.size() < 2) return std::nullopt;
  const char e = s[1];
  auto simple = [](char32_t v) { return QuotedChar{v, false, 2}; };
  switch (e) {
    case 'a':
      return simple('\a');
    case 'b':
      return simple('\b');
    case 'f':
      return simple('\f');
    case 'n':
      return simple('\n');
    case 'r':
      return simple('\r');
    case 't':
      return simple('\t');
    case 'v':
      return simple('\v');
    case '\\':
      return simple('\\');
    case '\'':
    case '"':
      // Inside double quotes \" is accepted and \' is a syntax error, and the reverse holds inside
      // single quotes.
      if (e != quote) return std::nullopt;
      return simple(static_cast<char32_t>(e));
    case 'x':
    case 'u':
    case 'U': {
      const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      // The backslash and the letter take two bytes, so this check keeps the reads of s[2 + k]
      // below within the input.
      if (s.size() < 2 + n) return std::nullopt;
      char32_t v = 0;
      for (size_t k = 0; k < n; ++k) {
        const int d = hexDigit(s[2 + k]);
        if (d < 0) return std::nullopt;
        // Each digit shifts in four bits: \x41 gives 4, then 4 * 16 + 1 = 65, "A". Eight digits
        // fill the 32 bits exactly, so nothing is lost before the range check.
        v = v << 4 | static_cast<char32_t>(d);
      }
      if (e == 'x') return QuotedChar{v, false, 4};  // one byte, possibly not UTF-8
      // Surrogate halves and values above the largest code point have no UTF-8 form.
      if (v > base::kMaxRune || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      return QuotedChar{v, true, 2 + n};
    }
    default:
      // What is left is an octal escape, which takes exactly three digits: \101 gives 1, then 8,
      // then 65, "A".
      if (e < '0' || e > '7') return std::nullopt;
      if (s.size() < 4) return std::nullopt;
      char32_t v = static_cast<char32_t>(e - '0');
      for (size_t k = 2; k < 4; ++k) {
        if (s[k] < '0' || s[k] > '7') return std::nullopt;
        v = v << 3 | static_cast<char32_t>(s[k] - '0');
      }
      // Three digits can reach 511, but the result must fit one byte: \377 (255) passes and \400
      // (256) does not.
      if (v > 255) return std::nullopt;
      return QuotedChar{v, false, 4};
  }
}

// The content of a double-quoted, back-quoted or single-character single-quoted literal that
// makes up all of `s`; nullopt when `s` is not one.
std::optional<base::SecretString> unquoteLiteral(std::string_view s) {
  // A lone quote character cannot both open and close a literal.
  if (s.size() < 2) return std::nullopt;
  const char quote = s[0];
  if (quote == '`') {
    if (s.back() != '`' || s.substr(1, s.size() - 2).find('`') != std::string_view::npos) {
      return std::nullopt;
    }
    base::SecretString out;
    // Nothing is unescaped between back quotes: a backslash stays a backslash, and only carriage
    // returns are dropped.
    for (char c : s.substr(1, s.size() - 2)) {
      if (c != '\r') out += c;
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return std::nullopt;
  base::SecretString out;
  std::string_view in = s.substr(1);
  while (!in.empty() && in[0] != quote) {
    if (in[0] == '\n') return std::nullopt;
    auto ch = unquoteChar(in, quote);
    if (!ch) return std::nullopt;
    in.remove_prefix(ch->size);
    if (ch->value < 0x80 || !ch->multibyte) {
      out += static_cast<char>(ch->value);
    } else {
      std::string rune;
      base::AppendRune(rune, ch->value);
      out += base::SecretString(std::move(rune));
    }
    if (quote == '\'') break;  // one character only
  }
  // The closing quote must end the value.
  if (in.size() != 1 || in[0] != quote) return std::nullopt;
  return out;
}

// Never fails: a value that is not a well-formed literal falls through to a plainer reading. '\n'
// is a one-character literal and becomes a line feed. 'a\n' is not one, so it only loses its
// quotes and keeps the backslash and the n. "a" followed by more text is kept whole, quotes
// included.
base::SecretString unquoteValue(std::string_view value) {
  if (auto literal = unquoteLiteral(value)) return std::move(*literal);
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return base::SecretString(value.substr(1, value.size() - 2));
  }
  return base::SecretString(value);
}

}  // namespace

std::string_view withoutByteOrderMark(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (base::HasPrefix(text, kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

base::Error invalidEnvLineError(size_t line) {
  return base::NewError("invalid env line {}: expected NAME=VALUE", line);
}

Result<std::vector<NumberedDotEnvEntry>> parseDotEnvLines(std::string_view text) {
  std::vector<NumberedDotEnvEntry> entries;
  size_t lineNumber = 0;
  text = withoutByteOrderMark(text);
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // Without a line feed `nl` is npos and this takes all that is left, so a last line that is not
    // terminated is parsed too.
    std::string_view raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Blank lines and comments count as well, so the number matches what an editor shows.
    ++lineNumber;
    // Measured before the carriage return is dropped, so that byte counts: 65535 characters
    // followed by "\r\n" are refused. The limit holds for comment lines too.
    if (raw.size() > kMaxDotEnvLineBytes) {
      return Fail(base::NewError("scan env file: bufio.Scanner: token too long"));
    }
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);

    // `rest` and the slices cut from it view this string, so it has to live until the entry has
    // been added.
    const base::SecretString line = base::TrimSpace(raw);
    // "#" starts a comment only at the start of a line: in A=b # c the value is "b # c".
    if (line.empty() || line[0] == '#') continue;
    std::string_view rest = line.view();
    if (base::HasPrefix(rest, "export ")) rest.remove_prefix(7);
    // Later "=" signs belong to the value: A=b=c gives the key A and the value "b=c". A line such
    // as "=x" gives an empty key, which is not refused here.
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) {
      return Fail(invalidEnvLineError(lineNumber));
    }
    entries.push_back(
        {{base::TrimSpace(rest.substr(0, eq)), unquoteValue(base::TrimSpace(rest.substr(eq + 1)))},
         lineNumber});
  }
  return entries;
}

Result<std::vector<DotEnvEntry>> ParseDotEnv(std::string_view text) {
  auto numbered = parseDotEnvLines(text);
  if (!numbered) return Fail(numbered.error());
  std::vector<DotEnvEntry> entries;
  entries.reserve(numbered->size());
  // Moved out of the numbered list, which is dropped on return, so the values are not copied.
  for (NumberedDotEnvEntry& n : *numbered) entries.push_back(std::move(n.entry));
  return entries;
}

Result<std::map<std::string, base::SecretString>> ParseDotEnvMap(std::string_view text) {
  auto entries = ParseDotEnv(text);
  if (!entries) return Fail(entries.error());
  std::map<std::string, base::SecretString> out;
  // Assigning through [] lets a repeated key replace the earlier value, where an insert would keep
  // the first one.
  for (DotEnvEntry& e : *entries) out[std::move(e.Key)] = std::move(e.Value);
  return out;
}

}  // namespace velk::store
