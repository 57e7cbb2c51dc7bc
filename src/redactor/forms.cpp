// The encoded forms of a managed value.
#include <algorithm>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "redactor/markers.hpp"
#include "redactor/redactor.hpp"

namespace velk::redactor {

using namespace std::literals;

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

base::SecretString toURLAlphabet(base::SecretString s) {
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

std::string_view withoutFill(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  return s;
}

// Every byte as two upper-case hex digits between `before` and `after`. The characters are
// written one by one: the affixes are a few bytes, too short to be worth a copy call each.
base::SecretString eachByteAsHex(std::string_view v, std::string_view before,
                                 std::string_view after) {
  base::SecretString out(v.size() * (2 + before.size() + after.size()), '\0');
  char* at = out.data();
  for (unsigned char b : v) {
    for (char c : before) *at++ = c;
    *at++ = kUpperHex[b >> 4];
    *at++ = kUpperHex[b & 15];
    for (char c : after) *at++ = c;
  }
  return out;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Percent escaping: `keep(c)` says whether a byte stays as it is; with `spaceAsPlus` a space
// becomes "+". The length is counted first, so the needle holds no spare capacity.
template <typename Keep>
base::SecretString percentEscape(std::string_view v, Keep keep, bool spaceAsPlus) {
  size_t size = 0;
  for (unsigned char c : v) size += keep(c) || (spaceAsPlus && c == ' ') ? 1 : 3;
  base::SecretString out(size, '\0');
  char* at = out.data();
  for (unsigned char c : v) {
    if (keep(c)) {
      *at++ = static_cast<char>(c);
    } else if (spaceAsPlus && c == ' ') {
      *at++ = '+';
    } else {
      *at++ = '%';
      *at++ = kUpperHex[c >> 4];
      *at++ = kUpperHex[c & 15];
    }
  }
  return out;
}

// URL query escaping: a space becomes "+".
base::SecretString queryEscape(std::string_view v) { return percentEscape(v, isUnreserved, true); }

// URL path-segment escaping: "$&+:=@" also stay; "/", ";", ",", "?" and the space do not.
base::SecretString pathEscape(std::string_view v) {
  return percentEscape(
      v,
      [](unsigned char c) {
        return isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' ||
               c == '@';
      },
      false);
}

// RFC 4648 section 6 with "=" fill.
base::SecretString base32Std(std::string_view v) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  base::SecretString out((v.size() + 4) / 5 * 8, '\0');
  char* at = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(v.data());
  for (size_t i = 0; i < v.size(); i += 5) {
    size_t n = std::min<size_t>(5, v.size() - i);
    uint64_t block = 0;
    for (size_t j = 0; j < 5; ++j) block = (block << 8) | (j < n ? p[i + j] : 0);
    // Characters that carry input bits: ceil(8n / 5).
    size_t chars = (n * 8 + 4) / 5;
    for (size_t k = 0; k < 8; ++k) {
      *at++ = k < chars ? kAlphabet[(block >> (35 - 5 * k)) & 31] : '=';
    }
  }
  return out;
}

// The JSON string form without its quotes.
base::SecretString jsonBody(std::string_view v) {
  base::SecretString s = base::EncodeString(v);
  if (s.size() < 2) return {};
  s.pop_back();
  s.erase(0, 1);
  return s;
}

constexpr char kLowerHex[] = "0123456789abcdef";

// The JSON string body that most encoders write (and Python's with `ascii`): only the quotation
// mark, the backslash and bytes below 0x20 escaped (\b \f \n \r \t, else \u00xx), <, > and &
// left as they are. With `ascii` every character from 0x7F up is written as \uxxxx, one above
// U+FFFF as its surrogate pair. A byte that is not valid UTF-8 counts as U+FFFD.
base::SecretString jsonBodyPlain(std::string_view v, bool ascii) {
  base::SecretString out;
  out.reserve(v.size());
  auto escapeUnit = [&out](uint32_t u) {
    out += "\\u";
    for (int d = 3; d >= 0; --d) out += kLowerHex[(u >> (4 * d)) & 15];
  };
  for (size_t i = 0; i < v.size();) {
    const auto b = static_cast<unsigned char>(v[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20 || (ascii && b == 0x7F)) {
            escapeUnit(b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    const base::DecodedRune r = base::DecodeRune(v.substr(i));
    const bool invalid = r.rune == base::kRuneError && r.size == 1;
    if (!ascii) {
      out += invalid ? "\xEF\xBF\xBD"sv : v.substr(i, r.size);
    } else if (r.rune > 0xFFFF) {
      const uint32_t c = static_cast<uint32_t>(r.rune) - 0x10000;
      escapeUnit(0xD800 + (c >> 10));
      escapeUnit(0xDC00 + (c & 0x3FF));
    } else {
      escapeUnit(static_cast<uint32_t>(r.rune));
    }
    i += r.size;
  }
  return out;
}

// Whether `value` holds a byte on which the JSON forms differ: <, >, & or anything from 0x7F up.
bool jsonFormsMayDiffer(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x7F || b == '<' || b == '>' || b == '&') return true;
  }
  return false;
}

}  // namespace

bool IsManaged(const Secret& item) {
  return item.Confidential && item.Value.size() >= kMinManagedValueLen;
}

std::string encodeHTMLEntity(std::string_view value) {
  return eachByteAsHex(value, "&#x", ";").str();
}

std::string encodeDoublePercent(std::string_view value) {
  return eachByteAsHex(value, "%25", "").str();
}

namespace {

// The code points of `value` (each invalid byte as U+FFFD) with their hex digit counts: "\u"
// and the code point in upper-case hex, at least four digits.
template <typename Each>
void eachEscapedRune(std::string_view value, Each each) {
  while (!value.empty()) {
    const auto first = static_cast<unsigned char>(value.front());
    uint32_t cp = first;
    size_t size = 1;
    if (first >= 0x80) {
      const base::DecodedRune r = base::DecodeRune(value);
      cp = static_cast<uint32_t>(r.rune);
      size = r.size;
    }
    int digits = 4;
    while (digits < 8 && (cp >> (4 * digits)) != 0) ++digits;
    each(cp, digits);
    value.remove_prefix(size);
  }
}

}  // namespace

namespace {

base::SecretString unicodeEscaped(std::string_view value) {
  size_t size = 0;
  eachEscapedRune(value, [&size](uint32_t, int digits) { size += 2 + digits; });
  base::SecretString out(size, '\0');
  char* at = out.data();
  eachEscapedRune(value, [&at](uint32_t cp, int digits) {
    *at++ = '\\';
    *at++ = 'u';
    for (int d = digits - 1; d >= 0; --d) *at++ = kUpperHex[(cp >> (4 * d)) & 15];
  });
  return out;
}

}  // namespace

std::string encodeUnicodeEscape(std::string_view value) { return unicodeEscaped(value).str(); }

namespace {

// The number of forms of one non-empty byte string in the table; further JSON forms follow
// where they differ from every needle before them.
constexpr size_t kFormsPerValue = 14;

// Adds the JSON string bodies that other programs' encoders write, each only when it differs
// from every needle in `forms` so far: most encoders leave <, > and & (and U+2028, U+2029) as
// they are; Python's default also escapes everything from 0x7F up. A value that they all write
// alike costs nothing more.
void addOtherJSONForms(std::string_view value, std::vector<formDef>& forms) {
  if (!jsonFormsMayDiffer(value)) return;
  for (bool ascii : {false, true}) {
    base::SecretString needle = jsonBodyPlain(value, ascii);
    const bool seen = std::any_of(forms.begin(), forms.end(),
                                  [&](const formDef& f) { return f.needle == needle.view(); });
    if (!seen) forms.push_back({std::move(needle), kMarkerJSON});
  }
}

// Appends the forms of one exact byte string to `forms`: the table's in order, then the other
// JSON forms that differ from all before them.
// Each form is built in place and moved in: a hook run builds them for thousands of values.
void appendFormsOf(std::string_view value, std::vector<formDef>& forms) {
  forms.reserve(forms.size() + kFormsPerValue + 2);
  auto add = [&forms](base::SecretString needle, std::string_view marker) {
    if (!needle.empty()) forms.push_back({std::move(needle), marker});
  };
  const base::SecretString b64 = base::Base64Encode(value);
  const base::SecretString b64u = toURLAlphabet(b64);
  const std::string_view b64Bare = withoutFill(b64.view());
  const std::string_view b64uBare = withoutFill(b64u.view());
  add(base::SecretString(value), kMarkerRaw);
  add(b64, kMarkerB64);
  add(b64u, kMarkerB64U);
  add(base::SecretString(b64Bare), kMarkerB64);
  add(base::SecretString(b64uBare), kMarkerB64U);
  add(base::HexEncode(value), kMarkerHex);
  add(eachByteAsHex(value, "", ""), kMarkerHex);
  add(queryEscape(value), kMarkerURL);
  add(pathEscape(value), kMarkerURL);
  add(base32Std(value), kMarkerB32);
  add(eachByteAsHex(value, "&#x", ";"), kMarkerHTML);
  add(eachByteAsHex(value, "%25", ""), kMarkerDPE);
  add(unicodeEscaped(value), kMarkerUNI);
  add(jsonBody(value), kMarkerJSON);
  addOtherJSONForms(value, forms);
}

// `value` without the carriage returns and line feeds it ends in.
std::string_view withoutTrailingLineEnds(std::string_view value) {
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  return value;
}

}  // namespace

std::vector<formDef> buildForms(std::string_view value) {
  std::vector<formDef> forms;
  appendFormsOf(value, forms);
  // A value read from a file usually ends in a newline that programs drop when they print or
  // store it; the value without it is searched for too, after the whole value's forms so that
  // an occurrence with the newline still becomes one marker.
  std::string_view bare = withoutTrailingLineEnds(value);
  if (bare.size() != value.size() && bare.size() >= kMinManagedValueLen) {
    appendFormsOf(bare, forms);
  }
  return forms;
}

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The base64 characters that `value` alone decides when it starts `skip` bytes (0 to 2) into a
// group of three in a longer text: the characters that also carry bits of the bytes before or
// after it are left out.
base::SecretString base64Inside(std::string_view value, size_t skip, const char* alphabet) {
  const size_t bits = 8 * (skip + value.size());
  const size_t first = (8 * skip + 5) / 6;
  const size_t end = bits / 6;
  base::SecretString out;
  if (end <= first) return out;
  out.reserve(end - first);
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  for (size_t c = first; c < end; ++c) {
    // Character c holds bits 6c to 6c+5 of the text, which lie in at most two bytes.
    const size_t bit = 6 * c - 8 * skip;
    const size_t byte = bit / 8;
    const unsigned hi = p[byte];
    const unsigned lo = byte + 1 < value.size() ? p[byte + 1] : 0;
    const unsigned pair = (hi << 8) | lo;
    out += alphabet[(pair >> (10 - bit % 8)) & 63];
  }
  return out;
}

// The base32 characters that `value` alone decides when it begins a longer text (`echo "$V" |
// base32`): the first 8n/5 of its own base32, rounded down; empty when that is its whole base32
// without fill (the form list has it).
base::SecretString base32Leading(std::string_view value) {
  const size_t decided = value.size() * 8 / 5;
  if (value.size() % 5 == 0) return {};
  base::SecretString out = base32Std(value);
  out.resize(decided);
  return out;
}

// `value` with every line feed that has no carriage return before it written as CR LF; empty
// when that changes nothing.
base::SecretString withCRLF(std::string_view value) {
  base::SecretString out;
  out.reserve(value.size() + static_cast<size_t>(std::count(value.begin(), value.end(), '\n')));
  bool changed = false;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\n' && (i == 0 || value[i - 1] != '\r')) {
      out += '\r';
      changed = true;
    }
    out += value[i];
  }
  return changed ? std::move(out) : base::SecretString();
}

