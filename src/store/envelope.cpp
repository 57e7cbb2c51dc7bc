// The vault envelope's JSON form, key derivation and sealing.
#include "store/envelope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/envelope_read.hpp"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/environment.hpp"
#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/quote.hpp"
#include "base/secret.hpp"
#include "store/config.hpp"
#include "store/envelope_record.hpp"
#include "store/errors.hpp"
#include "store/policy.hpp"
#include "store/state.hpp"
#include "store/state_text.hpp"

namespace velk::store {

namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Json;
using base::OrderedJson;
using base::Result;

Error boundError(std::string_view param, int64_t value, int64_t max) {
  return base::NewError("invalid kdf parameter {}={} (at most {} accepted)", param, value, max);
}

Error checkKeyLength(const kdfSpec& spec) {
  if (spec.keyLength != kKeyLength) {
    return base::NewError("invalid kdf parameter key_length={} (must be {})", spec.keyLength,
                          kKeyLength);
  }
  return {};
}

// --- Fast paths for the large members -------------------------------------------------------
// A vault file is mostly one long base64 string ("data"); the general JSON reader and base64
// decoder handle it a byte at a time, which costs more than the rest of an open once a vault
// holds a few hundred items. These readers accept only the plain common shape and report
// "not handled" for anything else, so the general readers decide every other input (and
// produce its exact error text).

// Objects of ASCII strings without escapes, integers, booleans and null; nothing else.
class PlainJsonReader {
 public:
  explicit PlainJsonReader(std::string_view text) : s_(text) {}

  std::optional<Json> read() {
    Json out;
    if (!value(out, 0)) return std::nullopt;
    skipSpace();
    if (i_ != s_.size()) return std::nullopt;
    return out;
  }

 private:
  static constexpr int kMaxDepth = 32;

