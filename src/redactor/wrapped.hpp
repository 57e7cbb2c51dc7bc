// Internal to the redactor: base64, base32 and hex text broken into lines.
//
// Programs wrap base64 and base32 at 64 or 76 columns, hex at 60, with LF or CR LF line ends, and a
// value inside a longer encoded text can start at any column. Such a form is found in the text with
// its line breaks taken out: each run of encoding characters (letters, digits, "+", "/", "-",
// "_", "=") and line ends that holds a line end between two encoding characters is searched with
// the breaks removed, and what is found there is mapped back to the bytes as they came, the
// breaks inside an occurrence included. Occurrences without a break inside are the same in the
// text as it came and are left to its own scan.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "redactor/matcher.hpp"
#include "redactor/wiping.hpp"

namespace velk::redactor::detail {

// What a byte is to a run of base64, base32 or hex: one of the bytes they are written in (both
// base64 alphabets, with the fill, hold those of the others), a line break (LF, CR), or neither.
enum : unsigned char { kOther = 0, kEncoding = 1, kBreak = 2 };
constexpr std::array<unsigned char, 256> runByteTable() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
        c == '/' || c == '-' || c == '_' || c == '=') {
      t[c] = kEncoding;
    }
  }
  t['\n'] = kBreak;
  t['\r'] = kBreak;
  return t;
}
inline constexpr std::array<unsigned char, 256> kRunByte = runByteTable();
inline bool isEncodingByte(unsigned char c) { return kRunByte[c] == kEncoding; }
inline bool isLineBreak(char c) { return c == '\n' || c == '\r'; }
inline bool inRun(char c) { return kRunByte[static_cast<unsigned char>(c)] != kOther; }

