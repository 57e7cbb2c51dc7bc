// Straightforward, form-by-form implementations of the redaction rules, used as the reference
// that the fast matcher must agree with byte for byte.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "redactor/redactor.hpp"
#include "store/state.hpp"

namespace velk::redactor::oracle {

inline store::Item MakeItem(std::string name, std::string value, std::string classification = "") {
  store::Item it;
  it.Name = std::move(name);
  it.Kind = "kv";
  it.Value = std::move(value);
  it.Classification = std::move(classification);
  return it;
}

// The redactor's views of `items`, which must outlive them.
inline std::vector<Secret> Views(const std::vector<store::Item>& items) { return Secrets(items); }

// The real machine, for the calls that take an environment.
inline const base::Environment& System() {
  static const base::Environment env = base::Environment::System();
  return env;
}

inline bool OracleManaged(const store::Item& it) {
  return it.Classification != "configuration" && it.Value && it.Value->size() >= 6;
}

struct OracleResult {
  std::string output;
  std::set<std::string> matched;
};

// The terminal's grammar, written out state by state as a VT500-series parser runs it, in the
// final form (nothing more will come): which bytes it draws, and the sequences.
struct OracleStrip {
  std::string visible;
  std::vector<size_t> pos;  // input position of each visible byte
  std::vector<std::pair<size_t, size_t>> sequences;
  // Sequences taken out whose last bytes a reader may take for the beginning of the text after
  // them: from the first such byte to the sequence's end.
  std::vector<std::pair<size_t, size_t>> tails;
};

// The bytes a UTF-8 decoder takes for the character that starts at s[i]: the lead byte and the
// continuation bytes that fit it (1 for a byte that leads nothing).
inline size_t OracleUtf8Take(const std::string& s, size_t i) {
  const unsigned char b = s[i];
  size_t need = 1;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) need = 2;
  if (b >= 0xE0 && b <= 0xEF) need = 3;
  if (b >= 0xF0 && b <= 0xF4) need = 4;
  if (b == 0xE0) lo = 0xA0;
  if (b == 0xED) hi = 0x9F;
  if (b == 0xF0) lo = 0x90;
  if (b == 0xF4) hi = 0x8F;
  size_t k = 1;
  for (; k < need && i + k < s.size(); ++k) {
    const unsigned char c = s[i + k];
    const bool fits = k == 1 ? c >= lo && c <= hi : c >= 0x80 && c <= 0xBF;
    if (!fits) break;
  }
  return k;
}

// The C1 control that starts at s[i] (a raw 0x80-0x9F byte, or C2 and one), with the number of
// bytes it takes; 0 when none does.
inline size_t OracleC1At(const std::string& s, size_t i, unsigned char& code) {
  const unsigned char b = s[i];
  if (b >= 0x80 && b <= 0x9F) {
    code = b;
    return 1;
  }
  if (b == 0xC2 && i + 1 < s.size() && (unsigned char)s[i + 1] >= 0x80 &&
      (unsigned char)s[i + 1] <= 0x9F) {
    code = s[i + 1];
    return 2;
  }
  return 0;
}

// A byte drawn by no terminal: a C0 control other than TAB, LF and CR, or DEL.
inline bool OracleUnseen(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
}

// The length of the sequence that starts at s[i] (an introducer).
inline size_t OracleSequenceLength(const std::string& s, size_t i) {
  enum State { Escape, EscInter, Csi, Str, Done };
  State st = Escape;
  size_t intro = 1;
  unsigned char code = 0;
  const unsigned char first = s[i];
  if (first != 0x1b && first < 0x80) return 1;  // CAN, SUB or another unseen control
  if (first != 0x1b) {
    intro = OracleC1At(s, i, code);
    if (code == 0x9B) {
      st = Csi;
    } else if (code == 0x90 || code == 0x98 || code == 0x9D || code == 0x9E || code == 0x9F) {
      st = Str;
    } else {
      return intro;
    }
  }
  for (size_t j = i + intro; j < s.size(); ++j) {
    const unsigned char c = s[j];
    const bool c0 = c < 0x20 || c == 0x7F;
    if (c == 0x18 || c == 0x1A) return j - i + 1;
    if (st == Str) {
      if (c == 0x07) return j - i + 1;
      if (c == 0x1b) {
        if (j + 1 >= s.size()) return intro;
        return s[j + 1] == '\\' ? j - i + 2 : j - i;
      }
      if (c == 0xC2) {
        if (j + 1 >= s.size()) return intro;
        if ((unsigned char)s[j + 1] == 0x9C) return j - i + 2;
      }
      continue;
    }
    if (c == 0x1b) return j - i;
    if (c0 || (c >= 0x80 && st == Csi)) continue;
    if (c >= 0x80) return j - i;
    if (st == Escape) {
      if (c == '[') {
        st = Csi;
      } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
        st = Str;
      } else if (c >= 0x20 && c <= 0x2F) {
        st = EscInter;
      } else {
        return j - i + 1;
      }
    } else if (st == EscInter) {
      if (c >= 0x30) return j - i + 1;
    } else if (st == Csi) {
      if (c >= 0x40) return j - i + 1;
    }
  }
  return intro;
}

