// An independent implementation of the audit chain's rules, written from the file format's
// description only (it shares no code with the audit package): a small JSON reader, the
// encoder habits the hash depends on, and a verifier and a writer for audit.jsonl files.
// Tests use it to check that our files verify elsewhere and that we accept files written
// elsewhere.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace refchain {

// Declared ahead because Object and Array name it while Value itself holds both; that cycle is
// what lets a document nest.
struct Value;
using Object = std::map<std::string, Value>;  // std::string orders by unsigned byte
using Array = std::vector<Value>;
// Both forms are needed: encodeNumber works from the double, while decodeLine takes the sequence
// from the text, since a double cannot hold each integer above 2^53 (9007199254740993 would become
// 9007199254740992).
struct Number {
  double value;
  std::string text;  // as written
};
// The null alternative comes first, so a default-made Value is null; object() relies on some
// default when it creates a map slot before assigning to it.
struct Value {
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v;
};

// --- UTF-8 -----------------------------------------------------------------------------

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none.
inline size_t validSequenceLength(std::string_view s, size_t i) {
  // Plain char may be signed, and then bytes from 0x80 up would be negative and fail the range
  // checks below.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  // These bounds apply to the second byte alone, where some lead bytes allow less than the full
  // continuation range; later bytes are checked against 0x80 to 0xBF.
  unsigned lo = 0x80, hi = 0xBF;
  // Leads 0xC0 and 0xC1 are left out because they could only spell ASCII in two bytes, an overlong
  // form.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // Below 0xA0 the three bytes would encode a code point under 0x800, which has a shorter form.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // Below 0x90 the form is overlong; in the next line, above 0x8F it would pass U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid. This must come before the reads of b(i +
  // 1) and beyond.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

// Spreads the code point over six-bit groups behind a lead byte: U+20AC gives 0xE0|2, 0x80|2 and
// 0x80|0x2C, the bytes E2 82 AC. It does not reject surrogates; string() replaces lone halves
// before calling.
inline void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// --- Reading JSON ------------------------------------------------------------------------

class Reader {
 public:
  // Keeps a view, so the text must outlive the Reader. The values it returns own their strings and
  // may outlive both.
  explicit Reader(std::string_view s) : s_(s) {}

  // Accepts exactly one value with optional whitespace around it, so "{} {}" fails. The cursor is
  // not reset, so a Reader serves one call.
  std::optional<Value> Document() {
    auto v = value();
    ws();
    if (!v || i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  // Moves the cursor only on a match, which lets callers try several words in turn. Near the end
  // substr returns a shorter piece, which simply compares unequal.
  bool lit(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  // Chooses the parser from the first character and leaves the cursor on it; the parsers for
  // strings, arrays and objects step over it themselves. Whatever matches nothing else goes to
  // number(), which rejects a start that is neither a digit nor a minus.
  std::optional<Value> value() {
    ws();
    if (i_ >= s_.size()) return std::nullopt;
    char c = s_[i_];
    if (c == '{') return object();
    if (c == '[') return array();
    if (c == '"') {
      auto str = string();
      if (!str) return std::nullopt;
      return Value{*str};
    }
    if (lit("true")) return Value{true};
    if (lit("false")) return Value{false};
    if (lit("null")) return Value{nullptr};
    return number();
  }
  // Walks the JSON grammar by hand before converting, because strtod alone would also take forms
  // JSON forbids, such as hex, "inf" or a leading plus.
  std::optional<Value> number() {
    size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    auto digits = [&] {
      size_t d = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - d;
    };
    // A leading zero ends the integer part. For "012" the number is 0, and the leftover "12" makes
    // the enclosing parser fail.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (digits() == 0) {
      return std::nullopt;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (digits() == 0) return std::nullopt;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) return std::nullopt;
    }
    std::string text(s_.substr(start, i_ - start));
    return Value{Number{std::strtod(text.c_str(), nullptr), text}};
  }
  // Advances past the digits it reads, even when it then fails, so a caller that wants to retry
  // must save the cursor first.
  std::optional<uint32_t> hex4() {
    if (i_ + 4 > s_.size()) return std::nullopt;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return std::nullopt;
    }
    return v;
  }
  std::optional<std::string> string() {
    ++i_;  // opening quote
    std::string out;
    while (i_ < s_.size()) {
      unsigned char c = s_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      // JSON allows control characters in strings only as escapes; a raw one fails the document.
      if (c < 0x20) return std::nullopt;
      if (c == '\\') {
        if (++i_ >= s_.size()) return std::nullopt;
        char e = s_[i_++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            auto cp = hex4();
            if (!cp) return std::nullopt;
            if (*cp >= 0xD800 && *cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
              size_t save = i_;
              i_ += 2;
              auto lo = hex4();
              if (lo && *lo >= 0xDC00 && *lo < 0xE000) {
                appendUtf8(out, 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00));
                break;
              }
              i_ = save;
            }
            appendUtf8(out, (*cp >= 0xD800 && *cp < 0xE000) ? 0xFFFD : *cp);
            break;
          }
          default:
            return std::nullopt;
        }
        continue;
      }
      size_t n = validSequenceLength(s_, i_);
      // An invalid byte is replaced singly and reading resumes at the next byte, so two bad bytes
      // give two U+FFFD.
      if (n == 0) {
        appendUtf8(out, 0xFFFD);
        ++i_;
      } else {
        out.append(s_.substr(i_, n));
        i_ += n;
      }
    }
    return std::nullopt;
  }
  std::optional<Value> array() {
    ++i_;
    Array out;
    ws();
    // An empty array is accepted only here. After a comma a value must follow, so "[1,]" fails.
    if (lit("]")) return Value{out};
    for (;;) {
      auto v = value();
      if (!v) return std::nullopt;
      out.push_back(*v);
      ws();
      if (lit("]")) return Value{out};
      if (!lit(",")) return std::nullopt;
    }
  }
  std::optional<Value> object() {
    ++i_;
    Object out;
    ws();
    if (lit("}")) return Value{out};
    for (;;) {
      ws();
      if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
      auto key = string();
      if (!key) return std::nullopt;
      ws();
      if (!lit(":")) return std::nullopt;
      auto v = value();
      if (!v) return std::nullopt;
      // A repeated key keeps its last value. The order of keys in the text is lost, as the map
      // sorts them.
      out[*key] = *v;
      ws();
      if (lit("}")) return Value{out};
      if (!lit(",")) return std::nullopt;
    }
  }

  std::string_view s_;
  // Byte offset of the next unread character; it never exceeds s_.size(), which the substr calls
  // require.
  size_t i_ = 0;
};

