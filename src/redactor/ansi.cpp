#include "redactor/ansi.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace velk::redactor::detail {

size_t VisibleText::ToOrig(size_t v) const {
  auto it = std::upper_bound(runs.begin(), runs.end(), v,
                             [](size_t x, const Run& r) { return x < r.vis; });
  --it;
  return it->orig + (v - it->vis);
}

size_t VisibleText::FromOrig(size_t o) const {
  auto it = std::upper_bound(runs.begin(), runs.end(), o,
                             [](size_t x, const Run& r) { return x < r.orig; });
  if (it == runs.begin()) return 0;
  const size_t runEnd = it == runs.end() ? text.size() : it->vis;
  --it;
  return std::min(runEnd, it->vis + (o - it->orig));
}

namespace {

constexpr unsigned char kCan = 0x18;
constexpr unsigned char kSub = 0x1A;
constexpr unsigned char kBel = 0x07;
constexpr unsigned char kBs = 0x08;

// A drawn character that a backspace after it takes back: not a line break or a tab, which
// move the cursor rather than fill a cell.
inline bool isErasable(char c) { return c != '\n' && c != '\r' && c != '\t'; }
constexpr unsigned char kSt = 0x9C;

inline bool isStringIntroducer(char c) {
  return c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_';
}

// An escape whose second byte is neither "[" nor in 40-5F: one who reads the bytes takes the ESC
// alone for the control and what follows it for text (`ESC 7`, `ESC ( B`, `ESC s`).
inline bool isLoneEscape(char second) {
  const auto c = static_cast<unsigned char>(second);
  return c < 0x40 || c > 0x5F;
}

inline bool isFinalByte(char c) { return c >= 0x40 && c <= 0x7E; }

// ESC "[" and a final byte right after it, without parameters: one who reads the bytes cannot
// tell it from ESC "[" followed by text (`ESC [ s` saves the cursor, and so begins "sk-...").
inline bool isBareControlSequence(const char* seq, size_t len) {
  return len == 3 && seq[1] == '[' && isFinalByte(seq[2]);
}

inline bool isC0Taken(unsigned char c) {
  // C0 controls and DEL that a terminal executes or ignores inside a sequence.
  return (c < 0x20 && c != kCan && c != kSub && c != 0x1B) || c == 0x7F;
}

// What a UTF-8 decoder takes at a lead byte: the bytes of the character as far as they fit
// (the whole character, or the part before the first byte that does not fit), and whether the
// input ended while they still fitted.
struct utf8Take {
  size_t len;
  bool truncated;
};

utf8Take utf8At(std::string_view in, size_t i) {
  const auto b = static_cast<unsigned char>(in[i]);
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  for (size_t k = 1; k < need; ++k) {
    if (i + k >= in.size()) return {k, true};
    const auto c = static_cast<unsigned char>(in[i + k]);
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return {k, false};
  }
  return {need, false};
}

enum class Kind { esc, csi, string, single };

Kind c1Kind(unsigned char c) {
  switch (c) {
    case 0x9B:
      return Kind::csi;
    case 0x90:  // DCS
    case 0x98:  // SOS
    case 0x9D:  // OSC
    case 0x9E:  // PM
    case 0x9F:  // APC
      return Kind::string;
    default:
      return Kind::single;
  }
}

// The length of the sequence of `kind` whose introducer takes `intro` bytes at `in[i]`; 0 while
// it is unfinished.
size_t sequenceLength(std::string_view in, size_t i, size_t intro, Kind kind, ScanEnd end) {
  if (kind == Kind::single) return intro;
  const size_t n = in.size();
  size_t j = i + intro;
  bool intermediates = false;
  while (j < n) {
    const auto c = static_cast<unsigned char>(in[j]);
    if (c == kCan || c == kSub) return j - i + 1;
    switch (kind) {
      case Kind::esc:
        if (c >= 0x20 && c <= 0x2F) {
          intermediates = true;
          ++j;
          continue;
        }
        if (!intermediates) {
          if (c == '[') {
            kind = Kind::csi;
            ++j;
            continue;
          }
          if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
            kind = Kind::string;
            ++j;
            continue;
          }
        }
        if (c >= 0x30 && c <= 0x7E) return j - i + 1;
        if (isC0Taken(c)) {
          ++j;
          continue;
        }
        return j - i;  // ESC or a byte of 0x80 or above cuts it
      case Kind::csi:
        if (c >= 0x20 && c <= 0x3F) {
          ++j;
          continue;
        }
        if (c >= 0x40 && c <= 0x7E) return j - i + 1;
        // A terminal ignores what it cannot take for a parameter up to the final byte, a
        // character of 0x80 or above too: nothing of it is drawn.
        if (isC0Taken(c) || c >= 0x80) {
          ++j;
          continue;
        }
        return j - i;  // ESC cuts it
      case Kind::string:
        if (c == kBel) return j - i + 1;
        if (c == 0x1B) {
          if (j + 1 >= n) break;
          return in[j + 1] == '\\' ? j - i + 2 : j - i;
        }
        if (c == 0xC2) {
          if (j + 1 >= n) break;
          if (static_cast<unsigned char>(in[j + 1]) == kSt) return j - i + 2;
        }
        ++j;
        continue;
      case Kind::single:
        return intro;
    }
    break;
  }
  return end == ScanEnd::final ? intro : 0;
}

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// The bytes of `w` (first byte lowest) in 0x18-0x1B (CAN, EM, SUB, ESC): the high bit of the
// lowest one found is exact, those above it may be false.
inline uint64_t cancelOrEsc(uint64_t w) {
  const uint64_t x = (w & (kOnes * 0xFC)) ^ (kOnes * 0x18);
  return (x - kOnes) & ~x & kHighs;
}

