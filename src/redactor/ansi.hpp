// Internal to the redactor: terminal control sequences and the visible text around them.
//
// The grammar is the one a VT500-series terminal's parser obeys (ECMA-48 with the DEC string
// controls). A sequence starts at an introducer:
// - ESC (0x1B); the C1 controls, as a raw byte 0x80-0x9F that is no part of a UTF-8 character
//   (as a UTF-8 decoder reads it: the bytes after a lead byte that fit it belong to its
//   character, even when it stays incomplete), or as the UTF-8 encoding of U+0080-U+009F (C2
//   80-C2 9F); CAN (0x18) and SUB (0x1A) on their own;
// - ESC with intermediates (0x20-0x2F) and a final byte (0x30-0x7E): nF, Fp, Fe and Fs
//   sequences such as ESC "(" "B", ESC SP "F", ESC "7", ESC "M";
// - a control sequence (ESC "[" or C1 CSI): parameter and intermediate bytes (0x20-0x3F) up to
//   and including a final byte (0x40-0x7E);
// - a control string (ESC "]" "P" "X" "^" "_" or C1 OSC, DCS, SOS, PM, APC): up to and including
//   its terminator, BEL, ESC "\" or C1 ST;
// - any other C1 control: the control alone.
// Inside a sequence, C0 controls and DEL are taken in (a terminal executes or ignores them
// without leaving the sequence), CAN and SUB end it (taken in), and ESC or a C1 control cuts it
// (not taken in: it begins the next sequence); in an ESC sequence a byte of 0x80 or above ends it
// too, and is read afresh, while a control sequence takes it in and runs on to its final byte.
// Nothing of a sequence is drawn, however long it runs.
// Outside sequences, the other bytes a terminal does not draw count as one-byte sequences: the
// C0 controls other than TAB, LF and CR, and DEL. A backspace takes back the character drawn
// before it (not a line break or a tab): the character and the backspace are taken out together,
// as one sequence with whatever lies between them.
// While more bytes may still come, a sequence cut off by the end of the input is unfinished (and
// so is a UTF-8 character that could still turn out to be C1); in the final scan there is nothing
// more to come and it counts as its introducer alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "redactor/wiping.hpp"

namespace velk::redactor::detail {

inline constexpr char kEsc = '\x1b';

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
  // Set by `stripANSI` when a sequence before `tail` is a control string, a C1 control, an ESC
  // that a reader takes alone, ESC "[" with a final byte and nothing between, or a character that
  // a backspace takes back: then a reader of
  // the bytes (`stripForReader`) sees other text than a terminal draws.
  bool readerDiffers = false;
  // Set by `stripANSI` when a backspace took back a character.
  bool erased = false;
  // Filled by `stripForReader`: the sequences it takes out whole whose last bytes a reader may
  // as well take for the beginning of the text after them, each from its first such byte (see
  // `readableTail`) to its end.
  std::vector<Span> tails;

  // The position in the input of visible byte `v` (v < text.size()).
  size_t ToOrig(size_t v) const;
  // The index of the first visible byte at input position `o` or later (text.size() if none).
  size_t FromOrig(size_t o) const;

  // Room for the visible bytes, reused from call to call (wiped as it grows).
  wipingString storage;
};

// True when `in` holds a byte that may begin a sequence (a C0 control other than TAB, LF and
// CR, DEL, or one in 0x80-0x9F);
// false means `in` is all visible text. A quick test over whole words.
bool mayHoldControls(std::string_view in);

// What stands at `in[i]`: the length of the sequence that starts there (0 while it is
// unfinished), or, when no sequence starts there, the negated length of the visible character
// there (one byte, or a whole UTF-8 character).
long scanAt(std::string_view in, size_t i, ScanEnd end);

// The length of the sequence that starts at `in[i]` (an introducer), or 0 while it is
// unfinished.
size_t scanEscape(std::string_view in, size_t i, ScanEnd end);

// Fills `out` from `in`, stopping at the first unfinished sequence.
void stripANSI(std::string_view in, ScanEnd end, VisibleText& out);

// Fills `out` with the text of `in[0, upTo)` as one who reads the bytes rather than a terminal
// sees it: the payload of a control string (ESC "]" "P" "X" "^" "_") is text, only its
// introducer and terminator are taken out, and so are the control sequences begun by a C1 CSI
// inside it; elsewhere C1 controls (raw or UTF-8) are ordinary characters, the payload of a C1
// control string too, less the control sequences begun by a C1 CSI inside it; an ESC whose next
// byte is neither "[" nor in 40-5F is taken out alone, the bytes after it being text; of a
// control sequence without parameter or intermediate bytes (ESC "[" and a final byte, or C1 CSI
// and one inside a payload) only the introducer is taken out, the final byte being text too, as
// a reader cannot tell it from the first byte of what follows; every other sequence is taken
// out as `stripANSI` takes it out. `upTo` is where `stripANSI` stopped (its `tail`), and
// `sequences` are those it found; the sequences before `upTo` are the same ones here. Only
// `text`, `runs` and `tails` are filled.
void stripForReader(std::string_view in, size_t upTo, ScanEnd end,
                    const std::vector<Span>& sequences, VisibleText& out);

// Where the bytes of sequence `s` of `in` that a reader may take for the beginning of the text
// after it start: after ESC "[" or a C1 CSI (its parameters and final byte: `ESC [ 1 s` and
// "k-live" may as well be `ESC [ 1` and "sk-live"), after an ESC that begins no control string
// (`ESC M` and "ore" may be ESC and "More"); `s.end` for any other sequence.
size_t readableTail(std::string_view in, Span s);

// Where a cut at `cut` must move back to so that it splits no UTF-8 character of `in` (as a
// decoder reads it); `cut` itself when it splits none.
size_t characterStart(std::string_view in, size_t cut);

}  // namespace velk::redactor::detail
