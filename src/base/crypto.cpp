/*
 * Wraps OpenSSL, libsodium and the Argon2 reference library for hashing, random bytes, AES-GCM,
 * password-based keys and Ed25519, and codes hex and base64 by hand. Calls share no state of their
 * own beyond constants built on first use; OpenSSL's per-thread error queue is the other thing
 * that carries over, so failure paths read or clear it. Sealing writes nonce, ciphertext and tag
 * into one buffer, and opening slices it by the same constants. Base64 decoding of secrets tries a
 * strict single pass first and falls back to a slower decoder that accepts line breaks and reports
 * where the input is wrong.
 */
#include "base/crypto.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <climits>
#include <memory>
#include <stdexcept>

#include "base/crypto_aad.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"

namespace velk::base {
namespace {

// OpenSSL and libsodium want a valid pointer even for empty input.
const uint8_t kEmpty[1] = {0};
// The pointer alone is replaced; callers still pass the view's own size, so the dummy byte is not
// counted as input.
const uint8_t* Ptr(ByteView b) { return b.data() ? b.data() : kEmpty; }

// These deleters let the handles below be released on every return path, including the early error
// returns.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The reason of the most recent OpenSSL failure (clears the thread's error queue).
std::string OpenSslReason() {
  // Takes the newest queue entry and then empties the queue, so that a later failure cannot report
  // this one's reason.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The key length in bytes picks the AES variant, so 16 and 24 work as well as 32. Callers turn
// null into `KeySizeError`.
const EVP_CIPHER* GcmCipher(size_t keyLen) {
  switch (keyLen) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

Error KeySizeError(size_t n) { return NewError("crypto/aes: invalid key size {}", n); }

// The message of a failed tag check; unwraps to ErrCipherAuth.
Error CipherAuthError() {
  // Used both for a message that is too short and for a tag that does not match, so callers see
  // the same error for either.
  return Errorf(ErrCipherAuth, "{}: cipher: message authentication failed", ErrCipherAuth);
}

// Runs EVP_{En,De}cryptUpdate over input of any length.
template <typename UpdateFn>
bool UpdateAll(EVP_CIPHER_CTX* ctx, UpdateFn update, uint8_t* out, const uint8_t* in, size_t n,
               size_t* written) {
  *written = 0;
  while (n > 0) {
    // OpenSSL takes lengths as `int`, so input goes in pieces of at most 1073741823 bytes; 3 GiB
    // takes four calls, the last for 3 bytes. GCM is a stream mode, so the cuts do not change the
    // output. Empty input makes no call and leaves `*written` at 0.
    int chunk = static_cast<int>(std::min<size_t>(n, INT_MAX / 2));
    int outLen = 0;
    if (update(ctx, out + *written, &outLen, in, chunk) != 1) return false;
    *written += static_cast<size_t>(outLen);
    in += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return true;
}

// sodium_init selects the CPU-specific code; when it fails the reference library is used.
bool SodiumReady() {
  // The static runs `sodium_init` once, even with several threads arriving together. It returns 1
  // when the library was already initialised, hence `>= 0` and not `== 0`.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// `crypto_pwhash` takes no salt length and reads exactly 16 bytes, so the caller must have checked
// the salt's size. The memory cost is widened to `size_t` before the multiplication: 4194304 KiB
// times 1024 would wrap to 0 in 32 bits.
Result<SecureBytes> Argon2idSodium(ByteView password, ByteView salt, uint32_t time,
                                   uint32_t memoryKiB, uint32_t keyLen) {
  SecureBytes out(keyLen);
  if (crypto_pwhash(out.data(), keyLen, reinterpret_cast<const char*>(Ptr(password)),
                    password.size(), Ptr(salt), time, size_t{memoryKiB} * 1024,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Fail(Error::New("argon2id: derivation failed"));
  }
  return out;
}

Result<SecureBytes> Argon2idReference(ByteView password, ByteView salt, uint32_t time,
                                      uint32_t memoryKiB, uint32_t parallelism, uint32_t keyLen) {
  // At least one byte is allocated so that the library gets a real buffer even for `keyLen` 0. It
  // still receives the true `keyLen` and rejects a length below its own minimum.
  SecureBytes out(std::max<uint32_t>(keyLen, 1));
  int rc = argon2id_hash_raw(time, memoryKiB, parallelism, Ptr(password), password.size(),
                             Ptr(salt), salt.size(), out.data(), keyLen);
  if (rc != ARGON2_OK) return Fail(NewError("argon2id: {}", argon2_error_message(rc)));
  out.resize(keyLen);
  return out;
}

// OpenSSL's raw private key is the 32-byte seed, not the 64-byte form. The result is null on
// failure, with the reason still in the error queue for the caller to read or clear.
Pkey Ed25519Key(ByteView seed32) {
  return Pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed32.data(), seed32.size()));
}

// Returns an empty result on failure. `Ed25519Sign` relies on that: an empty key differs in length
// from the expected one, so its comparison fails.
Bytes Ed25519PublicOf(EVP_PKEY* key) {
  Bytes pub(kEd25519PublicKeySize);
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1 || len != pub.size()) {
    ERR_clear_error();
    return {};
  }
  return pub;
}

}  // namespace

void SecureWipe(void* p, size_t n) {
  // glibc's explicit_bzero is its memset behind a compiler barrier: the same guarantee as
  // OPENSSL_cleanse at several times its speed (megabytes of plaintext are wiped per write).
  if (p != nullptr && n > 0) ::explicit_bzero(p, n);
}

Digest256 Sha256(ByteView data) {
  Digest256 out{};
  unsigned int len = 0;
  EVP_Digest(Ptr(data), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string Sha256Hex(ByteView data) { return HexEncode(Sha256(data)); }

Digest256 HmacSha256(ByteView key, ByteView data) {
  Digest256 out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), Ptr(key), static_cast<int>(key.size()), Ptr(data), data.size(), out.data(),
       &len);
  return out;
}

// Lengths are compared first and openly; only the contents are compared in time that does not
// depend on where they differ. Two empty views are equal.
bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(Ptr(a), Ptr(b), a.size()) == 0;
}

Error FillRandom(std::span<uint8_t> out) {
  uint8_t* p = out.data();
  size_t n = out.size();
  while (n > 0) {
    int chunk = static_cast<int>(std::min<size_t>(n, INT_MAX / 2));
    if (RAND_bytes(p, chunk) != 1) {
      // Earlier chunks may already be filled, so the whole buffer is wiped and a failed call
      // leaves no partly random data behind.
      SecureWipe(out.data(), out.size());
      return NewError("crypto/rand: {}", OpenSslReason());
    }
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return {};
}

// Throws when the generator fails, for callers that have no error path; use `FillRandom` to get
// the error as a value.
Bytes RandomBytes(size_t n) {
  Bytes out(n);
  if (Error err = FillRandom(out)) throw std::runtime_error(err.message());
  return out;
}

// Passes `FillRandom` to the overload below and turns its error into an exception.
std::string RandomHex(size_t nBytes) {
  auto hex = RandomHex(nBytes, FillRandom);
  if (!hex) throw std::runtime_error(hex.error().message());
  return std::move(*hex);
}

// Yields two characters per byte, so 16 bytes give 32 characters. An error from `source` is
// returned before anything is encoded.
Result<std::string> RandomHex(size_t nBytes, const RandomSource& source) {
  Bytes b(nBytes);
  if (Error err = source(b)) return Fail(err);
  std::string hex = HexEncode(b);
  // The raw bytes hold the same secret as the text, so this copy is wiped before it is freed.
  SecureWipe(b.data(), b.size());
  return hex;
}

Result<Bytes> AesGcmSealWithAAD(ByteView key32, ByteView plaintext, ByteView aad) {
  const EVP_CIPHER* cipher = GcmCipher(key32.size());
  if (cipher == nullptr) return Fail(KeySizeError(key32.size()));
  Bytes out(kAesGcmNonceSize + plaintext.size() + kAesGcmTagSize);
  // A fresh random nonce goes straight to the front of the output, where opening finds it. GCM
  // loses its protection when a nonce repeats under one key, so it must be drawn on each call.
  if (Error err = FillRandom(std::span(out.data(), kAesGcmNonceSize))) return Fail(err);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  size_t written = 0;
  int finalLen = 0;
  uint8_t* ct = out.data() + kAesGcmNonceSize;
  int aadLen = 0;
  // The order is fixed: key and nonce, AAD (with a null output pointer), plaintext, final, and
  // then the tag, which exists only after the final step. No nonce length is set, so
  // `kAesGcmNonceSize` has to match the cipher's default of 12 bytes. The tag lands right behind
  // the ciphertext, which is as long as the plaintext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key32.data(), out.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &aadLen, aad.data(),
                                         static_cast<int>(aad.size())) != 1) ||
      !UpdateAll(ctx.get(), EVP_EncryptUpdate, ct, Ptr(plaintext), plaintext.size(), &written) ||
      EVP_EncryptFinal_ex(ctx.get(), ct + written, &finalLen) != 1 ||
      written + static_cast<size_t>(finalLen) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize, ct + plaintext.size()) !=
          1) {
    SecureWipe(out.data(), out.size());
    return Fail(NewError("aes-gcm seal: {}", OpenSslReason()));
  }
  return out;
}