// A byte a terminal does not draw on its own: a C0 control other than TAB, LF and CR (ESC, CAN
// and SUB included), or DEL.
inline bool isUnseen(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
}

// 0xFF at the bytes of `x` that `isUnseen` holds, 0 elsewhere.
inline __m128i unseenBytes(__m128i x) {
  const __m128i c0 = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);
  const __m128i drawn = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))),
      _mm_cmpeq_epi8(x, _mm_set1_epi8('\r')));
  return _mm_or_si128(_mm_andnot_si128(drawn, c0), _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F)));
}

// A byte that begins a sequence, an unseen control or a UTF-8 character (0x80 and above).
inline bool isSpecial(unsigned char c) { return isUnseen(c) || c >= 0x80; }

// The bits of the bytes of `x` that `isSpecial` holds.
inline unsigned specialMask(__m128i x) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(unseenBytes(x), x)));
}

// The index of the first byte in 0x40-0x7E among the eight bytes of `w` (first byte lowest), 8
// when none. Each byte's test stays within its byte: no carry crosses into the next.
inline unsigned firstFinal(uint64_t w) {
  const uint64_t low = w & ~kHighs;               // each byte's lower seven bits
  const uint64_t atLeast40 = low + kOnes * 0x40;  // high bit set where the byte is >= 0x40
  const uint64_t atLeast7F = low + kOnes * 0x01;  // high bit set where the byte is >= 0x7F
  const uint64_t found = atLeast40 & ~atLeast7F & ~w & kHighs;
  return found == 0 ? 8 : static_cast<unsigned>(std::countr_zero(found)) / 8;
}

// The index of the first byte outside 0x20-0x3F (parameters and intermediates), 8 when none.
inline unsigned firstNonParameter(uint64_t w) {
  const uint64_t y = (w & (kOnes * 0xE0)) ^ (kOnes * 0x20);  // zero exactly where in 0x20-0x3F
  const uint64_t nonZero = (((y & ~kHighs) + kOnes * 0x7F) | y) & kHighs;
  return nonZero == 0 ? 8 : static_cast<unsigned>(std::countr_zero(nonZero)) / 8;
}

}  // namespace

bool mayHoldControls(std::string_view in) {
  const char* p = in.data();
  const size_t n = in.size();
  size_t i = 0;
  // A byte of 0x00-0x1F or 0x80-0x9F (its lower seven bits below 0x20) but TAB, LF and CR, or
  // DEL. TAB and CR are the two bytes that give 0x0D with bit 2 set. Sixty-four bytes at a
  // time, their findings joined.
  const __m128i low7 = _mm_set1_epi8(0x7F);
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i bit2 = _mm_set1_epi8(0x04);
  const __m128i tabOrCr = _mm_set1_epi8(0x0D);
  const __m128i lf = _mm_set1_epi8('\n');
  auto found = [&](size_t at) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const __m128i controls = _mm_cmplt_epi8(_mm_and_si128(x, low7), space);
    const __m128i drawn =
        _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(x, bit2), tabOrCr), _mm_cmpeq_epi8(x, lf));
    return _mm_or_si128(_mm_andnot_si128(drawn, controls), _mm_cmpeq_epi8(x, low7));
  };
  for (; i + 64 <= n; i += 64) {
    const __m128i any = _mm_or_si128(_mm_or_si128(found(i), found(i + 16)),
                                     _mm_or_si128(found(i + 32), found(i + 48)));
    if (_mm_movemask_epi8(any) != 0) return true;
  }
  for (; i + 16 <= n; i += 16) {
    if (_mm_movemask_epi8(found(i)) != 0) return true;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (isUnseen(c) || (c >= 0x80 && c <= 0x9F)) return true;
  }
  return false;
}