// The forms under which `value` appears inside a longer encoded text, or printed with CR LF
// line ends: the raw value with CR LF line ends; the base64 characters it decides at each of the
// three positions in a group of three, in the standard and the URL-safe alphabet; the base32
// characters it decides at the start of a longer text. (Base64, base32 and hex broken into lines
// are found by searching their forms with the line breaks taken out.)
void addContextForms(std::string_view value, std::vector<formDef>& forms) {
  auto add = [&forms](base::SecretString needle, std::string_view marker) {
    if (!needle.empty()) forms.push_back({std::move(needle), marker});
  };
  add(withCRLF(value), kMarkerRaw);
  for (size_t skip = 0; skip < 3; ++skip) add(base64Inside(value, skip, kStdAlphabet), kMarkerB64);
  for (size_t skip = 0; skip < 3; ++skip) {
    add(base64Inside(value, skip, kURLAlphabet), kMarkerB64U);
  }
  add(base32Leading(value), kMarkerB32);
}

}  // namespace

std::vector<formDef> redactionForms(std::string_view value) {
  std::vector<formDef> forms = buildForms(value);
  addContextForms(value, forms);
  std::string_view bare = withoutTrailingLineEnds(value);
  if (bare.size() != value.size() && bare.size() >= kMinManagedValueLen) {
    addContextForms(bare, forms);
  }
  return forms;
}

