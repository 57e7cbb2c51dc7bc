// Internal to the redactor: terminal escape sequences and the visible text around them.
//
// A sequence starts at an ESC byte:
// - ESC "[" runs up to and including the first byte in 0x40-0x7E;
// - ESC "]" runs up to and including the first BEL, or a following ESC "\";
// - ESC and a byte in 0x40-0x5F is a two-byte sequence;
// - ESC and any other byte is the ESC alone.
// A sequence that has not ended within its first `kMaxEscapeLen` bytes, and an ESC "]" broken by
// an ESC that is not followed by "\", count as the ESC alone: they can no longer hold back the
// rest of the stream. While more bytes may still come, a sequence cut off by the end of the
// input is unfinished; in the final scan there is nothing more to come and it counts as the ESC
// alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velk::redactor::detail {

inline constexpr char kEsc = '\x1b';
inline constexpr size_t kMaxEscapeLen = 4096;

enum class ScanEnd { more, final };

struct Span {
  size_t start, end;
};

// The input with its escape sequences taken out.
struct VisibleText {
  struct Run {
    size_t vis, orig;  // where a run of visible bytes starts, in `text` and in the input
  };
  std::string_view text;  // into `storage`
  std::vector<Run> runs;
  // The complete sequences (positions in the input).
  std::vector<Span> sequences;
  // Where an unfinished sequence begins; the input's length when there is none.
  size_t tail = 0;

  // The position in the input of visible byte `v` (v < text.size()).
  size_t ToOrig(size_t v) const;
  // The index of the first visible byte at input position `o` or later (text.size() if none).
  size_t FromOrig(size_t o) const;

  // Room for the visible bytes, reused from call to call.
  std::string storage;
};

// The length of the sequence that starts with the ESC at `in[i]`, or 0 while it is unfinished.
size_t scanEscape(std::string_view in, size_t i, ScanEnd end);

// Fills `out` from `in`, stopping at the first unfinished sequence.
void stripANSI(std::string_view in, ScanEnd end, VisibleText& out);

}  // namespace velk::redactor::detail
