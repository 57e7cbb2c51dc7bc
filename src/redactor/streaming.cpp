// Streaming redaction.
//
// The writer replaces what one-shot redaction of the whole stream would replace: forms in
// priority order (the longest value first, each value's forms in table order), each taking its
// occurrences left to right where no earlier replacement took the text. Each flush scans what is
// pending once, decides among the occurrences found, and writes everything before the cut.
//
// The cut starts where the end of the pending text (visible text, and in ANSI-aware mode also
// the bytes as they came) could still grow into an occurrence: the first position from which
// the rest is a proper prefix of a needle, or an unfinished escape sequence. No occurrence that
// starts before it can still grow. An occurrence that reaches past it may yet lose to one that has
// not arrived, and so may an occurrence of a later form that overlaps an undecided one; the cut
// moves back to the first undecided occurrence, then out of any taken occurrence and any escape
// sequence it falls in. Everything before the cut is then decided as it would be for the whole
// stream, and the scan of what follows starts where the whole stream's scan would be, so the output
// does not depend on how the stream was cut into writes.
//
// In ANSI-aware mode occurrences are sought both in the text with escape sequences taken out (so
// that a colour change inside a value does not hide it) and in the bytes as they came (so that
// neither a sequence that swallows a value's first byte nor a value inside a sequence, such as a
// window title, escapes). Where the pending bytes hold a control string, a C1 control or a
// control sequence without parameters, they are also sought (base64 and hex across line breaks
// too) in the text as one who reads the bytes sees it: string payloads and C1 controls are text
// there, and so is the final byte of ESC "[" and a final byte; other sequences are taken out.
// That finds a value whose first part lies in a string's payload (or after a C1 control, or an
// ESC "[", that swallows its first bytes) and whose rest follows a colour change, which neither
// of the other two holds whole. A C1 string's payload is read there less the control sequences
// a C1 CSI begins in it, as a 7-bit string's is.
//
// A sequence may also swallow a value's first bytes with its own: `ESC [ 1` before "sk-live-..."
// is `ESC [ 1 s` to a terminal. Where the last bytes of a sequence (those after ESC "[", a C1
// CSI or an ESC that begins no string) begin a needle, the needle is also sought from there on
// into the text after the sequence, in each of the two texts (base64 and hex also with the line
// breaks in that text taken out): only at such a sequence, so text after ordinary colours is
// read as before.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <bitset>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "redactor/ansi.hpp"
#include "redactor/choose.hpp"
#include "redactor/matcher.hpp"
#include "redactor/redactor.hpp"
#include "redactor/wiping.hpp"
#include "redactor/wrapped.hpp"

