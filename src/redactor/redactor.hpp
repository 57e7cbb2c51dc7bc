// Keeps managed secret values out of text that leaves a brokered process.
//
// A managed value (an item that is confidential and at least 6 bytes long) is searched for as
// its raw bytes and in the encodings under which programs commonly print it; every
// occurrence is replaced by a marker that names the encoding family and nothing of the value.
// `Apply` redacts one buffer; `StreamingWriter` redacts a stream that arrives in pieces of any
// size. Both find occurrences with one multi-literal matcher built over every needle.
//
// Free functions keep no state and are safe to call from any number of threads. A
// `StreamingWriter` belongs to one producer at a time.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"

namespace velk::redactor {

// Something that takes bytes: a terminal, a buffer, the next writer in a chain. `Write` takes
// all of `p` or fails; after a failure an unknown part of `p` may have been written.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Error Write(std::string_view p) = 0;
  // `Write` of the `size` bytes at `data`, where the `headroom` bytes before `data` belong to the
  // caller's buffer too: the writer may overwrite them and the piece itself, so that one that
  // holds bytes back can put them in front of the piece and work on it where it lies.
  virtual base::Error WriteWithHeadroom(char* data, size_t size, size_t headroom) {
    (void)headroom;
    return Write(std::string_view(data, size));
  }
  // The descriptor to which `Write` hands every byte unchanged, in order and at once (nothing
  // held back, nothing else done), as `write(2)` does; -1 when there is none. A caller may
  // then move bytes to that descriptor itself, as long as it calls `Write` for any bytes that
  // did not get there (a failure is then reported as `Write` reports it).
  virtual int PassThroughFd() const { return -1; }
  // For a writer that hands its output on to another writer: hands it on to `next` from now on
  // and returns the writer it handed on to so far. nullptr, with nothing changed, for a writer
  // that does not. Lets a caller put a stage of its own in front of the destination. `lost`:
  // bytes this writer handed on before were lost with that error (a stage took them and its
  // destination failed); the writer reports it as a write of its own would have.
  virtual Writer* Redirect(Writer* next, const base::Error& lost = {}) {
    (void)next;
    (void)lost;
    return nullptr;
  }
};

// A writer over a function, for ad-hoc destinations.
class FuncWriter final : public Writer {
 public:
  explicit FuncWriter(std::function<base::Error(std::string_view)> f) : f_(std::move(f)) {}
  base::Error Write(std::string_view p) override { return f_(p); }

 private:
  std::function<base::Error(std::string_view)> f_;
};

// --- Secrets -------------------------------------------------------------------------------------

// What the redactor and the leak scanner read of a stored item: its name, its value (empty when
// it has none) and whether it is confidential. Views only: the item keeps owning the bytes and
// must outlive every use of the view; nothing here keeps a view past the call it was given to.
struct Secret {
  std::string_view Name;
  std::string_view Value;
  bool Confidential = true;
};

// The views of `items`, records with a `Name`, an optional `Value` and `Confidential()` (the
// vault's items), in their order. They borrow from `items`.
template <typename Items>
std::vector<Secret> Secrets(const Items& items) {
  std::vector<Secret> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    out.push_back({item.Name, item.Value ? std::string_view(*item.Value) : std::string_view(),
                   item.Confidential()});
  }
  return out;
}

// --- Encoded forms -------------------------------------------------------------------------------

// Values shorter than this are never redacted.
inline constexpr size_t kMinManagedValueLen = 6;

// True for a secret whose value is redacted: confidential, with a value of at least 6 bytes.
bool IsManaged(const Secret& item);

// One encoded form of one value: the bytes searched for and the marker written in their place.
struct formDef {
  base::SecretString needle;  // wiped when the form is dropped
  std::string_view marker;  // one of the static marker texts
};

// The forms of `value` in their fixed order (raw, base64 padded and unpadded in both alphabets,
// hex in both cases, URL query and path escaping, base32, HTML entities, double percent
// escaping, \u escapes, JSON string body), then the JSON string bodies that other encoders
// write (<, > and & left as they are; also every character from 0x7F up as \uxxxx), each only
// where it differs from every needle before it; forms with an empty needle are left out. The
// order is the order of replacement. Classification and length are not looked at.
std::vector<formDef> buildForms(std::string_view value);