long scanAt(std::string_view in, size_t i, ScanEnd end) {
  const auto c = static_cast<unsigned char>(in[i]);
  if (c == 0x1B) {
    if (i + 1 >= in.size()) return end == ScanEnd::final ? 1 : 0;
    return static_cast<long>(sequenceLength(in, i, 1, Kind::esc, end));
  }
  if (c == kCan || c == kSub) return 1;
  if (c < 0x80) return isUnseen(c) ? 1 : -1;
  // A byte of 0x80-0x9F that no lead byte took: a C1 control.
  if (c <= 0x9F) return static_cast<long>(sequenceLength(in, i, 1, c1Kind(c), end));
  const utf8Take u = utf8At(in, i);
  if (u.truncated && end == ScanEnd::more) return 0;  // what follows may still make it C1
  if (c == 0xC2 && u.len == 2 && static_cast<unsigned char>(in[i + 1]) <= 0x9F) {
    // U+0080-U+009F: a C1 control written in UTF-8.
    return static_cast<long>(
        sequenceLength(in, i, 2, c1Kind(static_cast<unsigned char>(in[i + 1])), end));
  }
  return -static_cast<long>(u.len);
}

size_t scanEscape(std::string_view in, size_t i, ScanEnd end) {
  const long r = scanAt(in, i, end);
  return r < 0 ? 1 : static_cast<size_t>(r);
}

size_t characterStart(std::string_view in, size_t cut) {
  for (size_t k = 1; k <= 3 && k <= cut; ++k) {
    const auto b = static_cast<unsigned char>(in[cut - k]);
    if (b >= 0xC2 && b <= 0xF4) {
      const utf8Take u = utf8At(in, cut - k);
      if (cut - k + u.len > cut || (u.truncated && cut == in.size())) return cut - k;
      return cut;
    }
    if (b < 0x80 || b > 0xBF) return cut;
  }
  return cut;
}

void stripANSI(std::string_view in, ScanEnd end, VisibleText& out) {
  out.runs.clear();
  out.sequences.clear();
  out.tail = in.size();
  out.readerDiffers = false;
  out.erased = false;
  const char* src = in.data();
  const size_t n = in.size();
  // The visible bytes are copied thirty-two (then eight) at a time while the next special byte
  // is sought: `storage` has room for all of the input and thirty-two bytes more. It only grows,
  // so the room is filled once per size, not once per call.
  if (out.storage.size() < n + 32) out.storage.resize(n + 32);
  char* dst = out.storage.data();
  size_t v = 0;  // visible bytes copied
  size_t i = 0;
  bool open = false;  // a run of visible bytes is open
  while (i < n) {
    const size_t start = i;
    const size_t startV = v;
    // Thirty-two bytes a step: the next sequence of coloured text is mostly within them, so the
    // step that finds it is the first.
    unsigned k32 = 32;
    while (i + 32 <= n) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + v), x);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + v + 16), y);
      const uint32_t mask = specialMask(x) | specialMask(y) << 16;
      k32 = mask == 0 ? 32 : static_cast<unsigned>(std::countr_zero(mask));
      i += k32;
      v += k32;
      if (k32 < 32) break;
    }
    if (k32 == 32 && i + 16 <= n) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + v), x);
      const unsigned mask = specialMask(x);
      const unsigned k = mask == 0 ? 16 : static_cast<unsigned>(std::countr_zero(mask));
      i += k;
      v += k;
    }
    while (i < n && !isSpecial(static_cast<unsigned char>(src[i]))) dst[v++] = src[i++];
    if (i > start && !open) {
      out.runs.push_back({startV, start});
      open = true;
    }
    if (i >= n) break;
    long len = 0;
    // The common sequence, ESC "[", a few parameter bytes and a final byte, is read here: the
    // eight bytes after the "[" at once, without a branch per byte.
    if (src[i] == kEsc && i + 10 <= n && src[i + 1] == '[') {
      uint64_t w;
      std::memcpy(&w, src + i + 2, 8);
      const unsigned k = firstFinal(w);
      if (k < 8 && firstNonParameter(w) == k) len = k + 3;
    }
    if (len == 0) len = scanAt(in, i, end);
    if (len < 0) {
      // A visible character that begins with a special byte.
      if (!open) {
        out.runs.push_back({v, i});
        open = true;
      }
      for (long k = 0; k < -len; ++k) dst[v++] = src[i++];
      continue;
    }
    if (len == 0) {
      out.tail = i;
      break;
    }
    const auto first = static_cast<unsigned char>(src[i]);
    if (first >= 0x80 || (first == 0x1B && len >= 2 &&
                          (isStringIntroducer(src[i + 1]) || isLoneEscape(src[i + 1]) ||
                           isBareControlSequence(src + i, static_cast<size_t>(len))))) {
      out.readerDiffers = true;
    }
    size_t from = i;
    if (first == kBs && v > 0 && isErasable(dst[v - 1])) {
      // A backspace takes back the character drawn before it, which the next one replaces
      // (`ab BS c` shows "ac"): the two are not drawn. A reader of the bytes still sees that
      // character.
      const VisibleText::Run& last = out.runs.back();
      const auto at = [&](size_t x) { return last.orig + (x - last.vis); };
      size_t k = 1;
      for (size_t b = 2; b <= 4 && b <= v - last.vis; ++b) {
        const auto lead = static_cast<unsigned char>(dst[v - b]);
        if (lead >= 0xC2 && utf8At(in, at(v - b)).len == b) {
          k = b;
          break;
        }
        if (lead < 0x80 || lead > 0xBF) break;
      }
      v -= k;
      from = at(v);
      if (last.vis == v) out.runs.pop_back();
      while (!out.sequences.empty() && out.sequences.back().start >= from) {
        out.sequences.pop_back();
      }
      out.readerDiffers = true;
      out.erased = true;
    }
    out.sequences.push_back({from, i + static_cast<size_t>(len)});
    i += static_cast<size_t>(len);
    open = false;
  }
  out.text = std::string_view(out.storage.data(), v);
}

