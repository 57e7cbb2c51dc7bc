#include "redactor/ansi.hpp"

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

size_t scanEscape(std::string_view in, size_t i, ScanEnd end) {
  const size_t n = in.size();
  const size_t unfinished = end == ScanEnd::final ? 1 : 0;
  if (i + 1 >= n) return unfinished;
  const auto b = static_cast<unsigned char>(in[i + 1]);
  if (b != '[' && b != ']') return b >= 0x40 && b <= 0x5F ? 2 : 1;
  // The sequence may take bytes up to (not including) `limit`.
  const size_t limit = std::min(n, i + kMaxEscapeLen);
  for (size_t j = i + 2; j < limit; ++j) {
    const auto c = static_cast<unsigned char>(in[j]);
    if (b == '[') {
      if (c >= 0x40 && c <= 0x7E) return j - i + 1;
    } else if (c == 0x07) {
      return j - i + 1;
    } else if (c == kEsc) {
      if (j + 1 >= limit) break;
      return in[j + 1] == '\\' ? j - i + 2 : 1;
    }
  }
  // No end within the first kMaxEscapeLen bytes: the ESC stands alone.
  if (i + kMaxEscapeLen <= n) return 1;
  return unfinished;
}

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// The index of the first ESC among the eight bytes of `w` (first byte lowest), 8 when none.
inline unsigned firstEsc(uint64_t w) {
  const uint64_t x = w ^ (kOnes * static_cast<unsigned char>(kEsc));
  const uint64_t found = (x - kOnes) & ~x & kHighs;
  return found == 0 ? 8 : static_cast<unsigned>(std::countr_zero(found)) / 8;
}

// The index of the first byte in 0x40-0x7E among the eight bytes of `w` (first byte lowest), 8
// when none. Each byte's test stays within its byte: no carry crosses into the next.
inline unsigned firstFinal(uint64_t w) {
  const uint64_t low = w & ~kHighs;                 // each byte's lower seven bits
  const uint64_t atLeast40 = low + kOnes * 0x40;    // high bit set where the byte is >= 0x40
  const uint64_t atLeast7F = low + kOnes * 0x01;    // high bit set where the byte is >= 0x7F
  const uint64_t found = atLeast40 & ~atLeast7F & ~w & kHighs;
  return found == 0 ? 8 : static_cast<unsigned>(std::countr_zero(found)) / 8;
}

}  // namespace

void stripANSI(std::string_view in, ScanEnd end, VisibleText& out) {
  out.runs.clear();
  out.sequences.clear();
  out.tail = in.size();
  const char* src = in.data();
  const size_t n = in.size();
  // The visible bytes are copied eight at a time while the ESC is sought: `storage` has room
  // for all of the input and a word more. It only grows, so the room is filled once per size,
  // not once per call.
  if (out.storage.size() < n + 8) out.storage.resize(n + 8);
  char* dst = out.storage.data();
  size_t v = 0;  // visible bytes copied
  size_t i = 0;
  while (i < n) {
    // A run of visible bytes from `i` to the next ESC.
    const size_t runStart = i;
    const size_t runVis = v;
    size_t e = n;
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, src + i, 8);
      std::memcpy(dst + v, &w, 8);
      const unsigned k = firstEsc(w);
      i += k;
      v += k;
      if (k < 8) {
        e = i;
        break;
      }
    }
    if (e == n) {
      for (; i < n && src[i] != kEsc; ++i) dst[v++] = src[i];
      e = i;
    }
    if (e > runStart) out.runs.push_back({runVis, runStart});
    if (e == n) break;
    size_t len = 0;
    // The common sequence, ESC "[", a few parameter bytes and a final byte, is read here: the
    // eight bytes after the "[" at once, without a branch per byte.
    if (e + 10 <= n && src[e + 1] == '[') {
      uint64_t w;
      std::memcpy(&w, src + e + 2, 8);
      const unsigned k = firstFinal(w);
      if (k < 8) len = k + 3;
    }
    if (len == 0) len = scanEscape(in, e, end);
    if (len == 0) {
      out.tail = e;
      break;
    }
    out.sequences.push_back({e, e + len});
    i = e + len;
  }
  out.text = std::string_view(out.storage.data(), v);
}

}  // namespace velk::redactor::detail