Result<SecureBytes> AesGcmOpenWithAAD(ByteView key32, ByteView sealed, ByteView aad) {
  const EVP_CIPHER* cipher = GcmCipher(key32.size());
  if (cipher == nullptr) return Fail(KeySizeError(key32.size()));
  // A message cut shorter than nonce and tag cannot carry a valid tag.
  if (sealed.size() < kAesGcmNonceSize + kAesGcmTagSize) return Fail(CipherAuthError());

  const uint8_t* nonce = sealed.data();
  const uint8_t* ct = nonce + kAesGcmNonceSize;
  // Cannot wrap below zero thanks to the size check above; a message of exactly nonce plus tag
  // gives 0 and opens to an empty plaintext.
  size_t ctLen = sealed.size() - kAesGcmNonceSize - kAesGcmTagSize;
  // OpenSSL wants a writable tag buffer.
  uint8_t tag[kAesGcmTagSize];
  std::copy_n(ct + ctLen, kAesGcmTagSize, tag);

  SecureBytes out(ctLen);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  size_t written = 0;
  int aadLen = 0;
  // The same `aad` as at sealing must be given, or the tag will not match. The tag is set before
  // the final step because that step does the comparison. A failure here is a library error, not a
  // failed authentication.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key32.data(), nonce) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &aadLen, aad.data(),
                                         static_cast<int>(aad.size())) != 1) ||
      !UpdateAll(ctx.get(), EVP_DecryptUpdate, out.data(), ct, ctLen, &written) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, tag) != 1) {
    return Fail(NewError("aes-gcm open: {}", OpenSslReason()));
  }
  int finalLen = 0;
  // `out` already holds decrypted bytes, but they are unverified until this call succeeds, so they
  // must not leave the function before it. On a mismatch they are dropped and the queue is
  // cleared, since the error returned does not use OpenSSL's reason.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &finalLen) != 1) {
    ERR_clear_error();
    out.clear();
    return Fail(CipherAuthError());
  }
  return out;
}

