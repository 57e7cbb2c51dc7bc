// Random values and texts full of encoded forms, overlaps and escape sequences, for comparing
// the redactor with the oracle.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "redactor/redactor.hpp"
#include "store/state.hpp"

namespace velk::redactor::oracle {

class RandomText {
 public:
  explicit RandomText(uint64_t seed) : rng_(seed) {}

  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool OneIn(size_t n) { return Below(n) == 0; }

  // A value from a small alphabet, so values overlap, contain each other and repeat
  // themselves; some hold brackets or marker fragments.
  std::string Value() {
    static const std::vector<std::string> kAlphabets = {"ab", "abc", "abcD]", "xyz[]_ ", "aA0/+"};
    const std::string& alpha = kAlphabets[Below(kAlphabets.size())];
    std::string v;
    const size_t len = 4 + Below(9);  // some too short to be managed
    for (size_t i = 0; i < len; ++i) v += alpha[Below(alpha.size())];
    if (OneIn(6)) v = "D]" + v;
    if (OneIn(8)) v = "REDACTED" + v.substr(0, 2);
    return v;
  }

  std::vector<store::Item> Items(size_t n) {
    std::vector<store::Item> items;
    for (size_t i = 0; i < n; ++i) {
      store::Item it;
      it.Name = "item" + std::to_string(Below(n + 2));  // names may repeat
      it.Kind = OneIn(3) ? "file" : "kv";
      it.Value = Value();
      it.Classification = OneIn(10) ? "configuration" : (OneIn(2) ? "" : "confidential");
      items.push_back(std::move(it));
    }
    return items;
  }

  // `n` items with values of 8 to 31 bytes from a wider alphabet, so they seldom overlap: two
  // hundred give a needle set large enough to compile in the background.
  std::vector<store::Item> ManyItems(size_t n) {
    std::vector<store::Item> items;
    for (size_t i = 0; i < n; ++i) {
      std::string v;
      for (size_t len = 8 + Below(24); v.size() < len;) v += "abAB01_-/+"[Below(10)];
      store::Item it;
      it.Name = "v" + std::to_string(i);
      it.Kind = "kv";
      it.Value = v;
      items.push_back(std::move(it));
    }
    return items;
  }

  // About `len` bytes of filler, forms of the values, fragments of forms and markers, and (with
  // `escapes`) terminal escape sequences, also inside forms.
  std::string Text(const std::vector<store::Item>& items, size_t len, bool escapes) {
    static const std::vector<std::string> kEscapes = {
        "\x1b[31m", "\x1b[0m", "\x1b[", "\x1b]0;title\x07", "\x1b]8;;http://x/\x1b\\", "\x1b",
        "\x1b]2;", "\x1bM", "\x1b(", "\x1b]x\x1bq", "\x1b[38;5;208m",
        // String introducers and terminators apart, and C1 controls, raw and in UTF-8.
        "\x1bX", "\x1bP", "\x07", "\x1b\\", "\x90", "\x9b", "\xc2\x9d",
        // Parameters whose final byte is what follows, and C1 strings with a C1 CSI inside.
        "\x1b[1", "\x1b[?2;", "\x9b\x31", "\x98", "\x9e\x9b\x31m",
        // Controls a terminal does not draw, a character taken back by backspace, and a
        // character above 0x7F inside a control sequence.
        "\x05", "\x0e", "\x7f", "#\b", "\x1b[1\xc3\xa9m"};
    static const std::string kFiller = "abcD] xyz[]_REDACTED\n";
    std::string out;
    while (out.size() < len) {
      size_t pick = Below(10);
      if (pick < 4 || items.empty()) {
        for (size_t k = 1 + Below(8); k > 0; --k) out += kFiller[Below(kFiller.size())];
      } else if (pick < 8) {
        const store::Item& it = items[Below(items.size())];
        std::vector<formDef> forms = buildForms(it.Value->view());
        std::string form = forms[Below(forms.size())].needle.str();
        if (OneIn(4)) form = form.substr(0, Below(form.size() + 1));
        if (escapes && OneIn(3) && !form.empty()) {
          form.insert(Below(form.size()), kEscapes[Below(kEscapes.size())]);
        }
        out += form;
      } else if (escapes) {
        out += kEscapes[Below(kEscapes.size())];
      } else {
        out += "[REDACTED]";
      }
    }
    return out;
  }

  // Cuts `text` into pieces of random sizes (many of one byte).
  std::vector<std::string> Chunks(const std::string& text) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size();) {
      size_t n = OneIn(3) ? 1 : 1 + Below(OneIn(4) ? 4096 : 40);
      out.push_back(text.substr(i, n));
      i += n;
    }
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace velk::redactor::oracle
