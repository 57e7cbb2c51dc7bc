/*
 * Decodes, encodes, trims, compares, splits and measures UTF-8 text by code point. The scanning
 * loops stand on DecodeRune: they decode the front of a view, act on the result, then drop as many
 * bytes as it took. A non-empty view yields a size of at least 1, even for a bad byte, which is
 * what makes those loops end. U+FFFD with size 1 marks an invalid byte, while a real U+FFFD in the
 * text has size 3. ClosestMatch combines ToLower, RuneCount and Levenshtein to find a near
 * spelling.
 */
#include "base/text.hpp"

#include <algorithm>
#include <cstdint>

namespace velk::base {
namespace {

// Bounds of the second byte of a sequence, by lead byte; the rest are 0x80..0xBF.
struct LeadInfo {
  size_t size;  // 0 = not a lead byte
  uint8_t lo, hi;
};

// C0 and C1 could only begin over-long forms and F5 to FF would pass U+10FFFF, so they end at size
// 0 along with the continuation bytes. The ED test must stay ahead of the E1..EF range, which
// would otherwise let surrogates in.
LeadInfo Lead(uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};  // no over-long forms
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  // A second byte below 0x90 would give a value under U+10000, which has a shorter form.
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  LeadInfo li = Lead(b0);
  // The length check comes before s[1] to s[3] are read. A failed sequence takes only 1 byte, so
  // decoding resumes at the very next byte and can find a valid character there.
  if (li.size == 0 || s.size() < li.size) return {kRuneError, 1};
  auto b1 = static_cast<uint8_t>(s[1]);
  if (b1 < li.lo || b1 > li.hi) return {kRuneError, 1};
  if (li.size == 2) return {char32_t(b0 & 0x1F) << 6 | (b1 & 0x3F), 2};
  auto b2 = static_cast<uint8_t>(s[2]);
  if (!IsContinuation(b2)) return {kRuneError, 1};
  if (li.size == 3) {
    // The lead gives its low four bits and each later byte six: E2 82 AC is 2 << 12 | 2 << 6 |
    // 0x2C, which is U+20AC.
    return {char32_t(b0 & 0x0F) << 12 | char32_t(b1 & 0x3F) << 6 | (b2 & 0x3F), 3};
  }
  auto b3 = static_cast<uint8_t>(s[3]);
  if (!IsContinuation(b3)) return {kRuneError, 1};
  return {char32_t(b0 & 0x07) << 18 | char32_t(b1 & 0x3F) << 12 | char32_t(b2 & 0x3F) << 6 |
              (b3 & 0x3F),
          4};
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t end = s.size();
  size_t start = end - 1;
  if (static_cast<uint8_t>(s[start]) < 0x80) return {static_cast<uint8_t>(s[start]), 1};
  // Look back at most three more bytes for the start of the sequence.
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && IsContinuation(static_cast<uint8_t>(s[start]))) --start;
  DecodedRune r = DecodeRune(s.substr(start));
  // The sequence found must end exactly where s ends. For "a" followed by a stray 0x80 the scan
  // backs up to "a", which takes 1 byte where 2 are needed, so the last byte alone is reported as
  // invalid.
  if (start + r.size != end) return {kRuneError, 1};
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > kMaxRune) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Expects a decoded code point, not a raw byte: 0xA0 here means U+00A0, encoded as C2 A0, whereas
// the byte A0 also ends other characters such as U+00E0 (C3 A0).
bool IsSpace(char32_t r) {
  switch (r) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string TrimSpace(std::string_view s) { return std::string(TrimSpaceView(s)); }

std::string_view TrimSpaceView(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    // A lone invalid byte decodes as U+FFFD, which is not a space.
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    DecodedRune d = DecodeLastRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out;
  // Only a first guess, since a lower-case form may take more or fewer bytes than the original.
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.size == 1) {
      out.push_back(s[0]);  // an invalid byte stays as it is
    } else {
      AppendRune(out, ToLowerRune(d.rune));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    DecodedRune ra = DecodeRune(a);
    DecodedRune rb = DecodeRune(b);
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
    // Foldings are looked up only when the code points differ. Each string has advanced by its own
    // size, because two case forms can differ in byte length.
    if (ra.rune != rb.rune && FoldRune(ra.rune) != FoldRune(rb.rune)) return false;
  }
  return a.empty() && b.empty();
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.size == 1) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

bool PrintableText(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if ((d.rune == kRuneError && d.size == 1) || !IsPrint(d.rune)) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty s gives no pieces on this path. The path below ends with the remainder even when it
  // is empty: "a,b," split at "," gives "a", "b" and "".
  if (sep.empty()) {
    while (!s.empty()) {
      size_t n = DecodeRune(s).size;
      out.emplace_back(s.substr(0, n));
      s.remove_prefix(n);
    }
    return out;
  }
  for (;;) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  out.emplace_back(s);
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // Start of the field being read, or npos between fields, which is how runs of spaces yield no
  // empty pieces.
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (IsSpace(d.rune)) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.size;
  }
  // A field that reaches the end of s has no space after it to close it.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

namespace {
template <typename Vec>
std::string JoinImpl(const Vec& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}
}  // namespace

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  return JoinImpl(parts, sep);
}

std::string Join(const std::vector<std::string_view>& parts, std::string_view sep) {
  return JoinImpl(parts, sep);
}

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = RuneCount(s);
  // The test also keeps the unsigned subtraction from wrapping when s is wider than width.
  if (n < width) out.append(width - n, ' ');
  return out;
}

int Levenshtein(std::string_view a, std::string_view b) {
  auto runes = [](std::string_view s) {
    std::u32string out;
    while (!s.empty()) {
      DecodedRune r = DecodeRune(s);
      out.push_back(r.rune);
      s.remove_prefix(r.size);
    }
    return out;
  };
  const std::u32string ra = runes(a);
  const std::u32string rb = runes(b);
  if (ra.empty()) return static_cast<int>(rb.size());
  if (rb.empty()) return static_cast<int>(ra.size());
  // Two rows of the distance table are enough: prev[j] is the distance from the first i - 1 code
  // points of a to the first j of b, and cur is the row for i. For "ab" and "b" the rows run {0,
  // 1}, {1, 1}, {2, 1}, so the result is 1.
  std::vector<int> prev(rb.size() + 1);
  std::vector<int> cur(rb.size() + 1);
  for (size_t j = 0; j <= rb.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= ra.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= rb.size(); ++j) {
      const int cost = ra[i - 1] == rb[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // The swap left the last finished row in prev.
  return prev[rb.size()];
}

std::optional<std::string> ClosestMatch(std::string_view word,
                                        const std::vector<std::string>& candidates) {
  const std::string lower = ToLower(word);
  const int limit = RuneCount(lower) <= 3 ? 1 : 2;
  // One past the limit, so the strict comparison below admits only distances within it, and a
  // later equal one does not replace the first.
  int best = limit + 1;
  std::optional<std::string> match;
  for (const std::string& candidate : candidates) {
    const int d = Levenshtein(lower, ToLower(candidate));
    if (d < best) {
      best = d;
      match = candidate;
    }
  }
  return match;
}

}  // namespace velk::base