// An empty AAD skips the AAD step altogether, so the result also opens with `AesGcmOpenWithAAD`
// and an empty `aad`.
Result<Bytes> AesGcmSeal(ByteView key32, ByteView plaintext) {
  return AesGcmSealWithAAD(key32, plaintext, {});
}

Result<SecureBytes> AesGcmOpen(ByteView key32, ByteView sealed) {
  return AesGcmOpenWithAAD(key32, sealed, {});
}

Result<SecureBytes> Argon2id(ByteView password, ByteView salt, uint32_t time, uint32_t memoryKiB,
                             uint32_t parallelism, uint32_t keyLen) {
  // libsodium's build is the faster one here; it covers one lane, a 16-byte salt and the
  // lengths and costs it accepts. Both compute Argon2id version 0x13 and give the same bytes.
  bool sodiumFits = SodiumReady() && parallelism == 1 &&
                    salt.size() == crypto_pwhash_argon2id_SALTBYTES &&
                    keyLen >= crypto_pwhash_argon2id_BYTES_MIN && time >= 1 &&
                    size_t{memoryKiB} * 1024 >= crypto_pwhash_argon2id_MEMLIMIT_MIN &&
                    password.size() <= crypto_pwhash_argon2id_PASSWD_MAX;
  // For example, one lane with a 16-byte salt can go to libsodium, while four lanes go straight to
  // the reference code.
  if (sodiumFits) {
    if (auto key = Argon2idSodium(password, salt, time, memoryKiB, keyLen)) return key;
    // Fall through: the reference code gives the precise reason (memory, mostly).
  }
  return Argon2idReference(password, salt, time, memoryKiB, parallelism, keyLen);
}