// The forms that redaction searches for: those of `buildForms`, then the forms under which
// `value` (and, when it ends in line ends, `value` without them) shows inside longer encoded
// text or with CR LF line ends: the raw value with CR LF line ends ("[REDACTED]"), left out for
// a value without a bare LF; the base64 characters the value decides when it starts 0, 1 or 2
// bytes into a group of three, standard and URL-safe ("[REDACTED_B64]", "[REDACTED_B64U]");
// the base32 characters it decides at the start of a longer base32 text ("[REDACTED_B32]").
// The base64, base32 and hex forms (`IsEncodingForm`) are also searched for with the line breaks
// of the text taken out, so that they are found however the text is wrapped into lines.
std::vector<formDef> redactionForms(std::string_view value);

// True for a base64 (either alphabet), base32 or hex form: one that is also found across line
// breaks.
bool IsEncodingForm(const formDef& form);

// The distinct needles of `value`'s base64 and hex forms among `redactionForms` (also inside a
// longer base64 text): what the leak scanner searches for in a file with the line breaks taken
// out. Empty for a value shorter than 6 bytes. The caller wipes them.
std::vector<std::string> WrappedNeedles(std::string_view value);

// The needles of `value`'s forms (`buildForms`) in their order; empty for a value shorter than
// 6 bytes. The caller wipes them when it is done.
std::vector<std::string> Needles(std::string_view value);
// The number of needles `Needles` gives for `value`, building at most the few it must compare.
size_t NeedleCount(std::string_view value);

// "&#xHH;" per byte.
std::string encodeHTMLEntity(std::string_view value);
// "%25HH" per byte.
std::string encodeDoublePercent(std::string_view value);
// "\uHHHH" (at least four upper-case digits) per UTF-8 character; a byte that is not valid
// UTF-8 counts as U+FFFD.
std::string encodeUnicodeEscape(std::string_view value);

// --- One-shot redaction --------------------------------------------------------------------------

struct ApplyResult {
  std::string Output;                     // the redacted bytes
  bool Redacted = false;                  // at least one replacement was made
  bool Suppressed = false;                // never set here; reported by the agent tool server
  std::vector<std::string> MatchedItems;  // names with a replaced form, sorted, each once
};

// Redacts `input` against the managed items of `items`, longest value first and each value's
// forms in table order, each form taking its occurrences in `input` left to right where no
// earlier replacement took the text. A marker is never matched into, so no marker is taken
// apart and only values that occur in `input` are reported. The result is the same however
// large the input is and however many processors share the search (up to `env`'s processor
// count). Never fails.
ApplyResult Apply(std::string_view input, const std::vector<Secret>& items,
                  const base::Environment& env);

// --- Streaming redaction -------------------------------------------------------------------------

struct Stats {
  bool Redacted = false;
  std::vector<std::string> MatchedItems;  // sorted, each once
};

namespace detail {
class NeedleSet;
class Scratch;
struct VisibleText;
class WrappedScanner;
struct Occurrence;
class ScanHelper;

// What a scan tells of the end of its text: where the earliest proper prefix of a needle begins
// that the scan saw (the text's length when none), and at how many of the last positions it
// could not see one (they are checked on their own).
struct Partial {
  size_t first = 0;
  size_t uncovered = 0;
};
}  // namespace detail

// Redacts a stream on its way to `dst`. It holds back just the bytes that could still become
// part of an occurrence, so that none is ever cut in two or decided before a competing one has
// arrived: the end of the stream where it is a proper prefix of some needle (never more than
// the longest needle minus one byte, and the line breaks among them where base64, base32 or hex
// is broken into lines), plus the occurrences that reach into those bytes and,
// where values overlap, those they may displace; in ANSI-aware mode also the escape sequences
// among those bytes and an unfinished one, however long it runs. Everything before that is
// written redacted at once, so a prompt or an echo that cannot begin a value shows without delay;
// `Flush` writes the rest.
//
// It replaces what `Apply` would replace in the whole stream (a plain writer gives exactly its
// bytes): forms in priority order (the longest value first, so at one start the longer of two
// values wins; each value's forms in table order), each taking its occurrences left to right
// where no earlier replacement took the text. The output is the same however the stream is cut into
// writes. Base64, base32 and hex forms are also matched with the line breaks inside runs of their
// characters taken out, so that wrapping at any column does not hide them; the breaks inside
// an occurrence vanish under its marker. The ANSI-aware writer also matches on the text with
// terminal control sequences taken out (the whole grammar a terminal obeys, C1 controls and
// control strings included), so a colour change inside a value does not hide it, and also on
// the text as one who reads the bytes sees it (the payloads of control strings, the C1
// controls and the final byte of ESC "[" without parameters count as text there), so a value
// that starts inside a control string, or right after a C1 control or an ESC "[" that would
// swallow its first bytes, and goes on after a colour change is found too, also as base64 or
// hex broken into lines; so is a value whose first bytes are the last bytes of a sequence (the
// parameters and final byte of `ESC [ 1 s`, or those of a C1 CSI inside a control string) and
// whose rest follows it, perhaps after a colour change, also as base64 or hex broken into
// lines; the sequences themselves pass
// unchanged unless they lie inside a match (then they vanish under the marker) or hold a value
// themselves (a title, a hyperlink target), which is replaced inside the sequence.
//
// Not safe for concurrent use; `dst` must outlive the writer.
class StreamingWriter final : public Writer {
 public:
  enum class Mode { plain, ansiAware };

