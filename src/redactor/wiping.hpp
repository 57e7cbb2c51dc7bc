// Storage for bytes of the text being redacted, values included: wiped before the heap gets it
// back, when a buffer grows as well as when it is dropped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "base/crypto.hpp"

namespace velk::redactor::detail {

// A string whose heap buffers are wiped before they are freed, also when it grows.
using wipingString =
    std::basic_string<char, std::char_traits<char>, base::detail::WipingAllocator<char>>;

// Gives `s` room for `n` bytes. A std::string that grows frees its old buffer as it is: here the
// bytes move into a larger buffer (at least twice the old one, so that appends stay cheap) and
// the old one is wiped before it is freed.
inline void reserveWiping(std::string& s, size_t n) {
  if (n <= s.capacity()) return;
  std::string bigger;
  bigger.reserve(std::max(n, 2 * s.capacity()));
  bigger.assign(s);
  base::SecureWipe(s.data(), s.capacity());
  s.swap(bigger);
}

// Wipes all of `s`'s buffer.
inline void wipeBuffer(std::string& s) { base::SecureWipe(s.data(), s.capacity()); }

}  // namespace velk::redactor::detail