// --- Writing JSON by the chain's rules ---------------------------------------------------

inline std::string encodeString(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t n = validSequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
    } else if (s.substr(i, n) == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (s.substr(i, n) == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out + "\"";
}

// Shortest text that reads back as the same double; fixed notation for 1e-6 <= |x| < 1e21
// (and 0), else exponent notation with a signed exponent without leading zeros.
inline std::string encodeNumber(double x) {
  char buf[64];
  double a = std::fabs(x);
  // Zero is named apart because it lies below 1e-6 and would otherwise take the exponent form.
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string s(buf, r.ptr);  // like 1.5e-07 or 1e+21
  size_t e = s.find('e');
  std::string mantissa = s.substr(0, e);
  char sign = s[e + 1];
  // to_chars writes at least two exponent digits: 1.5e-07 splits into "1.5", '-' and "07", and is
  // joined again as 1.5e-7. The loop below keeps one digit at least.
  std::string exp = s.substr(e + 2);
  while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
  return mantissa + "e" + sign + exp;
}

// Writes without whitespace and with object keys in byte order, so equal details give equal bytes
// however the file spelled them: {"b": 1.0, "a": [2]} becomes {"a":[2],"b":1}.
inline std::string encodeValue(const Value& v) {
  struct Visitor {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Number& n) const { return encodeNumber(n.value); }
    std::string operator()(const std::string& s) const { return encodeString(s); }
    std::string operator()(const Array& a) const {
      std::string out = "[";
      for (size_t k = 0; k < a.size(); ++k) out += (k ? "," : "") + encodeValue(a[k]);
      return out + "]";
    }
    std::string operator()(const Object& o) const {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, val] : o) {
        out += (first ? "" : ",") + encodeString(key) + ":" + encodeValue(val);
        first = false;
      }
      return out + "}";
    }
  };
  return std::visit(Visitor{}, v.v);
}