  StreamingWriter(Writer& dst, const std::vector<Secret>& items, Mode mode);
  StreamingWriter(StreamingWriter&&) noexcept;
  StreamingWriter& operator=(StreamingWriter&&) noexcept;
  ~StreamingWriter() override;

  // Takes all of `p` (some of it may be held back). A destination error is returned as it is.
  base::Error Write(std::string_view p) override;
  // `Write` without copying the piece when what is held back fits into `headroom`.
  base::Error WriteWithHeadroom(char* data, size_t size, size_t headroom) override;
  // Writes out everything held back. After a destination error those bytes are gone. Also
  // reports a loss that `Redirect` was told of.
  base::Error Flush();
  // Whether anything was replaced and the names of the items replaced, so far.
  redactor::Stats Stats() const;

  // The number of bytes that may be held back between writes (longest needle minus one).
  size_t lookbackSize() const { return lookbackSize_; }
  // The destination's descriptor when there is nothing to redact (no managed value): then
  // every write reaches the destination as it came.
  int PassThroughFd() const override { return lookbackSize_ == 0 ? dst_->PassThroughFd() : -1; }
  // A loss is reported by the next `Flush`, after it has written what is held back.
  Writer* Redirect(Writer* next, const base::Error& lost = {}) override {
    Writer* was = dst_;
    dst_ = next;
    if (lost && !lost_) lost_ = lost;
    return was;
  }

 private:
  struct needleForm {
    std::string_view marker;
    uint32_t item;  // index into itemNames_
  };
  // Redacts and writes what is decided of `buf` (`pending_`, or the held-back bytes followed by
  // a new piece) and keeps the rest in `pending_`.
  base::Error flush(std::string_view buf, bool final);
  // Fills `cands_` with the occurrences in `buf` (positions in `buf`), sorted by start.
  void collect(std::string_view buf, std::string_view visible, bool mapped);
  // The first position of `buf` that could still begin an occurrence: where the rest of the
  // visible text, or of the bytes as they came, is a proper prefix of a needle, or where an
  // unfinished escape sequence begins.
  size_t holdFrom(std::string_view buf, std::string_view visible, bool mapped);
  // The same for the text as it is, line breaks included.
  size_t holdFromUnwrapped(std::string_view buf, std::string_view visible, bool mapped);
  // Adds to `cands_` the occurrences that begin in `buf[t, e)`, the last bytes of a sequence
  // taken out of `view`, and run on into the text of `view` after it (one who reads the bytes
  // may take those bytes for the beginning of that text); lowers `tailHold_` to where such a
  // beginning may still grow into one. `run` is where the search of `view`'s runs for the text
  // after a sequence starts: 0 for the first call of a flush, then as the last call left it
  // (the sequences in order).
  void readOn(std::string_view buf, const detail::VisibleText& view, size_t t, size_t e,
              size_t& run);
  // The same for base64 and hex broken into lines, begun at `buf[p]` (up to `e`) and run on
  // into `view`'s text from its byte `a` on with the line breaks taken out.
  void readOnWrapped(std::string_view buf, const detail::VisibleText& view, size_t p, size_t e,
                     size_t a);
  // False when no needle can begin in `buf[t, e)`, the last bytes of a sequence taken out of
  // `view` (see `readOn`), and run on past it, judged by the sequence's last two bytes and the
  // next byte of `view`'s text: a quick test that spares ordinary colours the reading on. `run`
  // is as for `readOn`.
  bool tailMayBegin(std::string_view buf, size_t t, size_t e, const detail::VisibleText& view,
                    size_t& run) const;
  // Moves `cut` back until everything before it is decided and it splits neither a taken
  // occurrence nor an escape sequence.
  size_t settleCut(std::string_view buf, size_t cut, bool mapped);