// For a sequence s[i, e): the bytes after ESC "[", after a C1 CSI or after an ESC that begins
// no control string may as well begin the text after it, to a reader.
inline void OracleAddTail(const std::string& s, size_t i, size_t e, OracleStrip& r) {
  const unsigned char c = s[i];
  unsigned char code = 0;
  size_t t = e;
  if (c == 0x1b && e - i >= 2) {
    if (s[i + 1] == '[') {
      t = i + 2;
    } else if (std::string("]PX^_").find(s[i + 1]) == std::string::npos) {
      t = i + 1;
    }
  } else if (c != 0x1b && OracleC1At(s, i, code) > 0 && code == 0x9B) {
    t = i + OracleC1At(s, i, code);
  }
  if (t < e) r.tails.emplace_back(t, e);
}

inline OracleStrip OracleStripANSI(const std::string& s) {
  OracleStrip r;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    unsigned char code = 0;
    const bool introducer =
        OracleUnseen(c) || (c >= 0x80 && c <= 0x9F) || (c == 0xC2 && OracleC1At(s, i, code) == 2);
    if (introducer) {
      const size_t len = OracleSequenceLength(s, i);
      size_t from = i;
      if (c == 0x08 && !r.visible.empty() &&
          std::string("\n\r\t").find(r.visible.back()) == std::string::npos) {
        // The backspace takes back the last character drawn, all its bytes.
        size_t take = 1;
        for (size_t b = 2; b <= 4 && b <= r.visible.size(); ++b) {
          const size_t p = r.pos[r.pos.size() - b];
          if (p + b - 1 != r.pos.back()) break;
          if ((unsigned char)s[p] >= 0xC2 && OracleUtf8Take(s, p) == b) {
            take = b;
            break;
          }
        }
        from = r.pos[r.pos.size() - take];
        r.visible.resize(r.visible.size() - take);
        r.pos.resize(r.pos.size() - take);
        while (!r.sequences.empty() && r.sequences.back().first >= from) r.sequences.pop_back();
        while (!r.tails.empty() && r.tails.back().first >= from) r.tails.pop_back();
      }
      r.sequences.emplace_back(from, i + len);
      OracleAddTail(s, i, i + len, r);
      i += len;
      continue;
    }
    for (size_t k = c >= 0xC2 ? OracleUtf8Take(s, i) : 1; k > 0; --k, ++i) {
      r.visible += s[i];
      r.pos.push_back(i);
    }
  }
  return r;
}