  void skipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) {
      ++i_;
    }
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  // Whether any of the eight bytes of `w` ends or escapes a string or is not printable ASCII
  // (a byte below 0x20 or from 0x7f, a double quote, a backslash).
  static bool needsLook(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    auto hasZero = [](uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    const bool below = ((w - ones * 0x20) & ~w & highs) != 0;
    return (w & highs) != 0 || below || hasZero(w ^ (ones * 0x7f)) || hasZero(w ^ (ones * '"')) ||
           hasZero(w ^ (ones * '\\'));
  }
  bool string(std::string& out) {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    const size_t start = ++i_;
    // The sealed state is one string of megabytes: its plain stretches are passed over eight
    // bytes at a time, and the bytes of the first stretch that may not be plain one by one.
    while (i_ + 8 <= s_.size()) {
      uint64_t w;
      std::memcpy(&w, s_.data() + i_, sizeof w);
      if (needsLook(w)) break;
      i_ += 8;
    }
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out.assign(s_.data() + start, i_ - start);
        ++i_;
        return true;
      }
      if (c < 0x20 || c >= 0x7f || c == '\\') return false;
      ++i_;
    }
    return false;
  }
  bool integer(Json& out) {
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    const size_t digits = i_ - start;
    if (digits == 0 || digits > 18 || (digits > 1 && s_[start] == '0')) return false;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    int64_t v = 0;
    for (size_t k = start; k < i_; ++k) v = v * 10 + (s_[k] - '0');
    if (negative) {
      out = -v;
    } else {
      out = static_cast<uint64_t>(v);
    }
    return true;
  }
  bool value(Json& out, int depth) {
    skipSpace();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{') return object(out, depth + 1);
    if (c == '"') {
      std::string text;
      if (!string(text)) return false;
      out = std::move(text);
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return integer(out);
    if (literal("true")) {
      out = true;
    } else if (literal("false")) {
      out = false;
    } else if (literal("null")) {
      out = nullptr;
    } else {
      return false;
    }
    return true;
  }
  bool object(Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++i_;  // '{'
    out = Json::object();
    skipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      skipSpace();
      std::string key;
      if (!string(key)) return false;
      skipSpace();
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      ++i_;
      Json member;
      if (!value(member, depth)) return false;
      out[key] = std::move(member);  // a repeated name: the last one wins, as in the general reader
      skipSpace();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] != '}') return false;
      ++i_;
      return true;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

Result<Json> parseEnvelopeJson(std::string_view text) {
  if (auto plain = PlainJsonReader(text).read()) return std::move(*plain);
  return base::Parse(text);
}

// Standard padded base64 with nothing but the alphabet (no line breaks).
std::optional<base::Bytes> plainBase64(std::string_view text, base::ByteView prefix) {
  const size_t n = base::PlainBase64Size(text);
  if (n == 0 && !text.empty()) return std::nullopt;
  base::Bytes out(prefix.size() + n);
  std::copy_n(prefix.data(), prefix.size(), out.begin());
  if (!base::DecodePlainBase64(text, out.data() + prefix.size())) return std::nullopt;
  return out;
}

// The bytes of `text` after `prefix`, in one buffer.
Result<base::Bytes> decodeBase64(std::string_view text, base::ByteView prefix = {}) {
  if (auto plain = plainBase64(text, prefix)) return std::move(*plain);
  auto decoded = base::Base64Decode(text);
  if (!decoded || prefix.empty()) return decoded;
  decoded->insert(decoded->begin(), prefix.data(), prefix.data() + prefix.size());
  return decoded;
}

// Whether every byte of `text` is one of base64's: the letters, the digits, '+', '/' and '='.
// Megabytes of sealed state are checked on every write; a byte at a time the branches on random
// text cost several times what sixteen at a time do.
bool base64Alphabet(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i caseBit = _mm_set1_epi8(0x20), lowerA = _mm_set1_epi8('a'),
                zero = _mm_set1_epi8('0'), letters = _mm_set1_epi8(25), digits = _mm_set1_epi8(9),
                plus = _mm_set1_epi8('+'), slash = _mm_set1_epi8('/'), pad = _mm_set1_epi8('=');
  // An unsigned byte x is at most m where min(x, m) == x.
  auto atMost = [](__m128i x, __m128i m) { return _mm_cmpeq_epi8(_mm_min_epu8(x, m), x); };
  for (; i + 64 <= n; i += 64) {
    __m128i all = _mm_set1_epi8(-1);
    for (size_t k = 0; k < 64; k += 16) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + k));
      const __m128i letter = atMost(_mm_sub_epi8(_mm_or_si128(c, caseBit), lowerA), letters);
      const __m128i digit = atMost(_mm_sub_epi8(c, zero), digits);
      const __m128i sign = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(c, plus), _mm_cmpeq_epi8(c, slash)), _mm_cmpeq_epi8(c, pad));
      all = _mm_and_si128(all, _mm_or_si128(_mm_or_si128(letter, digit), sign));
    }
    if (_mm_movemask_epi8(all) != 0xFFFF) return false;
  }
#endif
  for (; i < n; ++i) {
    const unsigned char c = p[i];
    const bool letter = static_cast<unsigned char>((c | 0x20) - 'a') < 26;
    const bool digit = static_cast<unsigned char>(c - '0') < 10;
    if (!letter && !digit && c != '+' && c != '/' && c != '=') return false;
  }
  return true;
}

}  // namespace

// --- Records -------------------------------------------------------------------------------

template <typename V, base::RecordOf<envelopeHeader> R>
void Describe(V& v, R& r) {
  v.Int("version", r.version);
  v.Time("created_at", r.createdAt);
  v.Time("updated_at", r.updatedAt);
  v.Record("kdf", r.kdf);
  v.Record("password_wrap", r.passwordWrap);
  v.Record("convenience_wrap", r.convenienceWrap);
}

template <typename V, base::RecordOf<fileEnvelope> R>
void Describe(V& v, R& r) {
  v.Record("header", r.header);
  v.Record("data", r.data);
}