// "2026-12-13T17:24:21.123400000Z" -> "2026-12-13T17:24:21.1234Z"; "…:21.000Z" -> "…:21Z".
inline std::string normalizeTimestamp(std::string t) {
  size_t dot = t.find('.');
  // Text without a fraction, or not ending in Z (such as a time with an offset), is returned
  // unchanged.
  if (dot == std::string::npos || t.empty() || t.back() != 'Z') return t;
  std::string frac = t.substr(dot + 1, t.size() - dot - 2);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return t.substr(0, dot) + (frac.empty() ? "" : "." + frac) + "Z";
}

// One audit record. Keys missing from the file leave their defaults here, so an empty string or
// object stands for absent.
struct Line {
  int64_t sequence = 0;
  std::string timestamp, type, actor, prevHash, hash, scheme;
  Object details;
};

// Builds the bytes the digest is taken over. The field order is fixed and independent of the file.
// The hash and scheme are left out, since a hash cannot cover itself; prev_hash is written even
// when empty, as on the first line, which ties each record to the one before.
inline std::string hashedBytes(const Line& l) {
  std::string out = "{\"sequence\":" + std::to_string(l.sequence) +
                    ",\"timestamp\":" + encodeString(normalizeTimestamp(l.timestamp)) +
                    ",\"type\":" + encodeString(l.type);
  // An empty actor, like empty details below, is omitted, so a line with "details":{} and one
  // without the key hash alike.
  if (!l.actor.empty()) out += ",\"actor\":" + encodeString(l.actor);
  if (!l.details.empty()) out += ",\"details\":" + encodeValue(Value{l.details});
  return out + ",\"prev_hash\":" + encodeString(l.prevHash) + "}";
}

inline std::string toHex(const unsigned char* p, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t k = 0; k < n; ++k) {
    out += hex[p[k] >> 4];
    out += hex[p[k] & 15];
  }
  return out;
}

// Picks plain SHA-256 for an empty key and HMAC-SHA-256 otherwise. Both fill 32 bytes, giving 64
// lower-case hex digits.
inline std::string digestHex(std::string_view key, std::string_view data) {
  unsigned char md[32];
  unsigned int len = 32;
  if (key.empty()) {
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  } else {
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  }
  return toHex(md, 32);
}

// Missing keys and unknown keys are tolerated, but a known string field or the sequence holding
// another JSON type rejects the whole line.
inline std::optional<Line> decodeLine(std::string_view text) {
  auto doc = Reader(text).Document();
  if (!doc) return std::nullopt;
  const Object* o = std::get_if<Object>(&doc->v);
  if (!o) return std::nullopt;
  Line l;
  auto str = [&](const char* key, std::string& field) {
    auto it = o->find(key);
    if (it == o->end()) return true;
    const std::string* s = std::get_if<std::string>(&it->second.v);
    if (!s) return false;
    field = *s;
    return true;
  };
  auto seq = o->find("sequence");
  if (seq != o->end()) {
    const Number* n = std::get_if<Number>(&seq->second.v);
    if (!n) return std::nullopt;
    l.sequence = std::stoll(n->text);
  }
  if (!str("timestamp", l.timestamp) || !str("type", l.type) || !str("actor", l.actor) ||
      !str("prev_hash", l.prevHash) || !str("hash", l.hash) || !str("scheme", l.scheme)) {
    return std::nullopt;
  }
  if (auto d = o->find("details"); d != o->end()) {
    // Details of another type, such as null, count as none and do not reject the line.
    if (const Object* details = std::get_if<Object>(&d->second.v)) l.details = *details;
  }
  return l;
}

