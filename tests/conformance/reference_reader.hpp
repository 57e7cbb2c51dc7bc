// An outside reader and writer of velk's two byte-exact files, the audit log and the vault
// file: the one independent implementation of their formats that the tests hold velk against,
// checking both that velk's files read and verify here and that files written here open and
// verify in velk.
//
// It deliberately shares nothing with the code under test: its own JSON writer, its own time
// and base64 handling, OpenSSL and libargon2 called directly. Only nlohmann's parser is used
// to read JSON text. The audit verifier reports with the log's own message texts so that its
// verdicts can be compared with velk's one for one.
#pragma once

#include <argon2.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velk::conformance {

using OJson = nlohmann::ordered_json;

// --- JSON text -------------------------------------------------------------------------------

inline void HexByte(std::string& out, unsigned v) {
  static const char* kHex = "0123456789abcdef";
  out += kHex[(v >> 4) & 0xf];
  out += kHex[v & 0xf];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not start one.
inline size_t Utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xbf) return 0;
  return n;
}

// A JSON string by the written rules: \" \\ \b \f \n \r \t, other controls as \u00xx, < > & and
// U+2028/U+2029 escaped, each byte outside valid UTF-8 as \ufffd, everything else raw.
inline std::string RefString(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xa8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 3;
      continue;
    }
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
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
          HexByte(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// The shortest text that reads back as `x`: fixed notation for 1e-6 <= |x| < 1e21 (and 0),
// else d.ddde±X with no leading zeros in the exponent.
inline std::string RefDouble(double x) {
  if (!std::isfinite(x)) throw std::invalid_argument("not encodable");
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exp = std::stoi(sci.substr(e + 1));
  const double ax = std::fabs(x);
  if (ax >= 1e-6 && ax < 1e21) {
    const int point = exp + 1;
    const int n = static_cast<int>(digits.size());
    if (point <= 0) return sign + "0." + std::string(-point, '0') + digits;
    if (point >= n) return sign + digits + std::string(point - n, '0');
    return sign + digits.substr(0, point) + "." + digits.substr(point);
  }
  std::string out = sign + digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  out += exp < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(exp));
  return out;
}

enum class Keys { asGiven, sorted };
enum class Numbers { asGiven, doubles };

// Compact JSON of a parsed value. With Keys::sorted every object's members are written in
// ascending byte order of their keys; with Numbers::doubles every number is written as the
// double-precision value it reads as (how the log's verifier treats detail numbers).
inline std::string RefCompact(const OJson& v, Keys keys = Keys::asGiven,
                              Numbers numbers = Numbers::asGiven) {
  switch (v.type()) {
    case OJson::value_t::null:
      return "null";
    case OJson::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case OJson::value_t::string:
      return RefString(v.get_ref<const std::string&>());
    case OJson::value_t::number_integer:
      return numbers == Numbers::doubles ? RefDouble(static_cast<double>(v.get<std::int64_t>()))
                                         : std::to_string(v.get<std::int64_t>());
    case OJson::value_t::number_unsigned:
      return numbers == Numbers::doubles ? RefDouble(static_cast<double>(v.get<std::uint64_t>()))
                                         : std::to_string(v.get<std::uint64_t>());
    case OJson::value_t::number_float:
      return RefDouble(v.get<double>());
    case OJson::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        out += RefCompact(v[i], keys, numbers);
      }
      return out + "]";
    }
    case OJson::value_t::object: {
      std::vector<std::string> names;
      for (auto it = v.begin(); it != v.end(); ++it) names.push_back(it.key());
      if (keys == Keys::sorted) {
        std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
          return std::lexicographical_compare(
              a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
                return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
              });
        });
      }
      std::string out = "{";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ',';
        out += RefString(names[i]) + ":" + RefCompact(v.at(names[i]), keys, numbers);
      }
      return out + "}";
    }
    default:
      throw std::invalid_argument("unexpected JSON value");
  }
}