size_t NeedleCount(std::string_view value) {
  if (value.size() < kMinManagedValueLen) return 0;
  // No form of a non-empty value is empty.
  const std::string_view bare = withoutTrailingLineEnds(value);
  const bool withBare = bare.size() != value.size() && bare.size() >= kMinManagedValueLen;
  size_t count = kFormsPerValue * (withBare ? 2 : 1);
  if (!jsonFormsMayDiffer(value)) return count;
  // The other JSON forms count where they differ from every needle before them. Only the raw,
  // \u and JSON rows can equal one: the others are printable ASCII without a backslash, and a
  // JSON form that is such text is the raw bytes themselves. So those are the ones built.
  std::vector<formDef> kin;
  auto addKin = [&kin](std::string_view v) {
    kin.push_back({base::SecretString(v), kMarkerRaw});
    kin.push_back({unicodeEscaped(v), kMarkerUNI});
    kin.push_back({jsonBody(v), kMarkerJSON});
    const size_t before = kin.size();
    addOtherJSONForms(v, kin);
    return kin.size() - before;
  };
  count += addKin(value);
  if (withBare) count += addKin(bare);
  return count;
}

bool IsEncodingForm(const formDef& form) {
  return form.marker == kMarkerB64 || form.marker == kMarkerB64U || form.marker == kMarkerHex ||
         form.marker == kMarkerB32;
}

std::vector<std::string> WrappedNeedles(std::string_view value) {
  std::vector<std::string> out;
  if (value.size() < kMinManagedValueLen) return out;
  for (const formDef& f : redactionForms(value)) {
    // Base32 broken into lines is left to the output of programs (`base32` wraps at 76): the
    // scanner's needle count, and so the speed of the commit hook, stays as it was.
    if (!IsEncodingForm(f) || f.marker == kMarkerB32) continue;
    if (std::find(out.begin(), out.end(), f.needle.view()) == out.end()) {
      out.emplace_back(f.needle.view());
    }
  }
  return out;
}

std::vector<std::string> Needles(std::string_view value) {
  std::vector<std::string> out;
  if (value.size() < kMinManagedValueLen) return out;
  const std::vector<formDef> forms = buildForms(value);
  out.reserve(forms.size());
  for (const formDef& f : forms) out.emplace_back(f.needle.view());
  return out;
}

}  // namespace velk::redactor