// A final newline adds no extra line, but a blank line in the middle is kept as an empty string,
// which decodeLine then rejects.
inline std::vector<std::string> splitLines(std::string_view file) {
  std::vector<std::string> lines;
  while (!file.empty()) {
    size_t nl = file.find('\n');
    std::string_view line = file.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    // Needed to end the loop: npos + 1 wraps to 0, so nothing would be removed and the last line
    // would repeat forever.
    if (nl == std::string_view::npos) break;
    file.remove_prefix(nl + 1);
  }
  return lines;
}

struct Verdict {
  bool ok = false;
  int64_t entries = 0;   // lines accepted
  int64_t failedAt = 0;  // sequence number of the first bad line
  std::string message;
};

// Verifies a whole audit.jsonl; `key` is the HMAC key (empty: keyed lines cannot verify).
inline Verdict verify(std::string_view file, std::string_view key) {
  Verdict v;
  // Hash of the last verified line. It starts empty, so the first line must carry an empty
  // prev_hash.
  std::string prev;
  int64_t n = 0;
  for (const std::string& text : splitLines(file)) {
    auto line = decodeLine(text);
    if (!line) {
      v.entries = n;
      // The line gave no sequence to report, so its position in the file is used.
      v.failedAt = n + 1;
      v.message = "decode audit event";
      return v;
    }
    ++n;
    // The message names the sequence the line claims, and `at` may differ from it: a third line
    // claiming 5 gives failedAt 3 and "audit sequence mismatch at 5".
    auto fail = [&](int64_t at, std::string what) {
      v.entries = n;
      v.failedAt = at;
      v.message = what + " at " + std::to_string(line->sequence);
      return v;
    };
    // Sequences start at 1 and run without gaps or repeats. Past this check, the line's own
    // sequence equals its position.
    if (line->sequence != n) return fail(n, "audit sequence mismatch");
    if (line->prevHash != prev) return fail(line->sequence, "audit chain mismatch");
    // Stays empty for a line whose scheme is "sha256" or absent, which makes digestHex use the
    // plain hash even when the caller supplied a key. One file can thus mix both kinds.
    std::string_view lineKey;
    if (line->scheme == "hmac-sha256-v1") {
      if (key.empty()) return fail(line->sequence, "audit scheme");
      lineKey = key;
    } else if (!line->scheme.empty() && line->scheme != "sha256") {
      return fail(line->sequence, "audit scheme");
    }
    // The hash is recomputed from the decoded fields, so spacing and key order in the file do not
    // affect it.
    if (digestHex(lineKey, hashedBytes(*line)) != line->hash) {
      return fail(line->sequence, "audit hash mismatch");
    }
    prev = line->hash;
  }
  // An empty file also ends here, with zero entries.
  v.ok = true;
  v.entries = n;
  return v;
}

// One line as a writer following the rules would produce it (without the newline).
inline std::string writeLine(Line& l, std::string_view key) {
  // Fills in the scheme and hash on the caller's Line. The caller sets sequence and prevHash
  // beforehand, and can use the resulting hash as the next line's prevHash.
  l.scheme = key.empty() ? "sha256" : "hmac-sha256-v1";
  std::string body = hashedBytes(l);
  l.hash = digestHex(key, body);
  // Removes the closing brace so the hash and scheme can be added behind the fields they were
  // computed from.
  body.pop_back();
  return body + ",\"hash\":" + encodeString(l.hash) + ",\"scheme\":" + encodeString(l.scheme) + "}";
}

}  // namespace refchain
