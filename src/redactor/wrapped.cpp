#include "redactor/wrapped.hpp"

#include <algorithm>

#include "base/secret.hpp"

namespace velk::redactor::detail {

bool isEncodingByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '-' || c == '_' || c == '=';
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