size_t readableTail(std::string_view in, Span s) {
  const auto c = static_cast<unsigned char>(in[s.start]);
  size_t t = s.end;
  if (c == 0x1B && s.end - s.start >= 2) {
    if (in[s.start + 1] == '[') {
      t = s.start + 2;
    } else if (!isStringIntroducer(in[s.start + 1])) {
      t = s.start + 1;
    }
  } else if (c == 0x9B) {
    t = s.start + 1;
  } else if (c == 0xC2 && s.end - s.start >= 2 &&
             static_cast<unsigned char>(in[s.start + 1]) == 0x9B) {
    t = s.start + 2;
  }
  return std::min(t, s.end);
}

void stripForReader(std::string_view in, size_t upTo, ScanEnd end,
                    const std::vector<Span>& sequences, VisibleText& out) {
  out.runs.clear();
  out.sequences.clear();
  out.tails.clear();
  out.tail = upTo;
  out.readerDiffers = false;
  if (out.storage.size() < upTo) out.storage.resize(upTo);
  const char* src = in.data();
  char* dst = out.storage.data();
  size_t v = 0;
  bool open = false;
  auto take = [&](size_t from, size_t to) {
    if (from == to) return;
    if (!open) {
      out.runs.push_back({v, from});
      open = true;
    }
    std::memcpy(dst + v, src + from, to - from);
    v += to - from;
  };
  // A control string's payload [a, b) as text, less the control sequences begun by a C1 CSI
  // (raw, or in UTF-8) that one who reads the payload as 8-bit text takes out of it, as a
  // terminal does outside a string; one without parameters leaves its final byte as text.
  auto takePayload = [&](size_t a, size_t b) {
    size_t from = a;
    for (size_t k = a; k < b;) {
      const auto c = static_cast<unsigned char>(src[k]);
      size_t intro = 0;
      if (c == 0x9B) {
        intro = 1;
      } else if (c == 0xC2 && k + 1 < b && static_cast<unsigned char>(src[k + 1]) == 0x9B) {
        intro = 2;
      } else {
        k += c >= 0xC2 ? std::min(utf8At(in, k).len, b - k) : 1;
        continue;
      }
      size_t j = k + intro;
      while (j < b) {
        const auto p = static_cast<unsigned char>(src[j]);
        if (!((p >= 0x20 && p <= 0x3F) || isC0Taken(p))) break;
        ++j;
      }
      take(from, k);
      bool bare = false;
      if (j < b && isFinalByte(src[j])) {
        bare = j == k + intro;
        if (bare) {
          open = false;
          take(j, j + 1);
        }
        ++j;
      }
      if (!bare && j > k + intro) out.tails.push_back({k + intro, j});
      open = false;
      from = k = j;
    }
    take(from, b);
  };
  // The payloads of C1 control strings that may hold a C1 CSI: read as a 7-bit string's
  // payload is read. None holds ESC, CAN or SUB; an EM in one ends a stretch of text below.
  std::vector<Span> payloads;
  for (const Span& s : sequences) {
    if (s.start >= upTo) break;
    const auto c = static_cast<unsigned char>(src[s.start]);
    size_t intro = 0;
    unsigned char code = 0;
    if (c >= 0x80 && c <= 0x9F) {
      intro = 1;
      code = c;
    } else if (c == 0xC2 && s.end - s.start >= 2) {
      intro = 2;
      code = static_cast<unsigned char>(src[s.start + 1]);
    }
    if (intro == 0 || c1Kind(code) != Kind::string) continue;
    const size_t a = s.start + intro;
    size_t b = s.end;
    if (b > a) {
      const auto last = static_cast<unsigned char>(src[b - 1]);
      if (last == kBel || last == kCan || last == kSub) {
        b -= 1;
      } else if (b - 2 >= a && ((src[b - 2] == kEsc && last == '\\') ||
                                (static_cast<unsigned char>(src[b - 2]) == 0xC2 && last == kSt))) {
        b -= 2;
      }
    }
    if (b > a && std::memchr(src + a, 0x9B, b - a) != nullptr) payloads.push_back({a, b});
  }
  size_t nextPayload = 0;
  // Text from `from` to `to`, the payloads in it read as payloads.
  // An EM inside a payload ends a stretch of text: the payload is then read in parts, each
  // within its stretch, so that every byte is taken once.
  auto takeText = [&](size_t from, size_t to) {
    for (; nextPayload < payloads.size() && payloads[nextPayload].start < to; ++nextPayload) {
      const Span& p = payloads[nextPayload];
      const size_t a = std::max(p.start, from), b = std::min(p.end, to);
      take(from, a);
      takePayload(a, b);
      from = b;
      if (p.end > to) break;  // the rest of it follows the byte that ends this stretch
    }
    take(from, to);
  };
  size_t i = 0;
  while (i < upTo) {
    // Only ESC, CAN and SUB begin a sequence here: a byte of 0x80 or above is text, and no
    // UTF-8 character holds one of them.
    size_t j = i;
    for (; j + 8 <= upTo; j += 8) {
      uint64_t w;
      std::memcpy(&w, src + j, 8);
      if (const uint64_t f = cancelOrEsc(w); f != 0) {
        j += static_cast<size_t>(std::countr_zero(f)) / 8;
        break;
      }
    }
    while (j < upTo && !(src[j] >= 0x18 && src[j] <= 0x1B)) ++j;
    takeText(i, j);
    i = j;
    if (i >= upTo) break;
    // EM is text to a reader, as every other unseen control is.
    const long len = src[i] == 0x19 ? -1 : scanAt(in, i, end);
    if (len < 0) {  // EM
      take(i, i + 1);
      ++i;
      continue;
    }
    if (len == 0) {
      out.tail = i;
      break;
    }
    const size_t e = i + static_cast<size_t>(len);
    open = false;
    if (src[i] == kEsc && len >= 2 && isStringIntroducer(src[i + 1])) {
      // A control string: its payload is read as text.
      const size_t from = i + 2;
      size_t term = 0;
      if (e > from) {
        const auto last = static_cast<unsigned char>(src[e - 1]);
        if (last == kBel || last == kCan || last == kSub) {
          term = 1;
        } else if (e - 2 >= from &&
                   ((src[e - 2] == kEsc && last == '\\') ||
                    (static_cast<unsigned char>(src[e - 2]) == 0xC2 && last == kSt))) {
          term = 2;
        }
      }
      takePayload(from, e - term);
      open = false;
    } else if (src[i] == kEsc && len >= 2 && isLoneEscape(src[i + 1])) {
      // The bytes a terminal takes into the sequence are text to a reader.
      take(i + 1, e);
      open = false;
    } else if (src[i] == kEsc && isBareControlSequence(src + i, static_cast<size_t>(len))) {
      // Its final byte may as well be the first byte of the text after "ESC [".
      take(i + 2, e);
      open = false;
    } else if (src[i] == kEsc) {
      if (const size_t t = readableTail(in, {i, e}); t < e) out.tails.push_back({t, e});
    }
    i = e;
  }
  out.text = std::string_view(out.storage.data(), v);
}

}  // namespace velk::redactor::detail