// Searches `text` for occurrences of `set`'s needles that run across line breaks.
class WrappedScanner {
 public:
  // Calls `onMatch(start, end, needle)` (positions in `text`, `end` one past the last byte) for
  // every occurrence of a needle of `set` in the text with line breaks taken out of its runs of
  // encoding characters, where the occurrence spans at least one break. `set` holds only
  // needles made of encoding characters.
  template <typename F>
  void Scan(std::string_view text, const NeedleSet& set, Scratch& scratch, F&& onMatch) {
    // The runs are gathered into one text, each followed by a byte no needle holds, and searched
    // at once.
    joined_.clear();
    pieces_.clear();
    eachRun(text, set, [&](size_t a, size_t b) {
      for (size_t i = a; i < b;) {
        while (i < b && isLineBreak(text[i])) ++i;
        size_t j = i;
        while (j < b && !isLineBreak(text[j])) ++j;
        if (j > i) {
          pieces_.push_back({joined_.size(), i});
          joined_.append(text.substr(i, j - i));
        }
        i = j;
      }
      joined_ += '\0';
    });
    if (joined_.empty()) return;
    set.Scan(joined_, scratch, [&](size_t s, uint32_t p) {
      const size_t len = set.needle(p).size();
      const size_t start = toText(s);
      const size_t end = toText(s + len - 1) + 1;
      // One without a break inside is found by the scan of the text as it came.
      if (end - start != len) onMatch(start, end, p);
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
    prepare(set);
    size_t from = 0;  // the breaks before it have been looked at
    const uint64_t* pairs = pairs_.data();
    auto atBreak = [&](size_t lf) __attribute__((always_inline)) {
      if (lf < from || lf == 0 || lf + 1 == n) return;
      // The bytes on either side must follow each other in a needle: most line ends of
      // ordinary text are passed over here, the others checked closer.
      const auto next = static_cast<unsigned char>(p[lf + 1]);
      const unsigned pair =
          static_cast<unsigned char>(p[lf - 1]) | static_cast<unsigned>(next) << 8;
      if (!isLineBreak(static_cast<char>(next)) && ((pairs[pair / 64] >> (pair % 64)) & 1) == 0) {
        return;
      }
      size_t e = lf;
      while (e < n && isLineBreak(p[e])) ++e;
      from = e;
      if (e == n) return;
      const unsigned joined = static_cast<unsigned char>(p[lf - 1]) |
                              static_cast<unsigned>(static_cast<unsigned char>(p[e])) << 8;
      if (((pairs[joined / 64] >> (joined % 64)) & 1) == 0) return;
      if (!mayJoin(p, n, lf, e)) return;
      size_t a = lf, b = e;
      while (a > 0 && inRun(p[a - 1])) --a;
      while (b < n && inRun(p[b])) ++b;
      from = b;
      if (qualifies(text.substr(a, b - a), set.minLen())) f(a, b);
    };
    // The line breaks in [a, b), sixteen bytes at a time.
    auto breaksIn = [&](size_t a, size_t b) __attribute__((always_inline)) {
      const __m128i lf = _mm_set1_epi8('\n');
      const __m128i cr = _mm_set1_epi8('\r');
      size_t i = a;
      for (; i + 16 <= b; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr))));
        for (; mask != 0; mask &= mask - 1) {
          atBreak(i + static_cast<size_t>(std::countr_zero(mask)));
        }
      }
      for (; i < b; ++i) {
        if (isLineBreak(p[i])) atBreak(i);
      }
    };
    const size_t minLen = set.minLen();
    if (minLen < kRunFilterMinLen) {
      breaksIn(0, n);
      return;
    }
    // Only a break inside a run of at least `minLen` bytes can lie inside an occurrence. The
    // text is read sixteen bytes at a time for bytes that may stand in a run (a superset of
    // them: 0x2B-0x7A, LF, CR), sixty-four to a word; the breaks of a word are looked at only
    // when a long enough run of such bytes ends in it or lies within it, and then from the
    // start of that run. `carry` counts those bytes right before the word; breaks before
    // `scanned` have been looked at.
    size_t carry = 0, scanned = 0, i = 0;
    for (; i + 64 <= n; i += 64) {
      const uint64_t m = mayRunMask(p + i);
      if (carry + static_cast<size_t>(std::countr_one(m)) >= minLen || holdsRun(m, minLen)) {
        breaksIn(std::max(i - carry, scanned), i + 64);
        scanned = i + 64;
      }
      carry = m == ~uint64_t{0} ? carry + 64 : static_cast<size_t>(std::countl_one(m));
    }
    breaksIn(std::max(i - carry, scanned), n);
  }
  // Below this shortest needle most words hold a run that long: every break is looked at.
  static constexpr size_t kRunFilterMinLen = 12;
  // A bit per byte of p[0, 64) (the first byte lowest) that is in 0x2B-0x7A or a line break:
  // every byte of a run is.
  static uint64_t mayRunMask(const char* p) {
    const __m128i lo = _mm_set1_epi8(0x2B);
    const __m128i span = _mm_set1_epi8(0x7A - 0x2B);
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    uint64_t m = 0;
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const __m128i d = _mm_sub_epi8(v, lo);
      __m128i in = _mm_cmpeq_epi8(_mm_min_epu8(d, span), d);
      in = _mm_or_si128(in, _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
      m |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(in))) << (16 * k);
    }
    return m;
  }
  // Whether `m` holds `len` set bits in a row (`len` >= 1; a word of 64 is left to the caller).
  static bool holdsRun(uint64_t m, size_t len) {
    if (len >= 64) return false;
    size_t have = 1;  // each set bit of `m` starts `have` set bits in a row
    for (; have * 2 <= len; have *= 2) m &= m >> have;
    if (have < len) m &= m >> (len - have);
    return m != 0;
  }
  // False when no needle of the prepared set can run across the breaks text[lf, e): judged by
  // the two encoding bytes on either side, which must stand together in a needle (or begin or
  // end one).
  bool mayJoin(const char* p, size_t n, size_t lf, size_t e) const;
  // The byte pairs and grams of `set`'s needles, built on first use for each set.
  void prepare(const NeedleSet& set);
  static bool qualifies(std::string_view run, size_t minLen);
  // Fills `joined_` and `pos_` with the encoding bytes of text[a, b) and their positions.
  void window(std::string_view text, size_t a, size_t b);
  // The position in the text of byte `j` of `joined_`, as `Scan` gathered it.
  size_t toText(size_t j) const;

  struct piece {
    size_t joined, text;  // where a stretch between breaks starts in `joined_` and in the text
  };
  wipingString joined_;  // bytes of the text: wiped as it grows
  std::vector<size_t> pos_;
  std::vector<piece> pieces_;
  const NeedleSet* gramsOf_ = nullptr;
  // A bit per pair of bytes that follow each other in a needle; bit filters of the needles'
  // runs of four bytes, and of their first and last three.
  std::vector<uint64_t> pairs_, quads_, heads_, tails_;
  unsigned gramShift_ = 64;
};

}  // namespace velk::redactor::detail