Result<SecureBytes> Pbkdf2Sha256(ByteView password, ByteView salt, uint32_t iter, uint32_t keyLen) {
  // Both numbers are passed to OpenSSL as `int`, so larger values are refused here instead of
  // turning negative in the cast.
  if (iter < 1 || iter > INT_MAX) return Fail(NewError("pbkdf2: invalid iteration count {}", iter));
  if (keyLen > INT_MAX) return Fail(NewError("pbkdf2: invalid key length {}", keyLen));
  SecureBytes out(keyLen);
  // A zero-length key is answered without calling OpenSSL, but only after the iteration count has
  // been checked.
  if (keyLen == 0) return out;
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(Ptr(password)),
                        static_cast<int>(password.size()), Ptr(salt), static_cast<int>(salt.size()),
                        static_cast<int>(iter), EVP_sha256(), static_cast<int>(keyLen),
                        out.data()) != 1) {
    return Fail(NewError("pbkdf2: {}", OpenSslReason()));
  }
  return out;
}

// An empty result is the only failure signal, for a seed of the wrong length as well as for an
// OpenSSL error.
Bytes Ed25519PublicFromSeed(ByteView seed32) {
  if (seed32.size() != kEd25519SeedSize) return {};
  Pkey key = Ed25519Key(seed32);
  if (!key) {
    ERR_clear_error();
    return {};
  }
  return Ed25519PublicOf(key.get());
}

// Builds the 64-byte form, seed followed by public key, which `Ed25519Sign` also accepts. Empty
// when the public key cannot be derived.
SecureBytes Ed25519PrivateFromSeed(ByteView seed32) {
  Bytes pub = Ed25519PublicFromSeed(seed32);
  if (pub.empty()) return {};
  SecureBytes priv(seed32.data(), seed32.size());
  priv.append(ByteView(pub).sv());
  return priv;
}

Result<Bytes> Ed25519Sign(ByteView seedOr64, ByteView msg) {
  if (seedOr64.size() != kEd25519SeedSize && seedOr64.size() != kEd25519PrivateKeySize) {
    return Fail(NewError("ed25519: bad private key length: {}", seedOr64.size()));
  }
  // Both accepted forms begin with the seed, and the signing key is built from that part alone.
  ByteView seed(seedOr64.data(), kEd25519SeedSize);
  Pkey key = Ed25519Key(seed);
  if (!key) return Fail(NewError("ed25519: {}", OpenSslReason()));
  // OpenSSL derives the public key from the seed and ignores the stored half. Without this check a
  // mismatched pair would give a signature that does not verify under the public key the caller
  // holds.
  if (seedOr64.size() == kEd25519PrivateKeySize) {
    Bytes pub = Ed25519PublicOf(key.get());
    if (!ConstantTimeEqual(pub,
                           ByteView(seedOr64.data() + kEd25519SeedSize, kEd25519PublicKeySize))) {
      return Fail(Error::New("ed25519: private key does not match its public key"));
    }
  }
  MdCtx ctx(EVP_MD_CTX_new());
  Bytes sig(kEd25519SignatureSize);
  size_t sigLen = sig.size();
  // The digest argument is null because Ed25519 does its own hashing; it also needs the whole
  // message in one call, hence no update and final steps.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &sigLen, Ptr(msg), msg.size()) != 1 ||
      sigLen != sig.size()) {
    return Fail(NewError("ed25519: {}", OpenSslReason()));
  }
  return sig;
}

bool Ed25519Verify(ByteView pub32, ByteView msg, ByteView sig64) {
  if (pub32.size() != kEd25519PublicKeySize || sig64.size() != kEd25519SignatureSize) {
    return false;
  }
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub32.data(), pub32.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  // Evaluation stops at the first failure, so a null handle is not used. A malformed key and a
  // wrong signature both end as false.
  bool ok = key && ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), sig64.data(), sig64.size(), Ptr(msg), msg.size()) == 1;
  // A rejected signature can leave entries in the error queue; clearing them keeps them out of the
  // next `OpenSslReason`.
  ERR_clear_error();
  return ok;
}

// --- Encodings ---------------------------------------------------------------------------------

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Accepts both cases, so 'b' and 'B' give 11; -1 marks a character that is not a hex digit.
int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "invalid byte: U+0067 'g'": the code point, then the quoted character only when printable.
Error InvalidHexByte(uint8_t c) {
  // `ch` brings its own leading space, so the message ends cleanly after the code point when
  // nothing is quoted.
  std::string ch;
  if (IsPrint(c)) {
    ch = " '";
    AppendRune(ch, c);
    ch += "'";
  }
  return NewError("encoding/hex: invalid byte: U+{:04X}{}", c, ch);
}

