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

inline bool OracleManaged(const store::Item& it) {
  return it.Classification != "configuration" && it.Value && it.Value->size() >= 6;
}

struct OracleResult {
  std::string output;
  std::set<std::string> matched;
};

// The escape grammar, one byte at a time, in the final form (nothing more will come): returns
// for each input byte whether it is visible, and the complete sequences.
struct OracleStrip {
  std::string visible;
  std::vector<size_t> pos;  // input position of each visible byte
  std::vector<std::pair<size_t, size_t>> sequences;
};

inline size_t OracleSequenceLength(const std::string& s, size_t i) {
  const size_t kMax = 4096;
  if (i + 1 >= s.size()) return 1;
  unsigned char b = s[i + 1];
  if (b == '[') {
    for (size_t j = i + 2; j < s.size() && j - i + 1 <= kMax; ++j) {
      unsigned char c = s[j];
      if (c >= 0x40 && c <= 0x7E) return j - i + 1;
    }
    return 1;
  }
  if (b == ']') {
    for (size_t j = i + 2; j < s.size() && j - i + 1 <= kMax; ++j) {
      if (s[j] == '\x07') return j - i + 1;
      if (s[j] == '\x1b') {
        if (j + 1 < s.size() && s[j + 1] == '\\' && j - i + 2 <= kMax) return j - i + 2;
        return 1;
      }
    }
    return 1;
  }
  return (b >= 0x40 && b <= 0x5F) ? 2 : 1;
}

inline OracleStrip OracleStripANSI(const std::string& s) {
  OracleStrip r;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\x1b') {
      r.visible += s[i];
      r.pos.push_back(i);
      ++i;
      continue;
    }
    size_t len = OracleSequenceLength(s, i);
    r.sequences.emplace_back(i, i + len);
    i += len;
  }
  return r;
}

// Streaming: one-shot replacement of the whole input on the original text (no needle meets a
// marker): the longest value first, each value's forms in table order; each form takes its
// occurrences left to right where no byte was taken before. Occurrences are sought in the bytes
// as they came and, in ANSI-aware mode, also in the text with escape sequences taken out.
inline OracleResult OracleStream(const std::string& input, const std::vector<store::Item>& items,
                                 bool ansi) {
  std::vector<const store::Item*> managed;
  for (const auto& it : items) {
    if (OracleManaged(it)) managed.push_back(&it);
  }
  std::stable_sort(managed.begin(), managed.end(),
                   [](auto* a, auto* b) { return a->Value->size() > b->Value->size(); });
  OracleStrip strip;
  if (ansi) strip = OracleStripANSI(input);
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
        for (size_t p = strip.visible.find(n); p != std::string::npos;
             p = strip.visible.find(n, p + 1)) {
          occ.emplace_back(strip.pos[p], strip.pos[p + n.size() - 1] + 1);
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
