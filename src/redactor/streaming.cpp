// Streaming redaction.
//
// Each flush scans what is pending once, takes occurrences leftmost first without overlap, and
// writes everything before the cut: the first held-back byte, `lookbackSize_` visible bytes
// before the end, moved back to the start of an occurrence that reaches past it. Because the cut
// never falls inside a taken occurrence or an escape sequence, and every occurrence that starts
// before it lies wholly in the pending bytes, the output does not depend on how the stream was
// cut into writes.
#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_map>

#include "redactor/ansi.hpp"
#include "redactor/matcher.hpp"
#include "redactor/redactor.hpp"

namespace velk::redactor {
namespace {

// A single large write is redacted in pieces of this size, so the pending buffer stays small.
constexpr size_t kMaxPiece = size_t{1} << 20;

}  // namespace

struct StreamingWriter::Candidate {
  size_t start, end;  // positions in the pending bytes
  uint32_t form;
  friend bool operator<(const Candidate& a, const Candidate& b) {
    return a.start != b.start ? a.start < b.start : a.form < b.form;
  }
};

StreamingWriter::StreamingWriter(Writer& dst, const std::vector<store::Item>& items, Mode mode)
    : dst_(&dst), visible_(std::make_unique<detail::VisibleText>()) {
  ansiAware_ = mode == Mode::ansiAware;
  std::vector<std::string> needles;
  std::unordered_map<std::string, uint32_t> patternOf;
  for (const store::Item& it : items) {
    if (!IsManaged(it)) continue;
    const auto item = static_cast<uint32_t>(itemNames_.size());
    itemNames_.push_back(it.Name);
    for (formDef& f : buildForms(*it.Value)) {
      const auto form = static_cast<uint32_t>(forms_.size());
      auto [pos, fresh] = patternOf.try_emplace(f.needle, static_cast<uint32_t>(needles.size()));
      if (fresh) {
        needles.push_back(f.needle);
        patternForm_.push_back(form);
      }
      maxNeedleLen_ = std::max(maxNeedleLen_, f.needle.size());
      minNeedleLen_ =
          minNeedleLen_ == 0 ? f.needle.size() : std::min(minNeedleLen_, f.needle.size());
      forms_.push_back({std::move(f.needle), f.marker, item});
    }
  }
  matched_.assign(itemNames_.size(), 0);
  lookbackSize_ = maxNeedleLen_ > 0 ? maxNeedleLen_ - 1 : 0;
  needles_ = detail::NeedleSet::Shared(std::move(needles));
  scratch_ = needles_->NewScratch();
}

StreamingWriter::StreamingWriter(StreamingWriter&&) noexcept = default;
StreamingWriter& StreamingWriter::operator=(StreamingWriter&&) noexcept = default;
StreamingWriter::~StreamingWriter() = default;

StreamingWriter NewStreamingWriter(Writer& dst, const std::vector<store::Item>& items) {
  return StreamingWriter(dst, items, StreamingWriter::Mode::plain);
}

StreamingWriter NewStreamingWriterANSIAware(Writer& dst, const std::vector<store::Item>& items) {
  return StreamingWriter(dst, items, StreamingWriter::Mode::ansiAware);
}

base::Error StreamingWriter::Write(std::string_view p) {
  if (p.empty()) return {};
  if (lookbackSize_ == 0) return dst_->Write(p);
  while (!p.empty()) {
    const std::string_view piece = p.substr(0, kMaxPiece);
    p.remove_prefix(piece.size());
    pending_.append(piece);
    if (pending_.size() > lookbackSize_) {
      if (base::Error err = flush(false)) return err;
    }
  }
  return {};
}

base::Error StreamingWriter::Flush() {
  if (pending_.empty()) return {};
  return flush(true);
}

void StreamingWriter::collect(std::string_view buf, std::string_view visible, bool mapped) {
  cands_.clear();
  const detail::VisibleText& vt = *visible_;
  needles_->Scan(visible, *scratch_, [&](size_t start, uint32_t p) {
    const size_t end = start + needles_->needle(p).size();
    if (mapped) {
      cands_.push_back({vt.ToOrig(start), vt.ToOrig(end - 1) + 1, patternForm_[p]});
    } else {
      cands_.push_back({start, end, patternForm_[p]});
    }
  });
  if (mapped && !vt.sequences.empty()) {
    // A value inside an escape sequence (a window title, a hyperlink target) is replaced
    // within the sequence. The long sequences are scanned as one text; an occurrence counts
    // only when it lies inside one of them.
    sequences_.clear();
    sequenceAt_.clear();
    for (const detail::Span& s : vt.sequences) {
      sequenceAt_.push_back(sequences_.size());
      sequences_.append(buf.substr(s.start, s.end - s.start));
    }
    sequenceAt_.push_back(sequences_.size());
    needles_->Scan(sequences_, *scratch_, [&](size_t start, uint32_t p) {
      const size_t len = needles_->needle(p).size();
      const size_t k =
          std::upper_bound(sequenceAt_.begin(), sequenceAt_.end(), start) - sequenceAt_.begin() - 1;
      if (start + len > sequenceAt_[k + 1]) return;
      const size_t orig = vt.sequences[k].start + (start - sequenceAt_[k]);
      cands_.push_back({orig, orig + len, patternForm_[p]});
    });
  }
  std::sort(cands_.begin(), cands_.end());
}

base::Error StreamingWriter::flush(bool final) {
  const std::string_view buf = pending_;
  const bool mapped = ansiAware_ && std::memchr(buf.data(), detail::kEsc, buf.size()) != nullptr;
  std::string_view visible = buf;
  if (mapped) {
    detail::stripANSI(buf, final ? detail::ScanEnd::final : detail::ScanEnd::more, minNeedleLen_,
                      *visible_);
    visible = visible_->text;
  }
  size_t cut = buf.size();
  if (!final) {
    if (visible.size() <= lookbackSize_) return {};
    const size_t vcut = visible.size() - lookbackSize_;
    cut = mapped ? visible_->ToOrig(vcut) : vcut;
  }
  collect(buf, visible, mapped);

  out_.clear();
  size_t copied = 0, taken = 0;
  bool any = false;
  for (const Candidate& m : cands_) {
    if (m.start < taken) continue;
    if (m.start >= cut) break;
    if (m.end > cut) {
      cut = m.start;
      break;
    }
    const needleForm& f = forms_[m.form];
    out_.append(buf.substr(copied, m.start - copied));
    out_.append(f.marker);
    copied = taken = m.end;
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
  if (err && !final) return err;
  pending_.erase(0, cut);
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