  Writer* dst_;
  std::vector<needleForm> forms_;
  std::vector<std::string> itemNames_;
  std::shared_ptr<const detail::NeedleSet> needles_;
  std::vector<uint32_t> patternForm_;  // distinct needle -> first form with it
  // The needles of the base64 and hex forms, searched for across line breaks too.
  std::shared_ptr<const detail::NeedleSet> wrapNeedles_;
  std::vector<uint32_t> wrapPatternForm_;  // distinct needle -> first encoding form with it
  std::unique_ptr<detail::Scratch> wrapScratch_;
  std::unique_ptr<detail::WrappedScanner> wrap_;
  std::unique_ptr<detail::Scratch> scratch_;
  std::string pending_;
  size_t lookbackSize_ = 0;
  size_t maxNeedleLen_ = 0;
  std::vector<char> matched_;  // per item
  bool redacted_ = false;
  bool ansiAware_ = false;
  bool escNeedle_ = false;  // some needle holds a byte that may begin an escape sequence
  // The final bytes of the control sequences a needle may begin inside of.
  std::bitset<256> csiFinals_;
  // A needle that begins among the last bytes of a sequence ending in a byte of 0x40-0x7E and
  // runs on past it either begins with that byte (`finalBegins_`) or has only bytes outside
  // 0x40-0x7E before its first one in that range, the pair of it and the byte before it set in
  // `paramEnds_` (a bit per pair of bytes).
  std::bitset<256> finalBegins_;
  std::vector<uint64_t> paramEnds_;
  // No needle begins with "[" and every one holds a byte in 0x40-0x7E: then a needle found in
  // the bytes of a control sequence as they came begins among its last bytes too, and the
  // test above tells where none can.
  bool tailsTell_ = false;
  // Positions in `pending_` before which no visible text, and no run of bytes as they came,
  // can begin an occurrence any more.
  size_t heldVisible_ = 0;
  size_t heldRaw_ = 0;
  // Per-flush work areas, kept to reuse their storage.
  std::vector<detail::Occurrence> cands_;
  std::vector<detail::Occurrence> wrapCands_;  // those of the search across line breaks
  // Searches across line breaks beside the writer's own search of a large flush: started on
  // the first such flush (a writer that sees little output never starts it).
  std::unique_ptr<detail::ScanHelper> helper_;
  std::unique_ptr<detail::Scratch> helperScratch_;  // the helper's, for `needles_`
  bool helperFailed_ = false;
  detail::Partial visiblePartial_, rawPartial_, readPartial_;
  // Set by `readOn` in a flush: where the last bytes of a sequence and the text after it may
  // still grow into an occurrence (SIZE_MAX when nowhere).
  size_t tailHold_ = SIZE_MAX;
  std::string window_;       // those bytes and that text, for `readOn`
  std::vector<size_t> wrapAt_;  // for `readOnWrapped`: where the window's text bytes lie
  std::vector<char> taken_;  // per candidate: kept by the replacement
  std::unique_ptr<detail::VisibleText> visible_;
  // The text as one who reads the bytes sees it (control-string payloads, C1 controls and the
  // final byte of ESC "[" without parameters as text), in a flush whose pending bytes make it
  // differ from `visible_`; `read_` then holds it.
  std::unique_ptr<detail::VisibleText> read_;
  bool readView_ = false;
  // Set when what is pending begins with an unfinished control string: until a byte that may end
  // it arrives, nothing can be written, so a write only adds to what is pending.
  bool heldString_ = false;
  std::string out_;
  base::Error lost_;  // see Redirect
};

// A plain streaming writer.
StreamingWriter NewStreamingWriter(Writer& dst, const std::vector<Secret>& items);
// A streaming writer that matches across terminal escape sequences.
StreamingWriter NewStreamingWriterANSIAware(Writer& dst, const std::vector<Secret>& items);

}  // namespace velk::redactor