// The inverse of `kB64Alphabet`: 'b' gives 27. '=' and line breaks give -1 too, so the decoder has
// to test for them separately.
int B64Value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error CorruptBase64(size_t at) { return NewError("illegal base64 data at input byte {}", at); }

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string HexEncode(ByteView data) {
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    // The high four bits come first: 0xAF becomes "af".
    out[2 * i] = kHexDigits[data.data()[i] >> 4];
    out[2 * i + 1] = kHexDigits[data.data()[i] & 0xF];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  // `j` is the second character of a pair, so an unpaired last character ends the loop and sits at
  // `j - 1`. For "abc" the loop handles "ab" and stops at `j` = 3, leaving 'c' at index 2.
  size_t j = 1;
  for (; j < text.size(); j += 2) {
    auto p = static_cast<uint8_t>(text[j - 1]);
    auto q = static_cast<uint8_t>(text[j]);
    int a = HexValue(p);
    int b = HexValue(q);
    // The first character is checked before the second, so the leftmost bad one is reported.
    if (a < 0) return Fail(InvalidHexByte(p));
    if (b < 0) return Fail(InvalidHexByte(q));
    out.push_back(static_cast<uint8_t>(a << 4 | b));
  }
  if (text.size() % 2 == 1) {
    // An invalid character is reported before the odd length.
    auto last = static_cast<uint8_t>(text[j - 1]);
    // "abz" therefore complains about 'z', while "abc" complains about the length.
    if (HexValue(last) < 0) return Fail(InvalidHexByte(last));
    return Fail(Error::New("encoding/hex: odd length hex string"));
  }
  return out;
}

std::string Base64Encode(ByteView data) {
  const uint8_t* p = data.data();
  const size_t n = data.size();
  // Sized once and written in place: the vault's sealed state is megabytes of it.
  std::string text((n + 2) / 3 * 4, '\0');
  char* out = text.data();
  // Two output characters per 12 input bits from one table, four stored at once: byte stores
  // through `out` would make the compiler read the input again after each one.
  static const std::array<std::array<char, 2>, 4096> kPairs = [] {
    // Entry `v` holds the characters for the upper and the lower six bits of a 12-bit number.
    std::array<std::array<char, 2>, 4096> t{};
    for (size_t v = 0; v < t.size(); ++v) t[v] = {kB64Alphabet[v >> 6], kB64Alphabet[v & 0x3F]};
    return t;
  }();
  size_t i = 0;
  for (; i + 3 <= n; i += 3, out += 4) {
    // Three bytes form 24 bits, split into two 12-bit table indexes. "Man" is 0x4D616E: 0x4D6
    // gives "TW" and 0x16E gives "Fu".
    const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    char quad[4];
    std::memcpy(quad, kPairs[v >> 12].data(), 2);
    std::memcpy(quad + 2, kPairs[v & 0xFFF].data(), 2);
    std::memcpy(out, quad, 4);
  }
  // One or two bytes are left over; missing bits count as zero and '=' fills the group. "M"
  // becomes "TQ==" and "Ma" becomes "TWE=". The second byte is read only when it exists.
  if (size_t rest = n - i; rest > 0) {
    const uint32_t v = uint32_t(p[i]) << 16 | (rest == 2 ? uint32_t(p[i + 1]) << 8 : 0);
    out[0] = kB64Alphabet[v >> 18 & 0x3F];
    out[1] = kB64Alphabet[v >> 12 & 0x3F];
    out[2] = rest == 2 ? kB64Alphabet[v >> 6 & 0x3F] : '=';
    out[3] = '=';
  }
  return text;
}

