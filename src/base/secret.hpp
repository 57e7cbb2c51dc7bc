// Text that holds a secret and wipes itself.
#pragma once

#include <compare>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "base/crypto.hpp"

namespace velk::base {

// Text that holds a secret (an item's value, the master password, a session token, a child's
// environment): a std::basic_string over the wiping allocator, so every heap buffer it gives
// back is wiped. Short text lives in a buffer inside the object that the allocator never sees;
// this class therefore also wipes its whole buffer (inline or heap, up to its capacity) when it
// is destroyed, and a moved-from string's buffer right after the move, so no copy of the text
// outlives the object that owns it. Built or assigned from a std::string rvalue it copies the
// text and wipes the source. It turns into plain text only when asked, so a plain copy of the text
// cannot be made unnoticed: `view()` says where the text is read, and `str()` gives a plain
// std::string for an API that needs one; whoever takes it wipes it. It cannot be printed:
// streaming one into a std::ostream or formatting one with fmt does not compile. Not safe to
// mutate from several threads at once.
class SecretString
    : public std::basic_string<char, std::char_traits<char>, detail::WipingAllocator<char>> {
  using Base = std::basic_string<char, std::char_traits<char>, detail::WipingAllocator<char>>;

 public:
  using Base::Base;
  SecretString() noexcept = default;
  SecretString(const SecretString&) = default;
  SecretString(SecretString&& o) noexcept : Base(std::move(o)) { o.wipeBuffer(); }
  SecretString(Base&& o) noexcept : Base(std::move(o)) { SecureWipe(o.data(), o.capacity()); }
  SecretString(std::string_view s) : Base(s.data(), s.size()) {}
  SecretString(const std::string& s) : Base(s.data(), s.size()) {}
  SecretString(std::string&& s) : Base(s.data(), s.size()) { SecureWipe(s.data(), s.capacity()); }
  ~SecretString() { wipeBuffer(); }

  SecretString& operator=(const SecretString&) = default;
  SecretString& operator=(SecretString&& o) noexcept {
    Base::operator=(std::move(o));
    o.wipeBuffer();
    return *this;
  }
  SecretString& operator=(std::string&& s) { return *this = SecretString(std::move(s)); }
  using Base::operator=;

  std::string_view view() const { return {data(), size()}; }
  // Hides the string's implicit conversion: a view of the text is asked for by name.
  explicit operator std::string_view() const noexcept { return view(); }
  // A plain copy; the caller takes over wiping it.
  std::string str() const { return std::string(data(), size()); }

  friend bool operator==(const SecretString& a, const SecretString& b) {
    return a.view() == b.view();
  }
  friend bool operator==(const SecretString& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SecretString& a, const char* b) { return a.view() == b; }
  friend bool operator==(const SecretString& a, const std::string& b) { return a.view() == b; }
  // Order against plain text (lookups by name in maps keyed by secret text).
  friend auto operator<=>(const SecretString& a, std::string_view b) { return a.view() <=> b; }

  // The standard library's stream output of any std::basic_string would print the text; this
  // exact match is chosen instead and refuses to compile.
  template <typename CharT, typename Traits>
  friend std::basic_ostream<CharT, Traits>& operator<<(std::basic_ostream<CharT, Traits>&,
                                                       const SecretString&) = delete;
  // fmt prints anything that its `to_string_view` (found by argument-dependent lookup) turns
  // into a view of characters, and would print this class through its base. This declaration is
  // the better match and yields no characters of any kind fmt prints, so fmt refuses to format
  // one. It is only ever named in fmt's type checks and never defined.
  struct Unprintable {
    using value_type = void;
  };
  friend Unprintable to_string_view(const SecretString&);

 private:
  void wipeBuffer() noexcept { SecureWipe(data(), capacity()); }
};

// A secret put into a JSON value becomes a JSON string holding its text, as a plain string
// would (without this the JSON library sees a sequence of characters and writes an array).
// The JSON value's copy is plain text: callers wipe it (`WipeStrings`) once they are done.
template <typename BasicJsonType>
void to_json(BasicJsonType& j, const SecretString& s) {
  j = typename BasicJsonType::string_t(s.data(), s.size());
}

// `Base64Decode` into a string that wipes itself; same errors.
Result<SecretString> Base64DecodeSecret(std::string_view text);

}  // namespace velk::base