namespace velk::redactor {
namespace {

// A single large write is redacted in pieces of this size, so the pending buffer stays small.
constexpr size_t kMaxPiece = size_t{1} << 20;
// From this much text on, a flush searches across line breaks on a thread beside its own
// search: the hand-over costs some microseconds, the search of this much text far more.
constexpr size_t kHelpedScanMin = size_t{128} << 10;
// The helper's share of the search for the needles, as a fraction 1 / kHelperShare of the text:
// it also searches across line breaks, about as costly on base64 text as the rest of its share.
constexpr size_t kHelperShare = 4;

// True when `buf[e]` is a printable byte, a tab or a line break that no backspace after it takes
// back: the next byte of text after what lies before `e`, in either view. A byte that is the
// last of `buf` may yet be taken back.
bool drawnNext(std::string_view buf, size_t e) {
  if (e + 1 >= buf.size() || buf[e + 1] == '\b') return false;
  const auto c = static_cast<unsigned char>(buf[e]);
  return (c >= 0x20 && c <= 0x7E) || c == '\t' || c == '\n' || c == '\r';
}

// True when `p` begins with the introducer of a control string (ESC "]" "P" "X" "^" "_", or a C1
// OSC, DCS, SOS, PM or APC, raw or in UTF-8).
bool startsString(std::string_view p) {
  if (p.size() < 2) return false;
  const auto a = static_cast<unsigned char>(p[0]), b = static_cast<unsigned char>(p[1]);
  auto c1String = [](unsigned char c) { return c == 0x90 || c == 0x98 || c >= 0x9D; };
  if (a == 0x1B) return b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_';
  if (a == 0xC2) return b <= 0x9F && c1String(b);
  return a <= 0x9F && c1String(a);
}

// False when no byte of `p` can end or cut a control string: BEL, CAN, SUB, ESC or the second
// byte of a UTF-8 ST.
bool mayEndString(std::string_view p) {
  return p.find_first_of(std::string_view("\x07\x18\x1a\x1b\x9c", 5)) != std::string_view::npos;
}

// Where the last character of `text` begins when a backspace may yet take it back (not a line
// break or a tab); the length of `text` otherwise.
size_t erasableEnd(std::string_view text) {
  const size_t n = text.size();
  if (n == 0 || text.back() == '\n' || text.back() == '\r' || text.back() == '\t') return n;
  size_t e = n - 1;
  while (e > 0 && n - e < 4 && (static_cast<unsigned char>(text[e]) & 0xC0) == 0x80) --e;
  if (static_cast<unsigned char>(text[e]) < 0xC2) e = n - 1;
  return e;
}

// `view.FromOrig(o)`, walking the runs on from `run`, where the last call left off (calls in
// the order of `o`).
size_t fromOrigOnwards(const detail::VisibleText& view, size_t o, size_t& run) {
  const std::vector<detail::VisibleText::Run>& runs = view.runs;
  while (run < runs.size() && runs[run].orig <= o) ++run;
  if (run == 0) return 0;
  const size_t runEnd = run == runs.size() ? view.text.size() : runs[run].vis;
  return std::min(runEnd, runs[run - 1].vis + (o - runs[run - 1].orig));
}

}  // namespace

namespace detail {

// A thread that runs one task at a time beside its owner, which waits for it.
class ScanHelper {
 public:
  // nullptr when no thread can be made.
  static std::unique_ptr<ScanHelper> Start() {
    auto h = std::make_unique<ScanHelper>();
    // Every signal blocked: they stay with the threads that wait for them.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
      h->thread_ = std::thread([p = h.get()] { p->loop(); });
    } catch (const std::system_error&) {
      h.reset();
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return h;
  }
  ~ScanHelper() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Starts `task`; `Wait` must follow before the next `Run`.
  void Run(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      task_ = std::move(task);
      busy_ = true;
    }
    cv_.notify_all();
  }
  // Waits for the task; rethrows what it threw.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_; });
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }
  // Waits for the task, if one runs, while the owner unwinds; what it threw is dropped.
  void Settle() noexcept {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_; });
    failure_ = nullptr;
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return busy_ || stop_; });
      if (stop_) return;
      std::function<void()> task = std::move(task_);
      lock.unlock();
      std::exception_ptr failure;
      try {
        task();
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      failure_ = failure;
      busy_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> task_;
  bool busy_ = false, stop_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace detail

StreamingWriter::StreamingWriter(Writer& dst, const std::vector<Secret>& items, Mode mode)
    : dst_(&dst),
      visible_(std::make_unique<detail::VisibleText>()),
      read_(std::make_unique<detail::VisibleText>()) {
  ansiAware_ = mode == Mode::ansiAware;
  // The forms in the order of replacement: the longest value first.
  detail::ReplacementOrder order = detail::replacementOrder(items);
  const std::vector<const Secret*>& managed = order.items;
  std::vector<std::vector<formDef>>& formsOf = order.forms;
  const size_t total = order.total;
  // Reserved whole, so the views of the distinct needles stay valid while they are gathered.
  std::vector<std::string> needles;
  needles.reserve(total);
  forms_.reserve(total);
  patternForm_.reserve(total);
  std::unordered_map<std::string_view, uint32_t> patternOf;
  patternOf.reserve(total);
  std::vector<std::string> wrapNeedles;
  wrapNeedles.reserve(total);
  std::unordered_map<std::string_view, uint32_t> wrapPatternOf;
  for (size_t i = 0; i < managed.size(); ++i) {
    const auto item = static_cast<uint32_t>(itemNames_.size());
    itemNames_.emplace_back(managed[i]->Name);
    for (formDef& f : formsOf[i]) {
      const auto form = static_cast<uint32_t>(forms_.size());
      auto pos = patternOf.find(f.needle.view());
      if (pos == patternOf.end()) {
        needles.emplace_back(f.needle.view());
        patternOf.emplace(needles.back(), static_cast<uint32_t>(needles.size() - 1));
        patternForm_.push_back(form);
        maxNeedleLen_ = std::max(maxNeedleLen_, needles.back().size());
      }
      if (IsEncodingForm(f) && !wrapPatternOf.contains(f.needle.view())) {
        wrapNeedles.emplace_back(f.needle.view());
        wrapPatternOf.emplace(wrapNeedles.back(), static_cast<uint32_t>(wrapNeedles.size() - 1));
        wrapPatternForm_.push_back(form);
      }
      forms_.push_back({f.marker, item});
    }
  }
  paramEnds_.assign(size_t{1} << 10, 0);
  tailsTell_ = true;
  auto isFinal = [](char c) { return c >= 0x40 && c <= 0x7E; };
  for (const std::string& n : needles) {
    escNeedle_ = escNeedle_ || detail::mayHoldControls(n);
    // Where a needle could begin inside a control sequence (ESC "[", bytes outside 0x40-0x7E,
    // a final byte in 0x40-0x7E), the bytes it holds up to the sequence's end end in that final
    // byte: the first byte in 0x40-0x7E after the "[" when the needle starts with it, else its
    // first such byte at all ("[" itself may be a final byte). A needle without one fits
    // inside any sequence.
    if (n[0] == '[') csiFinals_.set(static_cast<unsigned char>('['));
    size_t j = n[0] == '[' ? 1 : 0;
    while (j < n.size() && !isFinal(n[j])) ++j;
    if (j < n.size()) {
      csiFinals_.set(static_cast<unsigned char>(n[j]));
    } else {
      csiFinals_.set();
    }
    // The same without regard to "[": the needle's first byte in 0x40-0x7E, and the byte
    // before it.
    size_t k = 0;
    while (k < n.size() && !isFinal(n[k])) ++k;
    if (k == 0) {
      finalBegins_.set(static_cast<unsigned char>(n[0]));
    } else if (k < n.size()) {
      const unsigned pair = static_cast<unsigned char>(n[k - 1]) |
                            static_cast<unsigned>(static_cast<unsigned char>(n[k])) << 8;
      paramEnds_[pair / 64] |= uint64_t{1} << (pair % 64);
    }
    if (k == n.size() || n[0] == '[') tailsTell_ = false;
  }
  matched_.assign(itemNames_.size(), 0);
  lookbackSize_ = maxNeedleLen_ > 0 ? maxNeedleLen_ - 1 : 0;
  needles_ = detail::NeedleSet::Shared(std::move(needles));
  scratch_ = needles_->NewScratch();
  wrap_ = std::make_unique<detail::WrappedScanner>();
  if (!wrapNeedles.empty()) {
    wrapNeedles_ = detail::NeedleSet::Shared(std::move(wrapNeedles));
    wrapScratch_ = wrapNeedles_->NewScratch();
  }
}

StreamingWriter::StreamingWriter(StreamingWriter&&) noexcept = default;
StreamingWriter& StreamingWriter::operator=(StreamingWriter&&) noexcept = default;
StreamingWriter::~StreamingWriter() {
  // What was held back is output as it came, values and all.
  detail::wipeBuffer(pending_);
  detail::wipeBuffer(window_);
  if (visible_) base::SecureWipe(visible_->storage.data(), visible_->storage.capacity());
  if (read_) base::SecureWipe(read_->storage.data(), read_->storage.capacity());
}

StreamingWriter NewStreamingWriter(Writer& dst, const std::vector<Secret>& items) {
  return StreamingWriter(dst, items, StreamingWriter::Mode::plain);
}

StreamingWriter NewStreamingWriterANSIAware(Writer& dst, const std::vector<Secret>& items) {
  return StreamingWriter(dst, items, StreamingWriter::Mode::ansiAware);
}

base::Error StreamingWriter::Write(std::string_view p) {
  if (p.empty()) return {};
  if (lookbackSize_ == 0) return dst_->Write(p);
  if (heldString_ && !mayEndString(p)) {
    pending_.append(p);
    return {};
  }
  while (!p.empty()) {
    const std::string_view piece = p.substr(0, kMaxPiece);
    p.remove_prefix(piece.size());
    detail::reserveWiping(pending_, pending_.size() + piece.size());
    pending_.append(piece);
    if (base::Error err = flush(pending_, false)) return err;
  }
  return {};
}

base::Error StreamingWriter::WriteWithHeadroom(char* data, size_t size, size_t headroom) {
  if (size == 0) return {};
  if (lookbackSize_ == 0) return dst_->Write(std::string_view(data, size));
  if (heldString_ && !mayEndString(std::string_view(data, size))) {
    pending_.append(data, size);
    return {};
  }
  if (pending_.size() > headroom || size > kMaxPiece) return Write(std::string_view(data, size));
  char* start = data - pending_.size();
  std::memcpy(start, pending_.data(), pending_.size());
  return flush(std::string_view(start, pending_.size() + size), false);
}

base::Error StreamingWriter::Flush() {
  base::Error err;
  if (!pending_.empty()) err = flush(pending_, true);
  if (lost_) {
    base::Error lost = std::exchange(lost_, base::Error());
    if (!err) err = lost;
  }
  return err;
}

void StreamingWriter::readOn(std::string_view buf, const detail::VisibleText& view, size_t t,
                             size_t e, size_t& run) {
  const std::string_view text = view.text;
  size_t after = SIZE_MAX;  // the first byte of `text` after the sequence, sought when needed
  auto textAfter = [&] {
    if (after == SIZE_MAX) after = fromOrigOnwards(view, e, run);
    return after;
  };
  size_t firstFinal = SIZE_MAX;  // the first byte in 0x40-0x7E from `p` on
  for (size_t p = e; p-- > t;) {
    if (buf[p] >= 0x40 && buf[p] <= 0x7E) firstFinal = p;
    // A needle that begins here holds the bytes up to `e`, its first byte in 0x40-0x7E too.
    if (firstFinal != SIZE_MAX && !csiFinals_.test(static_cast<unsigned char>(buf[firstFinal]))) {
      continue;
    }
    const size_t inside = e - p;
    if (wrapNeedles_) readOnWrapped(buf, view, p, e, textAfter());
    if (inside >= 2) {
      // A needle that lies inside the sequence is found in the bytes as they came; one that
      // runs on past it begins with all of them.
      if (inside >= maxNeedleLen_ || !needles_->MayBegin(buf[p], buf[p + 1]) ||
          !needles_->Prefixes().IsProperPrefix(buf.substr(p, inside))) {
        continue;
      }
    } else if (&view == visible_.get() && drawnNext(buf, e)) {
      // An ordinary byte right after the sequence is the next byte a terminal draws.
      if (!needles_->MayBegin(buf[p], buf[e])) continue;
    } else if (textAfter() < text.size()) {
      if (!needles_->MayBegin(buf[p], text[after])) continue;
    } else {
      // Nothing after it yet.
      if (needles_->Prefixes().IsProperPrefix(buf.substr(p, 1))) tailHold_ = std::min(tailHold_, p);
      continue;
    }
    const size_t a = textAfter();
    const size_t room = maxNeedleLen_ > inside ? maxNeedleLen_ - inside : 0;
    const size_t more = std::min(room, text.size() - a);
    auto onMatch = [&](size_t, uint32_t n) {
      const size_t len = needles_->needle(n).size();
      const size_t end = len <= inside ? p + len : view.ToOrig(a + (len - inside) - 1) + 1;
      cands_.push_back({p, end, patternForm_[n]});
    };
    // Most such beginnings end within a few bytes: the first eight tell whether a needle longer
    // than that may begin here, before the text after is gathered.
    constexpr size_t kFirst = 8;
    if (inside < kFirst && inside + more > kFirst) {
      char first[kFirst];
      std::memcpy(first, buf.data() + p, inside);
      std::memcpy(first + inside, text.data() + a, kFirst - inside);
      const std::string_view head(first, kFirst);
      if (!needles_->Prefixes().IsProperPrefix(head)) {
        needles_->MatchAt(head, 0, onMatch);
        continue;
      }
    }
    detail::reserveWiping(window_, inside + more);
    window_.assign(buf.substr(p, inside));
    window_.append(text.substr(a, more));
    needles_->MatchAt(window_, 0, onMatch);
    if (more < room && (needles_->Prefixes().IsProperPrefix(window_) ||
                        (erasableEnd(window_) > inside &&
                         needles_->Prefixes().IsProperPrefix(
                             std::string_view(window_).substr(0, erasableEnd(window_)))))) {
      tailHold_ = std::min(tailHold_, p);
    }
  }
}

void StreamingWriter::readOnWrapped(std::string_view buf, const detail::VisibleText& view, size_t p,
                                    size_t e, size_t a) {
  const detail::NeedleSet& set = *wrapNeedles_;
  const std::string_view text = view.text;
  const size_t inside = e - p;
  if (inside >= set.maxLen()) return;
  for (size_t k = p; k < e; ++k) {
    if (!detail::isEncodingByte(static_cast<unsigned char>(buf[k]))) return;
  }
  // Without a line break within a needle's reach the reading on above finds what there is.
  const size_t reach = std::min(text.size() - a, set.maxLen() - inside);
  if (std::memchr(text.data() + a, '\n', reach) == nullptr &&
      std::memchr(text.data() + a, '\r', reach) == nullptr) {
    return;
  }
  detail::reserveWiping(window_, set.maxLen());
  window_.assign(buf.substr(p, inside));
  wrapAt_.clear();
  size_t i = a;
  for (; i < text.size() && window_.size() < set.maxLen(); ++i) {
    if (detail::isLineBreak(text[i])) continue;
    if (!detail::isEncodingByte(static_cast<unsigned char>(text[i]))) break;
    window_ += text[i];
    wrapAt_.push_back(i);
    if (window_.size() == 2 && !set.MayBegin(window_[0], window_[1])) return;
  }
  set.MatchAt(window_, 0, [&](size_t, uint32_t n) {
    const size_t len = set.needle(n).size();
    if (len <= inside) return;
    const size_t last = wrapAt_[len - inside - 1];
    // One without a break inside is found by the reading on above.
    if (last - a + 1 == len - inside) return;
    cands_.push_back({p, view.ToOrig(last) + 1, wrapPatternForm_[n]});
  });
  if (i >= text.size() && window_.size() < set.maxLen() && set.Prefixes().IsProperPrefix(window_)) {
    tailHold_ = std::min(tailHold_, p);
  }
}

inline bool StreamingWriter::tailMayBegin(std::string_view buf, size_t t, size_t e,
                                          const detail::VisibleText& view, size_t& run) const {
  const auto last = static_cast<unsigned char>(buf[e - 1]);
  // A sequence cut short, or one whose last byte is below 0x40, is read on in full.
  if (last < 0x40 || last > 0x7E) return true;
  // The bytes before the last are outside 0x40-0x7E: a needle that begins with two or more of
  // them has the last as its first byte in that range.
  if (e - t >= 2) {
    const unsigned pair = static_cast<unsigned char>(buf[e - 2]) | unsigned{last} << 8;
    if (((paramEnds_[pair / 64] >> (pair % 64)) & 1) != 0) return true;
  }
  if (!finalBegins_.test(last)) return false;
  // A printable byte, tab or line break right after the sequence is the next byte of text in
  // either view.
  if (e >= buf.size()) return true;
  auto next = static_cast<unsigned char>(buf[e]);
  if (!drawnNext(buf, e)) {
    const size_t a = fromOrigOnwards(view, e, run);
    // Nothing after it yet: the reading on decides what to hold back.
    if (a >= view.text.size()) return true;
    next = static_cast<unsigned char>(view.text[a]);
  }
  if (needles_->MayBegin(static_cast<char>(last), static_cast<char>(next))) return true;
  if (!wrapNeedles_ || !detail::isLineBreak(static_cast<char>(next))) return false;
  // Base64 or hex broken into lines: the first byte after the breaks.
  const std::string_view text = view.text;
  size_t a = fromOrigOnwards(view, e, run);
  while (a < text.size() && detail::isLineBreak(text[a])) ++a;
  return a >= text.size() || wrapNeedles_->MayBegin(static_cast<char>(last), text[a]);
}

void StreamingWriter::collect(std::string_view buf, std::string_view visible, bool mapped) {
  cands_.clear();
  tailHold_ = SIZE_MAX;
  const detail::VisibleText& vt = *visible_;
  // Base64 and hex broken into lines: searched for in the same text with the breaks taken out,
  // beside the search below when the text is large.
  // Where the reader's text differs, also in that text.
  auto searchWrapped = [this, visible, mapped, &vt] {
    wrapCands_.clear();
    wrap_->Scan(visible, *wrapNeedles_, *wrapScratch_, [&](size_t start, size_t end, uint32_t p) {
      if (mapped) {
        wrapCands_.push_back({vt.ToOrig(start), vt.ToOrig(end - 1) + 1, wrapPatternForm_[p]});
      } else {
        wrapCands_.push_back({start, end, wrapPatternForm_[p]});
      }
    });
    if (readView_) {
      const detail::VisibleText& rt = *read_;
      wrap_->Scan(rt.text, *wrapNeedles_, *wrapScratch_, [&](size_t start, size_t end, uint32_t p) {
        wrapCands_.push_back({rt.ToOrig(start), rt.ToOrig(end - 1) + 1, wrapPatternForm_[p]});
      });
    }
  };
  bool helped = false;
  // With a helper, it also searches the end of the text for the needles (from `split` on), and
  // this thread the rest; both find what starts where their stretches meet (a repeat, removed
  // below). The helper's stretch holds the whole of the text's end that a needle may begin
  // in, so its scan tells what the scan of the whole text tells of it.
  size_t split = visible.size();
  detail::Partial tail;
  if (wrapNeedles_ && visible.size() >= kHelpedScanMin) {
    if (!helper_ && !helperFailed_) {
      helper_ = detail::ScanHelper::Start();
      helperFailed_ = helper_ == nullptr;
      if (helper_) helperScratch_ = needles_->NewScratch();
    }
    if (helper_) {
      if (!mapped && visible.size() / kHelperShare >= maxNeedleLen_) {
        split = visible.size() - visible.size() / kHelperShare;
      }
      helper_->Run([this, visible, split, &tail, &searchWrapped] {
        searchWrapped();
        if (split == visible.size()) return;
        needles_->Scan(
            visible.substr(split), *helperScratch_,
            [&](size_t start, uint32_t p) {
              wrapCands_.push_back(
                  {split + start, split + start + needles_->needle(p).size(), patternForm_[p]});
            },
            &tail);
      });
      helped = true;
    }
  }
  // Should the search here throw, the helper is done with this writer's state before it goes.
  struct settle {
    detail::ScanHelper* h;
    ~settle() {
      if (h != nullptr) h->Settle();
    }
  } settleHelper{helped ? helper_.get() : nullptr};
  auto visibleMatch = [&](size_t start, uint32_t p) {
    const size_t end = start + needles_->needle(p).size();
    if (mapped) {
      cands_.push_back({vt.ToOrig(start), vt.ToOrig(end - 1) + 1, patternForm_[p]});
    } else {
      cands_.push_back({start, end, patternForm_[p]});
    }
  };
  if (split == visible.size()) {
    needles_->Scan(visible, *scratch_, visibleMatch, &visiblePartial_);
  } else {
    // An occurrence that starts before `split` ends before split + the longest needle.
    needles_->Scan(visible.substr(0, std::min(visible.size(), split + maxNeedleLen_ - 1)),
                   *scratch_, visibleMatch);
  }
  rawPartial_ = visiblePartial_;
  if (mapped) {
    auto rawMatch = [&](size_t start, uint32_t p) {
      cands_.push_back({start, start + needles_->needle(p).size(), patternForm_[p]});
    };
    if (escNeedle_) needles_->Scan(buf, *scratch_, rawMatch, &rawPartial_);
    // Else no needle holds a byte that may begin a sequence, so an occurrence in the bytes as
    // they came either lies within visible text (the scan above found it) or begins inside an
    // escape sequence: only the positions inside the sequences are checked.
    auto inside = [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) {
        if (needles_->MayStartAt(buf, i)) needles_->MatchAt(buf, i, rawMatch);
      }
    };
    if (readView_) {
      const detail::VisibleText& rt = *read_;
      needles_->Scan(
          rt.text, *scratch_,
          [&](size_t start, uint32_t p) {
            const size_t end = start + needles_->needle(p).size();
            cands_.push_back({rt.ToOrig(start), rt.ToOrig(end - 1) + 1, patternForm_[p]});
          },
          &readPartial_);
    }
    // Each sequence: the bytes inside it as they came, and a value whose first bytes it takes
    // in (`ESC [ 1` and the value, the rest of it perhaps after a colour change).
    size_t run = 0;
    for (const detail::Span& s : vt.sequences) {
      // A needle that begins among the last bytes of a sequence ending in a byte of 0x40-0x7E
      // has that byte as its first in that range; most sequences begin none (`tailMayBegin`).
      const auto last = static_cast<unsigned char>(buf[s.end - 1]);
      const bool finalLast = last >= 0x40 && last <= 0x7E;
      const bool mayBegin = !finalLast || csiFinals_.test(last);
      const size_t t = mayBegin ? detail::readableTail(buf, s) : s.end;
      const bool readsOn = t < s.end && tailMayBegin(buf, t, s.end, vt, run);
      if (!escNeedle_) {
        // A control sequence holds a needle only where one may begin among its last bytes,
        // or, when a needle begins with "[" or has no byte in 0x40-0x7E, where its final
        // byte may end a needle's start.
        const bool csi = finalLast && s.end - s.start >= 3 && buf[s.start] == detail::kEsc &&
                         buf[s.start + 1] == '[';
        if (!csi || (mayBegin && (readsOn || !tailsTell_))) inside(s.start + 1, s.end);
      }
      if (readsOn) readOn(buf, vt, t, s.end, run);
    }
    if (!escNeedle_) inside(vt.tail + 1, buf.size());
    if (readView_) {
      run = 0;
      for (const detail::Span& s : read_->tails) {
        if (tailMayBegin(buf, s.start, s.end, *read_, run))
          readOn(buf, *read_, s.start, s.end, run);
      }
    }
  }
  if (helped) {
    settleHelper.h = nullptr;
    helper_->Wait();
    if (split < visible.size()) {
      // Positions of the helper's stretch; only a text as it came is split.
      visiblePartial_ = {split + tail.first, tail.uncovered};
      rawPartial_ = visiblePartial_;
    }
  }
  if (wrapNeedles_) {
    if (!helped) searchWrapped();
    cands_.insert(cands_.end(), wrapCands_.begin(), wrapCands_.end());
  }
  // In ANSI-aware mode an occurrence without a sequence inside may be found twice.
  auto key = [](const detail::Occurrence& o) { return std::tuple(o.start, o.form, o.end); };
  std::sort(cands_.begin(), cands_.end(),
            [&](const auto& a, const auto& b) { return key(a) < key(b); });
  cands_.erase(std::unique(cands_.begin(), cands_.end(),
                           [&](const auto& a, const auto& b) { return key(a) == key(b); }),
               cands_.end());
}

