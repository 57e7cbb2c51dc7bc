// The encoded forms of a managed value.
#include <algorithm>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "redactor/markers.hpp"
#include "redactor/redactor.hpp"

namespace velk::redactor {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

std::string toURLAlphabet(std::string s) {
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

std::string withoutFill(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Every byte as two upper-case hex digits between `before` and `after`.
std::string eachByteAsHex(std::string_view v, std::string_view before, std::string_view after) {
  std::string out(v.size() * (2 + before.size() + after.size()), '\0');
  char* at = out.data();
  for (unsigned char b : v) {
    at = std::copy(before.begin(), before.end(), at);
    *at++ = kUpperHex[b >> 4];
    *at++ = kUpperHex[b & 15];
    at = std::copy(after.begin(), after.end(), at);
  }
  return out;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void appendPercent(std::string& out, unsigned char b) {
  out += '%';
  out += kUpperHex[b >> 4];
  out += kUpperHex[b & 15];
}

// URL query escaping: a space becomes "+".
std::string queryEscape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (unsigned char c : v) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

// URL path-segment escaping: "$&+:=@" also stay; "/", ";", ",", "?" and the space do not.
std::string pathEscape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (unsigned char c : v) {
    if (isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

// RFC 4648 section 6 with "=" fill.
std::string base32Std(std::string_view v) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve((v.size() + 4) / 5 * 8);
  const auto* p = reinterpret_cast<const unsigned char*>(v.data());
  for (size_t i = 0; i < v.size(); i += 5) {
    size_t n = std::min<size_t>(5, v.size() - i);
    uint64_t block = 0;
    for (size_t j = 0; j < 5; ++j) block = (block << 8) | (j < n ? p[i + j] : 0);
    // Characters that carry input bits: ceil(8n / 5).
    size_t chars = (n * 8 + 4) / 5;
    for (size_t k = 0; k < 8; ++k) {
      out += k < chars ? kAlphabet[(block >> (35 - 5 * k)) & 31] : '=';
    }
  }
  return out;
}

// The JSON string form without its quotes.
std::string jsonBody(std::string_view v) {
  std::string s = base::EncodeString(v);
  if (s.size() < 2) return {};
  return s.substr(1, s.size() - 2);
}

}  // namespace

bool IsManaged(const Secret& item) {
  return item.Confidential && item.Value.size() >= kMinManagedValueLen;
}

std::string encodeHTMLEntity(std::string_view value) { return eachByteAsHex(value, "&#x", ";"); }

std::string encodeDoublePercent(std::string_view value) { return eachByteAsHex(value, "%25", ""); }

std::string encodeUnicodeEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size() * 6);
  while (!value.empty()) {
    base::DecodedRune r = base::DecodeRune(value);
    // "\u" and the code point in upper-case hex, at least four digits.
    const auto cp = static_cast<uint32_t>(r.rune);
    int digits = 4;
    while (digits < 8 && (cp >> (4 * digits)) != 0) ++digits;
    out += "\\u";
    for (int d = digits - 1; d >= 0; --d) out += kUpperHex[(cp >> (4 * d)) & 15];
    value.remove_prefix(r.size);
  }
  return out;
}

namespace {

// The number of forms of one non-empty byte string.
constexpr size_t kFormsPerValue = 14;

// The forms of one exact byte string, in table order (`kFormsPerValue` of them).
std::vector<formDef> formsOf(std::string_view value) {
  const std::string b64 = base::Base64Encode(value);
  const std::string b64u = toURLAlphabet(b64);
  const std::string hex = base::HexEncode(value);
  std::vector<formDef> forms = {
      {std::string(value), kMarkerRaw},
      {b64, kMarkerB64},
      {b64u, kMarkerB64U},
      {withoutFill(b64), kMarkerB64},
      {withoutFill(b64u), kMarkerB64U},
      {hex, kMarkerHex},
      {eachByteAsHex(value, "", ""), kMarkerHex},
      {queryEscape(value), kMarkerURL},
      {pathEscape(value), kMarkerURL},
      {base32Std(value), kMarkerB32},
      {encodeHTMLEntity(value), kMarkerHTML},
      {encodeDoublePercent(value), kMarkerDPE},
      {encodeUnicodeEscape(value), kMarkerUNI},
      {jsonBody(value), kMarkerJSON},
  };
  std::erase_if(forms, [](const formDef& f) { return f.needle.empty(); });
  return forms;
}

// `value` without the carriage returns and line feeds it ends in.
std::string_view withoutTrailingLineEnds(std::string_view value) {
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  return value;
}

}  // namespace

std::vector<formDef> buildForms(std::string_view value) {
  std::vector<formDef> forms = formsOf(value);
  // A value read from a file usually ends in a newline that programs drop when they print or
  // store it; the value without it is searched for too, after the whole value's forms so that
  // an occurrence with the newline still becomes one marker.
  std::string_view bare = withoutTrailingLineEnds(value);
  if (bare.size() != value.size() && bare.size() >= kMinManagedValueLen) {
    for (formDef& f : formsOf(bare)) forms.push_back(std::move(f));
  }
  return forms;
}

size_t NeedleCount(std::string_view value) {
  if (value.size() < kMinManagedValueLen) return 0;
  // No form of a non-empty value is empty.
  const size_t bare = withoutTrailingLineEnds(value).size();
  return kFormsPerValue * (bare != value.size() && bare >= kMinManagedValueLen ? 2 : 1);
}

std::vector<std::string> Needles(std::string_view value) {
  std::vector<std::string> out;
  if (value.size() < kMinManagedValueLen) return out;
  for (formDef& f : buildForms(value)) out.push_back(std::move(f.needle));
  return out;
}

}  // namespace velk::redactor