namespace {

// Decodes quantum by quantum, so that an error names the input byte where the quantum that
// fails begins: CR and LF are skipped anywhere, padding must be complete, nothing may follow it.
template <typename Out>
Result<Out> base64DecodeInto(std::string_view text) {
  using Unit = typename Out::value_type;
  Out out;
  // Complete input yields at most three bytes per four characters, and line breaks only make the
  // text longer, so this capacity is enough.
  out.reserve(text.size() / 4 * 3);
  size_t si = 0;
  for (;;) {
    int quad[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool end = false;
    for (int j = 0; j < 4; ++j) {
      if (si == text.size()) {
        // Running out of text between quanta is the normal end, and empty text gives empty output.
        // Inside a quantum it is an error: "TWFuTQ" stops at `si` = 6 with `j` = 2 and reports
        // byte 4.
        if (j == 0) return out;
        return Fail(CorruptBase64(si - static_cast<size_t>(j)));
      }
      char in = text[si++];
      if (int v = B64Value(static_cast<uint8_t>(in)); v >= 0) {
        quad[j] = v;
        continue;
      }
      if (IsNewline(in)) {
        // Cancels the loop's increment, so the next character fills the same slot.
        --j;
        continue;
      }
      // `si` has already moved past the character, hence the `- 1`.
      if (in != '=') return Fail(CorruptBase64(si - 1));
      // Padding: only after two or three characters of a quantum.
      if (j < 2) return Fail(CorruptBase64(si - 1));
      // After two characters a second '=' is required, and line breaks may stand between the two.
      if (j == 2) {
        while (si < text.size() && IsNewline(text[si])) ++si;
        if (si == text.size()) return Fail(CorruptBase64(text.size()));
        if (text[si] != '=') return Fail(CorruptBase64(si - 1));
        ++si;
      }
      while (si < text.size() && IsNewline(text[si])) ++si;
      // Only line breaks may follow the padding; anything else is reported at its own position.
      if (si < text.size()) return Fail(CorruptBase64(si));
      // `j` counts the real characters of the last quantum: two carry one byte, three carry two.
      dlen = static_cast<size_t>(j);
      end = true;
      break;
    }
    uint32_t v = uint32_t(quad[0]) << 18 | uint32_t(quad[1]) << 12 | uint32_t(quad[2]) << 6 |
                 uint32_t(quad[3]);
    // Spare low bits of a padded quantum are dropped unchecked, so "TR==" decodes to the same byte
    // as "TQ==".
    out.push_back(static_cast<Unit>(v >> 16));
    if (dlen >= 3) out.push_back(static_cast<Unit>(v >> 8));
    if (dlen == 4) out.push_back(static_cast<Unit>(v));
    if (end) return out;
  }
}

}  // namespace

// Looks at the length and the padding, not at the characters, so a nonzero size does not promise
// that the text decodes. 0 means empty text or a length that is not a multiple of four. "TWE="
// gives 3 - 1 = 2.
size_t PlainBase64Size(std::string_view text) {
  if (text.size() % 4 != 0) return 0;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  return text.size() / 4 * 3 - pad;
}

// `out` must have room for `PlainBase64Size(text)` bytes. Line breaks are not skipped but
// rejected, and a false result may leave earlier bytes already written.
bool DecodePlainBase64(std::string_view text, uint8_t* out) {
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int k = 0; k < 64; ++k) {
      t[static_cast<unsigned char>(kB64Alphabet[k])] = static_cast<int8_t>(k);
    }
    return t;
  }();
  if (text.size() % 4 != 0) return false;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  // Leaving out the padding keeps the last, partial quantum away from the loop: with 8 characters
  // and one '=', `body` is 7 and only the first four are handled there.
  const size_t body = text.size() - pad;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  size_t k = 0;
  for (; k + 4 <= body; k += 4) {
    const int a = table[in[k]], b = table[in[k + 1]], c = table[in[k + 2]], d = table[in[k + 3]];
    // Only -1 has the sign bit set, so one test on the combined value catches a bad character in
    // any of the four places.
    if ((a | b | c | d) < 0) return false;
    const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    out[0] = static_cast<uint8_t>(v >> 16);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v);
    out += 3;
  }
  if (pad > 0) {
    const int a = table[in[k]], b = table[in[k + 1]];
    // With two '=' the third character is padding, whose table entry is -1; it is replaced by 0 so
    // that it does not count as an error.
    const int c = pad == 1 ? table[in[k + 2]] : 0;
    if ((a | b | c) < 0) return false;
    const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6;
    out[0] = static_cast<uint8_t>(v >> 16);
    if (pad == 1) out[1] = static_cast<uint8_t>(v >> 8);
  }
  return true;
}

Result<Bytes> Base64Decode(std::string_view text) { return base64DecodeInto<Bytes>(text); }

Result<SecretString> Base64DecodeSecret(std::string_view text) {
  // An item's value, thousands of them as a vault opens: the common form in one pass.
  if (const size_t n = PlainBase64Size(text); n > 0) {
    // When the strict pass refuses the text, this buffer is dropped and the decoder below starts
    // again from the beginning, either accepting the line breaks or naming the bad byte.
    SecretString out(n, '\0');
    if (DecodePlainBase64(text, reinterpret_cast<uint8_t*>(out.data()))) return out;
  }
  return base64DecodeInto<SecretString>(text);
}

}  // namespace velk::base