size_t StreamingWriter::holdFrom(std::string_view buf, std::string_view visible, bool mapped) {
  size_t from = holdFromUnwrapped(buf, visible, mapped);
  if (wrapNeedles_) {
    // The end of base64 or hex broken into lines may still grow into an occurrence.
    const size_t v = wrap_->HoldFrom(visible, *wrapNeedles_);
    if (v < visible.size()) from = std::min(from, mapped ? visible_->ToOrig(v) : v);
    if (readView_) {
      const detail::VisibleText& rt = *read_;
      const size_t r = wrap_->HoldFrom(rt.text, *wrapNeedles_);
      if (r < rt.text.size()) from = std::min(from, rt.ToOrig(r));
    }
  }
  return from;
}

size_t StreamingWriter::holdFromUnwrapped(std::string_view buf, std::string_view visible,
                                          bool mapped) {
  const detail::PrefixIndex& prefixes = needles_->Prefixes();
  // The first position where the rest of `text` is a proper prefix of a needle; the end of
  // `text` when there is none. The scan of `text` reported those that hold a needle's whole
  // key (`p`); the last positions, where it could not see one, are checked here from `from` on.
  // A rest longer than the longest needle minus one byte never is one; a position once found
  // not to be one stays so as more text arrives.
  auto firstPrefix = [&](std::string_view text, size_t from, const detail::Partial& p) {
    if (text.size() > lookbackSize_) from = std::max(from, text.size() - lookbackSize_);
    from = std::max(from, text.size() - std::min(p.uncovered, text.size()));
    const size_t seen = std::min(p.first, text.size());
    for (size_t s = from; s < seen; ++s) {
      if (prefixes.IsProperPrefix(text.substr(s))) return s;
    }
    return seen;
  };
  // In ANSI-aware mode a backspace may yet take back the last character drawn (`ab BS c` shows
  // "ac"): the first position from which the text before that character is a proper prefix of a
  // needle; the end of `text` when there is none.
  auto beforeErasable = [&](std::string_view text) {
    const size_t n = text.size();
    const size_t e = erasableEnd(text);  // where the last character begins
    if (!ansiAware_ || e == n || e == 0) return n;
    // A needle's start holds only bytes that some needle holds: it lies within the run of such
    // bytes that ends at `e`.
    size_t from = e > lookbackSize_ ? e - lookbackSize_ : 0;
    size_t run = e;
    while (run > from && needles_->MayHold(text[run - 1])) --run;
    for (size_t s = run; s < e; ++s) {
      if (e - s >= 2 && !needles_->MayBegin(text[s], text[s + 1])) continue;
      if (!prefixes.IsProperPrefix(text.substr(s, e - s))) continue;
      // Unless the character completes a value there: the bytes hold it, taken back or not.
      bool whole = false;
      needles_->MatchAt(text, s, [&](size_t, uint32_t p) {
        whole = whole || s + needles_->needle(p).size() == n;
      });
      if (!whole) return s;
    }
    return n;
  };
  if (!mapped) {
    // The text is as it came: both kinds of start are checked at once.
    heldVisible_ = heldRaw_ = firstPrefix(buf, std::max(heldVisible_, heldRaw_), visiblePartial_);
    return std::min(heldRaw_, beforeErasable(buf));
  }
  const detail::VisibleText& vt = *visible_;
  // A backspace changes the text before it: what was found of it before is checked again.
  const size_t v = firstPrefix(visible, vt.erased ? 0 : vt.FromOrig(heldVisible_), visiblePartial_);
  // Without a visible byte held, everything up to an unfinished sequence may go.
  heldVisible_ = v < visible.size() ? vt.ToOrig(v) : vt.tail;
  if (escNeedle_) {
    heldRaw_ = firstPrefix(buf, heldRaw_, rawPartial_);
  } else {
    // No needle holds a byte that may begin a sequence: a rest of the bytes as they came that
    // begins one lies after the last introducer. In visible text the check above has found it (the bytes are the same); left is
    // the inside of the last sequence. Behind an unfinished one nothing is written anyway.
    size_t raw = heldVisible_;
    if (vt.tail == buf.size() && !vt.sequences.empty()) {
      const detail::Span& last = vt.sequences.back();
      const size_t window = buf.size() > lookbackSize_ ? buf.size() - lookbackSize_ : 0;
      for (size_t s = std::max(last.start + 1, window); s < last.end && s < raw; ++s) {
        if (prefixes.IsProperPrefix(buf.substr(s))) raw = s;
      }
    }
    heldRaw_ = raw;
  }
  size_t held = std::min({heldVisible_, heldRaw_, tailHold_});
  if (const size_t e = beforeErasable(visible); e < visible.size()) {
    held = std::min(held, vt.ToOrig(e));
  }
  if (readView_) {
    // The reader's text ends where the terminal's does (at an unfinished sequence): its end may
    // still grow into an occurrence too.
    const detail::VisibleText& rt = *read_;
    const size_t r = firstPrefix(rt.text, 0, readPartial_);
    if (r < rt.text.size()) held = std::min(held, rt.ToOrig(r));
  }
  return held;
}

