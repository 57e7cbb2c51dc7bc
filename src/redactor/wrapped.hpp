// Internal to the redactor: base64 and hex text broken into lines.
//
// Programs wrap base64 at 64 or 76 columns, hex at 60, with LF or CR LF line ends, and a value
// inside a longer encoded text can start at any column. Such a form is found in the text with
// its line breaks taken out: each run of encoding characters (letters, digits, "+", "/", "-",
// "_", "=") and line ends that holds a line end between two encoding characters is searched with
// the breaks removed, and what is found there is mapped back to the bytes as they came, the
// breaks inside an occurrence included. Occurrences without a break inside are the same in the
// text as it came and are left to its own scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "redactor/matcher.hpp"

namespace velk::redactor::detail {

// True for the bytes that base64 (both alphabets, with its fill) and hex are written in.
bool isEncodingByte(unsigned char c);
inline bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

// Searches `text` for occurrences of `set`'s needles that run across line breaks.
class WrappedScanner {
 public:
  // Calls `onMatch(start, end, needle)` (positions in `text`, `end` one past the last byte) for
  // every occurrence of a needle of `set` in the text with line breaks taken out of its runs of
  // encoding characters, where the occurrence spans at least one break. `set` holds only
  // needles made of encoding characters.
  template <typename F>
  void Scan(std::string_view text, const NeedleSet& set, Scratch& scratch, F&& onMatch) {
    eachRun(text, set, [&](size_t runStart, size_t runEnd) {
      window(text, runStart, runEnd);
      set.Scan(joined_, scratch, [&](size_t s, uint32_t p) {
        const size_t len = set.needle(p).size();
        const size_t start = pos_[s];
        const size_t end = pos_[s + len - 1] + 1;
        // One without a break inside is found by the scan of the text as it came.
        if (end - start != len) onMatch(start, end, p);
      });
    });
  }

  // The first position of `text` from which its rest, with line breaks taken out, is a proper
  // prefix of a needle of `set` while the rest holds a line break; `text.size()` when there is
  // none. (A rest without a break is the text as it came, checked with it.)
  size_t HoldFrom(std::string_view text, const NeedleSet& set);

  // Wipes the copies kept between calls.
  ~WrappedScanner();

 private:
  // Calls `f(start, end)` for each run of encoding bytes and line breaks (LF, CR) in `text` that
  // holds a break between two encoding bytes and at least `set.minLen()` encoding bytes.
  template <typename F>
  void eachRun(std::string_view text, const NeedleSet& set, F&& f) {
    const size_t n = text.size();
    if (n == 0) return;
    const char* p = text.data();
    size_t from = 0;
    // The next LF and CR at or after `from` (n when there is none): each is sought again only
    // once `from` has passed it, so the text is searched once for each.
    auto find = [&](char c) {
      const void* hit = std::memchr(p + from, c, n - from);
      return hit == nullptr ? n : static_cast<size_t>(static_cast<const char*>(hit) - p);
    };
    size_t nextLF = find('\n'), nextCR = find('\r');
    while (from < n) {
      if (nextLF < from) nextLF = find('\n');
      if (nextCR < from) nextCR = find('\r');
      const size_t lf = std::min(nextLF, nextCR);
      if (lf >= n) break;
      size_t a = lf, b = lf + 1;
      while (a > from && (isEncodingByte(static_cast<unsigned char>(p[a - 1])) ||
                          isLineBreak(p[a - 1]))) {
        --a;
      }
      while (b < n && (isEncodingByte(static_cast<unsigned char>(p[b])) || isLineBreak(p[b]))) {
        ++b;
      }
      from = b;
      if (qualifies(text.substr(a, b - a), set.minLen())) f(a, b);
    }
  }
  static bool qualifies(std::string_view run, size_t minLen);
  // Fills `joined_` and `pos_` with the encoding bytes of text[a, b) and their positions.
  void window(std::string_view text, size_t a, size_t b);

  std::string joined_;
  std::vector<size_t> pos_;
};

}  // namespace velk::redactor::detail