// Two-space indented JSON, ": " after names, empty objects and arrays kept as {} and [].
inline std::string RefIndented(const OJson& v, const std::string& indent = "") {
  if (v.is_object() && !v.empty()) {
    std::string out = "{\n";
    size_t i = 0;
    for (auto it = v.begin(); it != v.end(); ++it, ++i) {
      out += indent + "  " + RefString(it.key()) + ": " + RefIndented(it.value(), indent + "  ");
      out += i + 1 < v.size() ? ",\n" : "\n";
    }
    return out + indent + "}";
  }
  if (v.is_array() && !v.empty()) {
    std::string out = "[\n";
    for (size_t i = 0; i < v.size(); ++i) {
      out += indent + "  " + RefIndented(v[i], indent + "  ");
      out += i + 1 < v.size() ? ",\n" : "\n";
    }
    return out + indent + "]";
  }
  return RefCompact(v);
}

// Parses JSON text; nullopt (with the parser's message in `why`) when it is not JSON.
inline std::optional<OJson> RefParse(std::string_view text, std::string* why = nullptr) {
  try {
    return OJson::parse(text);
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    return std::nullopt;
  }
}

// The member names of an object in file order.
inline std::vector<std::string> MemberNames(const OJson& obj) {
  std::vector<std::string> names;
  for (auto it = obj.begin(); it != obj.end(); ++it) names.push_back(it.key());
  return names;
}

// --- Times -----------------------------------------------------------------------------------

// The canonical form of a UTC RFC 3339 time "YYYY-MM-DDTHH:MM:SS[.f]Z" (one to nine fraction
// digits): trailing zeros of the fraction removed, no point when nothing is left. nullopt for
// any other text (offsets included: the files hold UTC only).
inline std::optional<std::string> CanonicalTime(std::string_view s) {
  if (s.size() < 20 || s.back() != 'Z') return std::nullopt;
  const std::string_view pattern = "dddd-dd-ddTdd:dd:dd";
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != pattern[i]) return std::nullopt;
  }
  std::string out(s.substr(0, 19));
  std::string_view rest = s.substr(19, s.size() - 20);
  if (!rest.empty()) {
    if (rest[0] != '.' || rest.size() < 2 || rest.size() > 10) return std::nullopt;
    std::string frac(rest.substr(1));
    for (char c : frac)
      if (c < '0' || c > '9') return std::nullopt;
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) out += "." + frac;
  }
  return out + "Z";
}

inline bool IsCanonicalTime(const OJson& v) {
  if (!v.is_string()) return false;
  auto c = CanonicalTime(v.get<std::string>());
  return c && *c == v.get<std::string>();
}

// --- Bytes -----------------------------------------------------------------------------------

inline bool IsLowerHex(std::string_view s, size_t len) {
  return s.size() == len && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

inline std::string ToHex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) HexByte(out, c);
  return out;
}

// Standard base64 with padding, strictly; nullopt for anything else.
inline std::optional<std::string> RefBase64Decode(std::string_view s) {
  static const std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    unsigned v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = s[i + k];
      unsigned d = 0;
      if (c == '=') {
        if (i + 4 != s.size() || k < 2) return std::nullopt;
        ++pad;
      } else {
        if (pad) return std::nullopt;
        const size_t pos = kAlphabet.find(c);
        if (pos == std::string_view::npos) return std::nullopt;
        d = static_cast<unsigned>(pos);
      }
      v = (v << 6) | d;
    }
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