size_t StreamingWriter::settleCut(std::string_view buf, size_t cut, bool mapped) {
  // Undecided: an occurrence that reaches past the cut (one not seen yet may overlap it), and
  // one of a later form that overlaps an undecided one (it loses when that one is taken).
  std::vector<char> undecided(cands_.size(), 0);
  std::vector<size_t> work;
  size_t longest = 0;
  for (size_t k = 0; k < cands_.size(); ++k) {
    longest = std::max(longest, cands_[k].end - cands_[k].start);
    if (cands_[k].end > cut) {
      undecided[k] = 1;
      work.push_back(k);
    }
  }
  while (!work.empty()) {
    const detail::Occurrence x = cands_[work.back()];
    work.pop_back();
    // detail::Occurrences are sorted by start; those overlapping x start after x.start - longest.
    const size_t from = x.start >= longest ? x.start - longest : 0;
    auto it = std::lower_bound(cands_.begin(), cands_.end(), from,
                               [](const detail::Occurrence& c, size_t s) { return c.start < s; });
    for (; it != cands_.end() && it->start < x.end; ++it) {
      const size_t k = static_cast<size_t>(it - cands_.begin());
      if (undecided[k] || it->end <= x.start || it->form <= x.form) continue;
      undecided[k] = 1;
      work.push_back(k);
    }
  }
  for (size_t k = 0; k < cands_.size(); ++k) {
    if (undecided[k]) cut = std::min(cut, cands_[k].start);
  }
  // Never inside a taken occurrence or an escape sequence.
  for (bool moved = true; moved;) {
    moved = false;
    for (size_t k = 0; k < cands_.size(); ++k) {
      if (taken_[k] && cands_[k].start < cut && cands_[k].end > cut) {
        cut = cands_[k].start;
        moved = true;
      }
    }
    if (ansiAware_) {
      // Nor inside a UTF-8 character: what follows it decides whether a byte in it is C1.
      const size_t c = detail::characterStart(buf, cut);
      if (c != cut) {
        cut = c;
        moved = true;
      }
    }
    if (!mapped) continue;
    for (const detail::Span& s : visible_->sequences) {
      if (s.start < cut && s.end > cut) {
        cut = s.start;
        moved = true;
      }
    }
  }
  return cut;
}

