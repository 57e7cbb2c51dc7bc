#include "redactor/ansi.hpp"

#include <algorithm>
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

void stripANSI(std::string_view in, ScanEnd end, VisibleText& out) {
  out.text.clear();
  out.runs.clear();
  out.sequences.clear();
  out.tail = in.size();
  auto addRun = [&](size_t from, size_t to) {
    if (to <= from) return;
    out.runs.push_back({out.text.size(), from});
    out.text.append(in.substr(from, to - from));
  };
  size_t i = 0;
  while (i < in.size()) {
    const void* hit = std::memchr(in.data() + i, kEsc, in.size() - i);
    if (hit == nullptr) {
      addRun(i, in.size());
      return;
    }
    const size_t e = static_cast<const char*>(hit) - in.data();
    addRun(i, e);
    const size_t len = scanEscape(in, e, end);
    if (len == 0) {
      out.tail = e;
      return;
    }
    out.sequences.push_back({e, e + len});
    i = e + len;
  }
}

}  // namespace velk::redactor::detail