// The text as one who reads the bytes, not a terminal, sees it: a control string begun by ESC
// keeps its payload as text (its introducer and terminator are taken out) less the control
// sequences begun by a C1 CSI in it, C1 controls are otherwise characters like any other (a C1
// control string's payload also loses the control sequences begun by a C1 CSI in it), an
// ESC whose next byte is neither "[" nor in 40-5F is taken out alone, a control sequence with
// no parameter or intermediate byte keeps its final byte as text, and every other sequence
// begun by ESC, CAN or SUB is taken out.
inline OracleStrip OracleReaderStrip(const std::string& s) {
  OracleStrip r;
  // The payloads of C1 control strings, as a terminal delimits them: start -> end.
  std::map<size_t, size_t> c1Payloads;
  for (auto [a, b] : OracleStripANSI(s).sequences) {
    unsigned char code = 0;
    const size_t intro = s[a] == '\x1b' ? 0 : OracleC1At(s, a, code);
    if (intro == 0 || b - a <= intro) continue;
    if (code != 0x90 && code != 0x98 && code != 0x9D && code != 0x9E && code != 0x9F) continue;
    const std::string body = s.substr(a + intro, b - a - intro);
    size_t term = 0;
    if (body.ends_with("\x1b\\") || body.ends_with("\xc2\x9c")) {
      term = 2;
    } else if (body.ends_with('\x07') || body.ends_with('\x18') || body.ends_with('\x1a')) {
      term = 1;
    }
    if (b - term > a + intro) c1Payloads[a + intro] = b - term;
  }
  auto keep = [&](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
      r.visible += s[k];
      r.pos.push_back(k);
    }
  };
  auto isFinal = [](unsigned char c) { return c >= 0x40 && c <= 0x7E; };
  // A payload s[a, b), character by character as a UTF-8 decoder reads it.
  auto keepPayload = [&](size_t a, size_t b) {
    for (size_t k = a; k < b;) {
      const unsigned char c = s[k];
      size_t intro = 0;
      if (c == 0x9B) intro = 1;
      if (c == 0xC2 && k + 1 < b && (unsigned char)s[k + 1] == 0x9B) intro = 2;
      if (intro == 0) {
        const size_t n = c >= 0xC2 ? std::min(OracleUtf8Take(s, k), b - k) : 1;
        keep(k, k + n);
        k += n;
        continue;
      }
      size_t j = k + intro;
      while (j < b) {
        const unsigned char p = s[j];
        const bool param = p >= 0x20 && p <= 0x3F;
        const bool c0 = (p < 0x20 && p != 0x18 && p != 0x1A && p != 0x1b) || p == 0x7F;
        if (!param && !c0) break;
        ++j;
      }
      const bool bare = j == k + intro && j < b && isFinal(s[j]);
      if (j < b && isFinal(s[j])) {
        if (bare) keep(j, j + 1);
        ++j;
      }
      if (!bare && j > k + intro) r.tails.emplace_back(k + intro, j);
      k = j;
    }
  };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    if (auto p = c1Payloads.find(i); p != c1Payloads.end()) {
      keepPayload(i, p->second);
      i = p->second;
      continue;
    }
    if (c != 0x1b && c != 0x18 && c != 0x1A) {
      keep(i, i + 1);
      ++i;
      continue;
    }
    const size_t len = OracleSequenceLength(s, i);
    r.sequences.emplace_back(i, i + len);
    const std::string strings = "]PX^_";
    if (c == 0x1b && len >= 2 && strings.find(s[i + 1]) != std::string::npos) {
      std::string body = s.substr(i + 2, len - 2);
      size_t term = 0;
      if (body.ends_with("\x1b\\") || body.ends_with("\xc2\x9c")) {
        term = 2;
      } else if (body.ends_with('\x07') || body.ends_with('\x18') || body.ends_with('\x1a')) {
        term = 1;
      }
      keepPayload(i + 2, i + len - term);
    } else if (c == 0x1b && len >= 2 &&
               ((unsigned char)s[i + 1] < 0x40 || (unsigned char)s[i + 1] > 0x5F)) {
      keep(i + 1, i + len);
    } else if (c == 0x1b && len == 3 && s[i + 1] == '[' && isFinal(s[i + 2])) {
      keep(i + 2, i + 3);
    } else if (c == 0x1b) {
      OracleAddTail(s, i, i + len, r);
    }
    i += len;
  }
  return r;
}

// `text` with its line breaks (LF, CR) taken out; `pos` maps the bytes of `text` to input
// positions, `at` those of the result.
struct OracleUnwrapped {
  std::string joined;
  std::vector<size_t> at;
};

inline OracleUnwrapped OracleUnwrap(const std::string& text, const std::vector<size_t>* pos) {
  OracleUnwrapped u;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') continue;
    u.joined += text[i];
    u.at.push_back(pos != nullptr ? (*pos)[i] : i);
  }
  return u;
}

// The occurrences of `needle` in the unwrapped text, as input positions, breaks inside
// included.
inline std::vector<std::pair<size_t, size_t>> OracleUnwrappedFind(const OracleUnwrapped& u,
                                                                  std::string_view needle) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t p = u.joined.find(needle); p != std::string::npos; p = u.joined.find(needle, p + 1)) {
    out.emplace_back(u.at[p], u.at[p + needle.size() - 1] + 1);
  }
  return out;
}