OrderedJson ToJson(const kdfSpec& spec) { return base::WriteRecord<sealedFileWriter>(spec); }
OrderedJson ToJson(const sealedBlob& blob) { return base::WriteRecord<sealedFileWriter>(blob); }

Error FromJson(const Json& obj, kdfSpec& out) {
  return base::ReadRecord<sealedFileReader>(obj, out, "kdfSpec");
}
Error FromJson(const Json& obj, sealedBlob& out) {
  return base::ReadRecord<sealedFileReader>(obj, out, "sealedBlob");
}

// --- Encoding --------------------------------------------------------------------------------

std::string EncodeEnvelope(const fileEnvelope& env) {
  // The sealed state is most of the file, and base64 needs no escaping: the envelope is encoded
  // with an empty ciphertext and the ciphertext put in its place, which gives the same bytes
  // without the general encoder's walk over megabytes. "data" is the last member and its
  // ciphertext the last string, so the last empty ciphertext in the text is the one to fill.
  const std::string& ciphertext = env.data.ciphertext;
  const bool plain = base64Alphabet(ciphertext);
  if (!plain || ciphertext.empty()) {
    return base::EncodeIndent(base::WriteRecord<sealedFileWriter>(env));
  }
  fileEnvelope shell;
  shell.header = env.header;
  shell.data.nonce = env.data.nonce;
  const std::string text = base::EncodeIndent(base::WriteRecord<sealedFileWriter>(shell));
  constexpr std::string_view kEmpty = "\"ciphertext\": \"\"";
  const size_t at = text.rfind(kEmpty);
  if (at == std::string::npos) return base::EncodeIndent(base::WriteRecord<sealedFileWriter>(env));
  const size_t split = at + kEmpty.size() - 1;  // before the closing quote
  std::string out;
  out.reserve(text.size() + ciphertext.size());
  out.append(text, 0, split);
  out += ciphertext;
  out.append(text, split);
  return out;
}

std::optional<kdfSpec> PeekKdfSpec(std::string_view prefix) {
  auto header = PeekHeader(prefix);
  if (!header) return std::nullopt;
  return std::move(header->kdf);
}

std::optional<envelopeHeader> PeekFileHeader(const base::Environment& env,
                                             const std::string& path) {
  auto fd = env.files.OpenRead(path);
  if (!fd) return std::nullopt;
  const base::UniqueFd owned(*fd);
  return PeekHeaderAt(*fd);
}

