#include "redactor/wrapped.hpp"

#include <algorithm>
#include <bit>

#include "base/secret.hpp"

namespace velk::redactor::detail {

namespace {

constexpr uint64_t kGramMix = 0x9E3779B97F4A7C15ull;

inline uint32_t gram(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  return a | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
         static_cast<uint32_t>(d) << 24;
}

inline size_t gramBit(uint32_t g, unsigned shift) {
  return static_cast<size_t>((g * kGramMix) >> shift);
}

inline void setBit(std::vector<uint64_t>& bits, size_t b) { bits[b / 64] |= uint64_t{1} << (b % 64); }
inline bool testBit(const std::vector<uint64_t>& bits, size_t b) {
  return ((bits[b / 64] >> (b % 64)) & 1) != 0;
}

}  // namespace

void WrappedScanner::prepare(const NeedleSet& set) {
  if (gramsOf_ == &set) return;
  size_t grams = 0;
  for (size_t i = 0; i < set.size(); ++i) grams += set.needle(i).size();
  const size_t bits = std::bit_ceil(std::clamp<size_t>(grams * 16, 4096, size_t{1} << 24));
  gramShift_ = 64 - static_cast<unsigned>(std::countr_zero(bits));
  quads_.assign(bits / 64, 0);
  heads_.assign(bits / 64, 0);
  tails_.assign(bits / 64, 0);
  pairs_.assign(65536 / 64, 0);
  for (size_t i = 0; i < set.size(); ++i) {
    const auto* n = reinterpret_cast<const unsigned char*>(set.needle(i).data());
    const size_t len = set.needle(i).size();
    for (size_t k = 0; k + 1 < len; ++k) setBit(pairs_, n[k] | static_cast<size_t>(n[k + 1]) << 8);
    if (len < 3) continue;
    for (size_t k = 0; k + 4 <= len; ++k) {
      setBit(quads_, gramBit(gram(n[k], n[k + 1], n[k + 2], n[k + 3]), gramShift_));
    }
    setBit(heads_, gramBit(gram(n[0], n[1], n[2], 0), gramShift_));
    setBit(tails_, gramBit(gram(n[len - 3], n[len - 2], n[len - 1], 0), gramShift_));
  }
  gramsOf_ = &set;
}

bool WrappedScanner::mayJoin(const char* p, size_t n, size_t lf, size_t e) const {
  // Two encoding bytes before the breaks and two after, each side skipping further breaks; 0
  // where there is none.
  unsigned char before[2] = {0, 0}, after[2] = {0, 0};
  for (size_t i = lf, k = 0; i > 0 && k < 2;) {
    const auto c = static_cast<unsigned char>(p[--i]);
    if (isLineBreak(static_cast<char>(c))) continue;
    if (!isEncodingByte(c)) break;
    before[k++] = c;
  }
  for (size_t i = e, k = 0; i < n && k < 2; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (isLineBreak(static_cast<char>(c))) continue;
    if (!isEncodingByte(c)) break;
    after[k++] = c;
  }
  if (before[0] == 0 || after[0] == 0) return false;
  // A needle with two bytes or more on each side holds all four; one with a single byte before
  // begins with it and the two after; one with a single byte after ends with the two before.
  if (before[1] != 0 && after[1] != 0 &&
      testBit(quads_, gramBit(gram(before[1], before[0], after[0], after[1]), gramShift_))) {
    return true;
  }
  if (after[1] != 0 && testBit(heads_, gramBit(gram(before[0], after[0], after[1], 0), gramShift_))) {
    return true;
  }
  return before[1] != 0 &&
         testBit(tails_, gramBit(gram(before[1], before[0], after[0], 0), gramShift_));
}

size_t WrappedScanner::toText(size_t j) const {
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), j,
                             [](size_t x, const piece& p) { return x < p.joined; });
  --it;
  return it->text + (j - it->joined);
}

bool WrappedScanner::qualifies(std::string_view run, size_t minLen) {
  size_t encoded = 0;
  bool inner = false;  // a break with an encoding byte before it
  bool spans = false;  // ... and one after it
  for (char c : run) {
    if (isLineBreak(c)) {
      inner = inner || encoded > 0;
    } else {
      ++encoded;
      spans = spans || inner;
    }
  }
  return spans && encoded >= minLen;
}

void WrappedScanner::window(std::string_view text, size_t a, size_t b) {
  joined_.clear();
  pos_.clear();
  for (size_t i = a; i < b; ++i) {
    if (isLineBreak(text[i])) continue;
    joined_ += text[i];
    pos_.push_back(i);
  }
}

size_t WrappedScanner::HoldFrom(std::string_view text, const NeedleSet& set) {
  const size_t n = text.size();
  if (n == 0 || set.size() == 0) return n;
  // The trailing run of encoding bytes and breaks, as far back as a proper prefix can reach.
  size_t a = n;
  size_t encoded = 0;
  bool anyBreak = false;
  while (a > 0) {
    const char c = text[a - 1];
    if (isLineBreak(c)) {
      anyBreak = true;
    } else if (isEncodingByte(static_cast<unsigned char>(c)) && encoded + 1 < set.maxLen()) {
      ++encoded;
    } else {
      break;
    }
    --a;
  }
  if (!anyBreak || encoded == 0) return n;
  window(text, a, n);
  const PrefixIndex& prefixes = set.Prefixes();
  const std::string_view joined = joined_;
  for (size_t s = 0; s < joined.size(); ++s) {
    const std::string_view rest = joined.substr(s);
    // A rest without a break is the text as it came: its own check sees it.
    if (pos_.back() + 1 - pos_[s] == rest.size() && n - pos_.back() == 1) return n;
    if (prefixes.IsProperPrefix(rest)) return pos_[s];
  }
  return n;
}

WrappedScanner::~WrappedScanner() {
  base::SecureWipe(joined_.data(), joined_.capacity());
}

}  // namespace velk::redactor::detail