// Streaming: one-shot replacement of the whole input on the original text (no needle meets a
// marker): the longest value first, each value's forms in table order; each form takes its
// occurrences left to right where no byte was taken before. Occurrences are sought in the bytes
// as they came and, in ANSI-aware mode, also in the text with escape sequences taken out, as a
// terminal draws it and as one who reads the bytes sees it.
inline OracleResult OracleStream(const std::string& input, const std::vector<store::Item>& items,
                                 bool ansi) {
  std::vector<const store::Item*> managed;
  for (const auto& it : items) {
    if (OracleManaged(it)) managed.push_back(&it);
  }
  std::stable_sort(managed.begin(), managed.end(),
                   [](auto* a, auto* b) { return a->Value->size() > b->Value->size(); });
  OracleStrip strip, reader;
  if (ansi) {
    strip = OracleStripANSI(input);
    reader = OracleReaderStrip(input);
  }
  std::vector<OracleUnwrapped> unwrapped;
  if (ansi) {
    unwrapped.push_back(OracleUnwrap(strip.visible, &strip.pos));
    unwrapped.push_back(OracleUnwrap(reader.visible, &reader.pos));
  } else {
    unwrapped.push_back(OracleUnwrap(input, nullptr));
  }
  struct Span {
    size_t end;
    std::string_view marker;
  };
  std::map<size_t, Span> spans;
  std::vector<char> covered(input.size(), 0);
  OracleResult r;
  for (const store::Item* it : managed) {
    for (const formDef& f : redactionForms(it->Value->view())) {
      const std::string_view n = f.needle.view();
      std::vector<std::pair<size_t, size_t>> occ;
      for (size_t p = input.find(n); p != std::string::npos; p = input.find(n, p + 1)) {
        occ.emplace_back(p, p + n.size());
      }
      if (ansi) {
        for (const OracleStrip* view : {&strip, &reader}) {
          for (size_t p = view->visible.find(n); p != std::string::npos;
               p = view->visible.find(n, p + 1)) {
            occ.emplace_back(view->pos[p], view->pos[p + n.size() - 1] + 1);
          }
          // Begun in the last bytes of a sequence, run on into the text after it.
          for (auto [t, e] : view->tails) {
            const size_t v = static_cast<size_t>(
                std::lower_bound(view->pos.begin(), view->pos.end(), e) - view->pos.begin());
            for (size_t p = t; p < e; ++p) {
              // The needle read from p: the bytes up to e, then the visible text.
              const size_t k = std::min(n.size(), e - p);
              if (input.compare(p, k, n.substr(0, k)) != 0) continue;
              if (n.size() > k && view->visible.compare(v, n.size() - k, n.substr(k)) != 0) {
                continue;
              }
              occ.emplace_back(
                  p, n.size() <= e - p ? p + n.size() : view->pos[v + n.size() - (e - p) - 1] + 1);
            }
            if (!IsEncodingForm(f)) continue;
            // Base64 and hex run on into the text with its line breaks taken out.
            const OracleUnwrapped& u = unwrapped[view == &strip ? 0 : 1];
            const size_t w =
                static_cast<size_t>(std::lower_bound(u.at.begin(), u.at.end(), e) - u.at.begin());
            for (size_t p = t; p < e; ++p) {
              const size_t k = e - p;
              if (k >= n.size() || input.compare(p, k, n.substr(0, k)) != 0) continue;
              if (u.joined.compare(w, n.size() - k, n.substr(k)) != 0) continue;
              occ.emplace_back(p, u.at[w + n.size() - k - 1] + 1);
            }
          }
        }
      }
      if (IsEncodingForm(f)) {
        // Base64 and hex are sought with the line breaks taken out, in the text the terminal
        // draws and the text a reader sees (or the text as it came).
        for (const OracleUnwrapped& u : unwrapped) {
          auto more = OracleUnwrappedFind(u, n);
          occ.insert(occ.end(), more.begin(), more.end());
        }
      }
      std::sort(occ.begin(), occ.end());
      for (auto [a, b] : occ) {
        if (std::any_of(covered.begin() + a, covered.begin() + b, [](char c) { return c; })) {
          continue;
        }
        std::fill(covered.begin() + a, covered.begin() + b, 1);
        spans[a] = {b, f.marker};
        r.matched.insert(it->Name);
      }
    }
  }
  size_t a = 0;
  for (const auto& [start, span] : spans) {
    r.output += input.substr(a, start - a);
    r.output += span.marker;
    a = span.end;
  }
  r.output += input.substr(a);
  return r;
}

// One-shot: the same rule on the whole input at once, on the bytes as they came.
inline OracleResult OracleApply(const std::string& input, const std::vector<store::Item>& items) {
  return OracleStream(input, items, false);
}

}  // namespace velk::redactor::oracle