std::optional<envelopeHeader> PeekHeaderAt(int fd) {
  std::string prefix(kHeaderPeekSize, '\0');
  ssize_t n;
  do {
    n = ::pread(fd, prefix.data(), prefix.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  prefix.resize(static_cast<size_t>(n));
  return PeekHeader(prefix);
}

std::optional<envelopeHeader> PeekHeader(std::string_view prefix) {
  size_t i = 0;
  auto space = [&] {
    while (i < prefix.size() && (prefix[i] == ' ' || prefix[i] == '\n' || prefix[i] == '\r' ||
                                 prefix[i] == '\t')) {
      ++i;
    }
  };
  auto literal = [&](std::string_view word) {
    space();
    if (prefix.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  if (!literal("{") || !literal("\"header\"") || !literal(":")) return std::nullopt;
  space();
  const size_t start = i;
  size_t depth = 0;
  for (; i < prefix.size(); ++i) {
    const char c = prefix[i];
    if (c == '"') {
      for (++i; i < prefix.size() && prefix[i] != '"'; ++i) {
        if (prefix[i] == '\\') ++i;
      }
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return std::nullopt;
      if (--depth == 0) break;
    } else if (depth == 0) {
      return std::nullopt;  // the header is not an object
    }
  }
  if (i >= prefix.size()) return std::nullopt;
  const std::string header(prefix.substr(start, i + 1 - start));
  auto env = DecodeEnvelope("{\"header\":" + header + "}");
  if (!env) return std::nullopt;
  return std::move(env->header);
}

Result<fileEnvelope> DecodeEnvelope(std::string_view text) {
  auto parsed = parseEnvelopeJson(text);
  if (!parsed) return Fail(parsed.error());
  auto r =
      sealedFileReader::Taking(*parsed, "vault envelope", sealedFileReader::Numbers::withValue);
  fileEnvelope env;
  if (!r.err) Describe(r, env);
  if (r.err) return Fail(r.err);
  return env;
}

// --- Primitives ------------------------------------------------------------------------------

Result<base::Bytes> randomBytes(size_t n, const base::Environment& env) {
  base::Bytes out(n);
  if (Error e = env.random.Fill(std::span<uint8_t>(out.data(), out.size()))) {
    return Fail(Errorf(e, "read random bytes: {}", e));
  }
  return out;
}

Result<std::string> randomHex(size_t n, const base::Environment& env) {
  return base::RandomHex(n, [&env](std::span<uint8_t> out) -> Error {
    if (Error e = env.random.Fill(out)) return Errorf(e, "read random bytes: {}", e);
    return {};
  });
}

Result<sealedBlob> sealBytes(base::ByteView key, base::ByteView plaintext) {
  auto sealed = base::AesGcmSeal(key, plaintext);
  if (!sealed) return Fail(sealed.error());
  const base::Bytes& s = *sealed;
  if (s.size() < base::kAesGcmNonceSize) return Fail(base::NewError("invalid sealed output"));
  sealedBlob blob;
  blob.nonce = base::Base64Encode(base::ByteView(s.data(), base::kAesGcmNonceSize));
  blob.ciphertext = base::Base64Encode(
      base::ByteView(s.data() + base::kAesGcmNonceSize, s.size() - base::kAesGcmNonceSize));
  return blob;
}

namespace {

// The nonce and ciphertext of a blob, decoded and checked, opened under `key`.
Result<base::SecureBytes> openSealed(base::ByteView key, base::ByteView sealed) {
  auto plain = base::AesGcmOpen(key, sealed);
  if (!plain) {
    if (base::Is(plain.error(), base::ErrCipherAuth)) {
      return Fail(Errorf(ErrCipherAuthenticationFailed, "{}: cipher: message authentication failed",
                         ErrCipherAuthenticationFailed));
    }
    return Fail(plain.error());
  }
  return std::move(*plain);
}

}  // namespace

Result<base::SecureBytes> openBytes(base::ByteView key, std::string_view nonceText,
                                    std::string_view ciphertextText) {
  auto nonce = decodeBase64(nonceText);
  if (!nonce) return Fail(Errorf(nonce.error(), "decode nonce: {}", nonce.error()));
  // The nonce and the ciphertext, decoded into one buffer.
  auto sealed = decodeBase64(ciphertextText, *nonce);
  if (!sealed) return Fail(Errorf(sealed.error(), "decode ciphertext: {}", sealed.error()));
  if (nonce->size() != base::kAesGcmNonceSize) return Fail(base::NewError("invalid nonce size"));
  return openSealed(key, *sealed);
}

std::optional<base::Bytes> decodeSealed(const sealedBlob& blob) {
  if (base::PlainBase64Size(blob.nonce) != base::kAesGcmNonceSize) return std::nullopt;
  auto nonce = plainBase64(blob.nonce, {});
  if (!nonce) return std::nullopt;
  return plainBase64(blob.ciphertext, *nonce);
}

Result<kdfSpec> newKdfSpec(const base::Environment& env) {
  auto salt = randomBytes(kKdfSaltSize, env);
  if (!salt) return Fail(salt.error());
  kdfSpec spec;
  spec.name = "argon2id";
  spec.salt = base::Base64Encode(*salt);
  spec.keyLength = kKeyLength;
  spec.time = env.passwordHashing.time;
  spec.memory = env.passwordHashing.memoryKiB;
  spec.parallelism = static_cast<uint8_t>(env.passwordHashing.parallelism);
  return spec;
}

Result<PasswordWrapKey> derivePasswordWrap(std::string_view password,
                                           const base::Environment& env) {
  auto spec = newKdfSpec(env);
  if (!spec) return Fail(spec.error());
  auto key = deriveFromSpec(password, *spec, env);
  if (!key) return Fail(key.error());
  return PasswordWrapKey{std::move(*spec), std::move(*key)};
}

Error checkKdfSpec(const kdfSpec& spec) {
  auto salt = base::Base64Decode(spec.salt);
  if (!salt) return Errorf(salt.error(), "decode salt: {}", salt.error());
  if (spec.name == "argon2id") {
    if (spec.time == 0 || spec.memory == 0 || spec.parallelism == 0) {
      return base::NewError("invalid argon2id kdf params (time={} memory={} parallelism={})",
                            spec.time, spec.memory, spec.parallelism);
    }
    if (spec.time > kMaxArgon2Time) return boundError("time", spec.time, kMaxArgon2Time);
    if (spec.memory > kMaxArgon2MemoryKiB) {
      return boundError("memory", spec.memory, kMaxArgon2MemoryKiB);
    }
    if (spec.parallelism > kMaxArgon2Parallelism) {
      return boundError("parallelism", spec.parallelism, kMaxArgon2Parallelism);
    }
  } else if (spec.name == "pbkdf2-sha256" || spec.name.empty()) {
    if (spec.iterations <= 0) {
      return base::NewError("invalid pbkdf2 kdf params (iterations={})", spec.iterations);
    }
    if (spec.iterations > kMaxPbkdf2Iterations) {
      return boundError("iterations", spec.iterations, kMaxPbkdf2Iterations);
    }
  } else {
    return base::NewError("unknown kdf {} in envelope", base::Quote(spec.name));
  }
  return checkKeyLength(spec);
}

Result<base::SecureBytes> deriveFromSpec(std::string_view password, const kdfSpec& spec,
                                         const base::Environment& env) {
  if (Error e = checkKdfSpec(spec)) return Fail(e);
  auto salt = base::Base64Decode(spec.salt);
  if (!salt) return Fail(Errorf(salt.error(), "decode salt: {}", salt.error()));
  const auto keyLength = static_cast<uint32_t>(spec.keyLength);
  if (spec.name == "argon2id") {
    return env.passwordHashing.Argon2id(password, *salt, spec.time, spec.memory, spec.parallelism,
                                        keyLength);
  }
  return env.passwordHashing.Pbkdf2Sha256(password, *salt, static_cast<uint32_t>(spec.iterations),
                                          keyLength);
}

Result<sealedBlob> sealState(base::ByteView vaultKey, const State& state) {
  // The encoding holds every secret in clear.
  const base::SecretString plain = EncodeStateText(state);
  return sealBytes(vaultKey, plain);
}

namespace {
std::atomic<std::uint64_t> stateReads{0};
}  // namespace

std::uint64_t StateReads() { return stateReads.load(std::memory_order_relaxed); }

namespace {

// The state of the decrypted `plain`, or "decode state: ...".
Result<State> decryptedState(Result<base::SecureBytes> plain) {
  if (!plain) return Fail(plain.error());
  auto state = DecodeState(plain->view());
  if (!state) return Fail(Errorf(state.error(), "decode state: {}", state.error()));
  // An open vault always holds a normalised policy and the full effective configuration.
  state->policy = normalizePolicyDocument(std::move(state->policy));
  state->config = normalizeConfigDocument(state->config);
  return std::move(*state);
}

}  // namespace

Result<State> readState(base::ByteView vaultKey, std::string_view nonce,
                        std::string_view ciphertext) {
  stateReads.fetch_add(1, std::memory_order_relaxed);
  return decryptedState(openBytes(vaultKey, nonce, ciphertext));
}

Result<State> readSealedState(base::ByteView vaultKey, base::ByteView sealed) {
  stateReads.fetch_add(1, std::memory_order_relaxed);
  return decryptedState(openSealed(vaultKey, sealed));
}

}  // namespace velk::store