base::Error StreamingWriter::flush(std::string_view buf, bool final) {
  heldString_ = false;
  const bool inPending = buf.data() == pending_.data();
  // A character cut off at the end may yet turn out to be a C1 control: it is held like an
  // unfinished sequence.
  const bool mapped =
      ansiAware_ && (detail::mayHoldControls(buf) ||
                     (!final && detail::characterStart(buf, buf.size()) != buf.size()));
  std::string_view visible = buf;
  readView_ = false;
  if (mapped) {
    const detail::ScanEnd end = final ? detail::ScanEnd::final : detail::ScanEnd::more;
    detail::stripANSI(buf, end, *visible_);
    visible = visible_->text;
    // Without a control string, a C1 control, a lone ESC or ESC "[" and a final byte alone
    // the reader's text is the terminal's.
    if (visible_->readerDiffers) {
      detail::stripForReader(buf, visible_->tail, end, visible_->sequences, *read_);
      readView_ = true;
    }
  }
  collect(buf, visible, mapped);
  size_t cut = final ? buf.size() : holdFrom(buf, visible, mapped);
  detail::chooseOccurrences(cands_, taken_);
  if (!final) cut = settleCut(buf, cut, mapped);

  out_.clear();
  size_t copied = 0;
  bool any = false;
  for (size_t k = 0; k < cands_.size() && cands_[k].start < cut; ++k) {
    if (!taken_[k]) continue;
    const needleForm& f = forms_[cands_[k].form];
    out_.append(buf.substr(copied, cands_[k].start - copied));
    out_.append(f.marker);
    copied = cands_[k].end;
    matched_[f.item] = 1;
    redacted_ = true;
    any = true;
  }
  std::string_view ready = buf.substr(0, cut);
  if (any) {
    out_.append(buf.substr(copied, cut - copied));
    ready = out_;
  }
  base::Error err;
  if (!ready.empty()) err = dst_->Write(ready);
  if (err && !final) {
    if (!inPending) {
      detail::reserveWiping(pending_, buf.size());
      pending_.assign(buf);
    }
    return err;
  }
  if (inPending) {
    pending_.erase(0, cut);
  } else {
    detail::reserveWiping(pending_, buf.size() - cut);
    pending_.assign(buf.substr(cut));
  }
  heldString_ = mapped && !final && visible_->tail == cut && startsString(pending_);
  // What is known of the positions kept moves with them.
  heldVisible_ = final ? 0 : heldVisible_ - cut;
  heldRaw_ = final ? 0 : heldRaw_ - cut;
  return err;
}

redactor::Stats StreamingWriter::Stats() const {
  redactor::Stats st;
  st.Redacted = redacted_;
  std::set<std::string> names;
  for (size_t i = 0; i < itemNames_.size(); ++i) {
    if (matched_[i]) names.insert(itemNames_[i]);
  }
  st.MatchedItems.assign(names.begin(), names.end());
  return st;
}

}  // namespace velk::redactor