inline std::string RefBase64Encode(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

inline std::string Sha256Raw(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

inline std::string HmacSha256Raw(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

// AES-256-GCM: sealed = ciphertext || 16-byte tag, no additional data. nullopt when the key,
// the nonce or the tag is wrong.
inline std::optional<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                                             std::string_view sealed) {
  if (key.size() != 32 || nonce.size() != 12 || sealed.size() < 16) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(sealed.size() - 16, '\0');
  int len = 0;
  int total = 0;
  bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(sealed.data()),
                        static_cast<int>(out.size())) == 1;
  total = len;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                 const_cast<char*>(sealed.data() + out.size())) == 1;
  ok = ok &&
       EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + total, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// Gives {nonce, ciphertext || tag} under a fresh random nonce.
inline std::pair<std::string, std::string> AesGcmSeal(std::string_view key,
                                                      std::string_view plain) {
  std::string nonce(12, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + 16, '\0');
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return {nonce, out};
}

inline std::optional<std::string> Argon2idRaw(std::string_view password, std::string_view salt,
                                              uint32_t time, uint32_t memoryKiB, uint32_t lanes,
                                              size_t keyLen) {
  std::string out(keyLen, '\0');
  const int rc = argon2id_hash_raw(time, memoryKiB, lanes, password.data(), password.size(),
                                   salt.data(), salt.size(), out.data(), keyLen);
  if (rc != ARGON2_OK) return std::nullopt;
  return out;
}

inline std::string Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                                size_t keyLen) {
  std::string out(keyLen, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(),
                    static_cast<int>(keyLen), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// --- Audit log -------------------------------------------------------------------------------

// The lines of a log file: split at "\n", one trailing "\r" dropped, a last line without "\n"
// kept.
inline std::vector<std::string> RefLines(std::string_view file) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < file.size()) {
    size_t nl = file.find('\n', start);
    const bool last = nl == std::string_view::npos;
    std::string_view line = file.substr(start, last ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (last) break;
    start = nl + 1;
  }
  return lines;
}

struct RefEvent {
  std::int64_t sequence = 0;
  std::string timestamp = "0001-01-01T00:00:00Z";  // hashed and written in its canonical form
  std::string type, actor;
  OJson details;  // null or an object
  std::string prevHash, hash, scheme;
};

// Decodes one line; nullopt with the reason in `why` when it does not decode. Members other
// than the eight are ignored; a missing member keeps its zero value.
inline std::optional<RefEvent> RefDecodeEvent(std::string_view line, std::string* why) {
  auto v = RefParse(line, why);
  if (!v) return std::nullopt;
  if (!v->is_object()) {
    *why = "not an object";
    return std::nullopt;
  }
  RefEvent e;
  auto text = [&](const char* name, std::string& out) {
    if (!v->contains(name) || (*v)[name].is_null()) return true;
    if (!(*v)[name].is_string()) return false;
    out = (*v)[name].get<std::string>();
    return true;
  };
  if (v->contains("sequence") && !(*v)["sequence"].is_null()) {
    if (!(*v)["sequence"].is_number_integer()) {
      *why = "sequence is not an integer";
      return std::nullopt;
    }
    e.sequence = (*v)["sequence"].get<std::int64_t>();
  }
  std::string ts;
  if (!text("timestamp", ts) || !text("type", e.type) || !text("actor", e.actor) ||
      !text("prev_hash", e.prevHash) || !text("hash", e.hash) || !text("scheme", e.scheme)) {
    *why = "a text member is not a string";
    return std::nullopt;
  }
  if (v->contains("timestamp") && !(*v)["timestamp"].is_null()) {
    auto canonical = CanonicalTime(ts);
    if (!canonical) {
      *why = "bad timestamp";
      return std::nullopt;
    }
    e.timestamp = *canonical;
  }
  if (v->contains("details")) {
    e.details = (*v)["details"];
    if (!e.details.is_null() && !e.details.is_object()) {
      *why = "details is not an object";
      return std::nullopt;
    }
  }
  return e;
}

// The hashed bytes: {"sequence","timestamp","type","actor" unless empty,"details" unless
// absent or empty,"prev_hash"} compact; the timestamp canonical, detail members sorted at
// every depth, detail numbers written as the doubles they read as.
inline std::string RefHashedBytes(const RefEvent& e) {
  const std::string timestamp = CanonicalTime(e.timestamp).value_or(e.timestamp);
  std::string out = "{\"sequence\":" + std::to_string(e.sequence) +
                    ",\"timestamp\":" + RefString(timestamp) + ",\"type\":" + RefString(e.type);
  if (!e.actor.empty()) out += ",\"actor\":" + RefString(e.actor);
  if (e.details.is_object() && !e.details.empty())
    out += ",\"details\":" + RefCompact(e.details, Keys::sorted, Numbers::doubles);
  return out + ",\"prev_hash\":" + RefString(e.prevHash) + "}";
}

inline std::string RefHash(std::string_view key, const RefEvent& e) {
  const std::string bytes = RefHashedBytes(e);
  return ToHex(key.empty() ? Sha256Raw(bytes) : HmacSha256Raw(key, bytes));
}

// The line a writer following the hashing rules makes for `e` (without its newline): the
// hashed bytes with ,"hash":..,"scheme":.. before the closing brace, "sha256" without a key and
// "hmac-sha256-v1" with one. Sets e's scheme and hash to those written.
inline std::string RefWriteLine(RefEvent& e, std::string_view key) {
  e.scheme = key.empty() ? "sha256" : "hmac-sha256-v1";
  e.hash = RefHash(key, e);
  std::string line = RefHashedBytes(e);
  line.pop_back();
  return line + ",\"hash\":" + RefString(e.hash) + ",\"scheme\":" + RefString(e.scheme) + "}";
}

struct RefReport {
  bool ok = false;
  std::int64_t total = 0;
  std::optional<std::int64_t> firstCorruptionAt;
  std::string err;  // the message; for a decoding failure only "decode audit event: "
  std::int64_t unauthenticated = 0;
  std::optional<std::int64_t> firstUnauthenticatedAt;
};

inline std::string QuoteSimple(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Verifies a whole log file with `key` (empty: no key installed).
inline RefReport RefVerify(std::string_view file, std::string_view key) {
  RefReport r;
  std::int64_t n = 0;
  std::string prev;
  bool keyedSeen = false;
  auto fail = [&](std::int64_t at, std::string msg) {
    r.ok = false;
    r.total = n;
    r.firstCorruptionAt = at;
    r.err = std::move(msg);
    r.unauthenticated = 0;
    r.firstUnauthenticatedAt.reset();
    return r;
  };
  for (const std::string& line : RefLines(file)) {
    std::string why;
    auto e = RefDecodeEvent(line, &why);
    if (!e) return fail(n + 1, "decode audit event: ");
    ++n;
    const std::string seq = std::to_string(e->sequence);
    if (e->sequence != n) return fail(n, "audit sequence mismatch at " + seq);
    if (e->prevHash != prev) return fail(e->sequence, "audit chain mismatch at " + seq);
    std::string useKey;
    if (e->scheme == "hmac-sha256-v1") {
      if (key.empty())
        return fail(e->sequence, "audit scheme at " + seq + ": hmac key not installed for scheme " +
                                     QuoteSimple(e->scheme));
      useKey = key;
    } else if (!e->scheme.empty() && e->scheme != "sha256") {
      return fail(e->sequence,
                  "audit scheme at " + seq + ": unknown audit scheme " + QuoteSimple(e->scheme));
    }
    if (RefHash(useKey, *e) != e->hash) return fail(e->sequence, "audit hash mismatch at " + seq);
    if (e->scheme == "hmac-sha256-v1") {
      keyedSeen = true;
    } else if (keyedSeen) {
      ++r.unauthenticated;
      if (!r.firstUnauthenticatedAt) r.firstUnauthenticatedAt = e->sequence;
    }
    prev = e->hash;
  }
  r.ok = true;
  r.total = n;
  return r;
}

}  // namespace velk::conformance
