// Cryptographic primitives over OpenSSL 3, libsodium and libargon2.
//
// Every function is stateless and safe to call from several threads at once. Byte arguments
// are `ByteView`s, which accept std::string_view, std::string, string literals, `Bytes`,
// `SecureBytes` and std::array<uint8_t, N> alike. Key material that this module produces comes
// back in `SecureBytes`, which wipes its buffer when dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velk::base {

using Bytes = std::vector<uint8_t>;
using Digest256 = std::array<uint8_t, 32>;

// Overwrites `n` bytes at `p` with zeros in a way the compiler may not elide.
void SecureWipe(void* p, size_t n);

namespace detail {
// Allocator whose buffers are wiped before they go back to the heap (also on growth).
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    SecureWipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};
}  // namespace detail

// A byte buffer for key material and plaintext secrets: its storage is wiped when it is
// destroyed, reassigned or reallocated. Not safe to mutate from several threads at once.
class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(size_t n) : buf_(n) {}
  SecureBytes(const uint8_t* p, size_t n) : buf_(p, p + n) {}
  explicit SecureBytes(std::string_view s)
      : SecureBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()) {}

  uint8_t* data() { return buf_.data(); }
  const uint8_t* data() const { return buf_.data(); }
  size_t size() const { return buf_.size(); }
  bool empty() const { return buf_.empty(); }
  uint8_t& operator[](size_t i) { return buf_[i]; }
  uint8_t operator[](size_t i) const { return buf_[i]; }
  uint8_t* begin() { return buf_.data(); }
  uint8_t* end() { return buf_.data() + buf_.size(); }
  const uint8_t* begin() const { return buf_.data(); }
  const uint8_t* end() const { return buf_.data() + buf_.size(); }

  // The bytes as text, without copying (valid while this object lives and is not resized).
  std::string_view view() const {
    return {reinterpret_cast<const char*>(buf_.data()), buf_.size()};
  }
  std::span<const uint8_t> span() const { return {buf_.data(), buf_.size()}; }
  // A plain copy; the caller takes over responsibility for it.
  std::string str() const { return std::string(view()); }

  void resize(size_t n) { buf_.resize(n); }
  void append(std::string_view s) { buf_.insert(buf_.end(), s.begin(), s.end()); }
  // Wipes and empties the buffer.
  void clear() { buf_ = {}; }

  friend bool operator==(const SecureBytes& a, const SecureBytes& b) { return a.buf_ == b.buf_; }

 private:
  std::vector<uint8_t, detail::WipingAllocator<uint8_t>> buf_;
};

// A non-owning view of bytes, built implicitly from any of the usual byte containers.
class ByteView {
 public:
  ByteView() = default;
  ByteView(std::string_view s) : p_(reinterpret_cast<const uint8_t*>(s.data())), n_(s.size()) {}
  ByteView(const std::string& s) : ByteView(std::string_view(s)) {}
  // Text under any allocator (the self-wiping string included).
  template <typename A>
  ByteView(const std::basic_string<char, std::char_traits<char>, A>& s)
      : ByteView(std::string_view(s)) {}
  ByteView(const char* s) : ByteView(std::string_view(s)) {}
  ByteView(std::span<const uint8_t> s) : p_(s.data()), n_(s.size()) {}
  ByteView(const Bytes& b) : p_(b.data()), n_(b.size()) {}
  ByteView(const SecureBytes& b) : p_(b.data()), n_(b.size()) {}
  template <size_t N>
  ByteView(const std::array<uint8_t, N>& a) : p_(a.data()), n_(N) {}
  ByteView(const uint8_t* p, size_t n) : p_(p), n_(n) {}

  const uint8_t* data() const { return p_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  std::string_view sv() const { return {reinterpret_cast<const char*>(p_), n_}; }

 private:
  const uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

// Authenticated decryption failed (wrong key or altered data).
inline const Error ErrCipherAuth = Error::Sentinel("cipher authentication failed");

// --- Hashes and MACs -------------------------------------------------------------------------

Digest256 Sha256(ByteView data);
// Lower-case hex of the SHA-256 digest.
std::string Sha256Hex(ByteView data);
Digest256 HmacSha256(ByteView key, ByteView data);
// Compares in time that depends only on the lengths; different lengths compare unequal.
bool ConstantTimeEqual(ByteView a, ByteView b);

// --- Randomness ------------------------------------------------------------------------------

// Fills `out` from the system's cryptographic random source. Returns an error (never aborts)
// when no random bytes can be had: "crypto/rand: <reason>".
Error FillRandom(std::span<uint8_t> out);
// `n` random bytes. The random source failing is not recoverable for callers of these two:
// they throw std::runtime_error (caught by the entry point) rather than return weak bytes.
// Callers that must report the failure as an error value use FillRandom.
Bytes RandomBytes(size_t n);
// Lower-case hex of `nBytes` random bytes (2*nBytes characters).
std::string RandomHex(size_t nBytes);
// The same from `source` (FillRandom, or a caller's replaceable random source), reporting its
// failure as it gave it. The bytes are wiped once encoded.
using RandomSource = std::function<Error(std::span<uint8_t> out)>;
Result<std::string> RandomHex(size_t nBytes, const RandomSource& source);

// --- AES-256-GCM -----------------------------------------------------------------------------

inline constexpr size_t kAesGcmNonceSize = 12;
inline constexpr size_t kAesGcmTagSize = 16;

// Encrypts with a fresh random 12-byte nonce and no additional data. The result is
// nonce(12) || ciphertext || tag(16). The key is 32 bytes for AES-256 (16 and 24 select AES-128
// and AES-192). Errors: "crypto/aes: invalid key size N" for other key lengths; FillRandom's
// error unchanged when the random source fails.
Result<Bytes> AesGcmSeal(ByteView key32, ByteView plaintext);
// Reverses AesGcmSeal. A tag that does not verify (wrong key, altered or truncated data,
// input shorter than nonce and tag) gives "cipher authentication failed: cipher: message
// authentication failed", which `Is` ErrCipherAuth; no plaintext is returned then (the
// partial output is wiped). Key length errors are as for AesGcmSeal.
Result<SecureBytes> AesGcmOpen(ByteView key32, ByteView sealed);

// --- Key derivation --------------------------------------------------------------------------

// Argon2id raw hash (version 0x13) of `keyLen` bytes; `memoryKiB` is in KiB.
// Errors for parameters the algorithm refuses: "argon2id: ..." with the library's reason.
Result<SecureBytes> Argon2id(ByteView password, ByteView salt, uint32_t time, uint32_t memoryKiB,
                             uint32_t parallelism, uint32_t keyLen);
// PBKDF2 with HMAC-SHA256; `iter` must be at least 1.
Result<SecureBytes> Pbkdf2Sha256(ByteView password, ByteView salt, uint32_t iter, uint32_t keyLen);

// --- Ed25519 ---------------------------------------------------------------------------------

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;  // seed || public key
inline constexpr size_t kEd25519SignatureSize = 64;

// The 32-byte public key of a 32-byte seed; empty when the seed is not 32 bytes.
Bytes Ed25519PublicFromSeed(ByteView seed32);
// The 64-byte private key (seed || public key) of a 32-byte seed; empty when not 32 bytes.
SecureBytes Ed25519PrivateFromSeed(ByteView seed32);
// Signs with a 32-byte seed or a 64-byte seed || public key. Errors: "ed25519: bad private key
// length: N"; "ed25519: private key does not match its public key" for a 64-byte key whose
// second half is not the seed's public key.
Result<Bytes> Ed25519Sign(ByteView seedOr64, ByteView msg);
// False for any malformed input (wrong lengths included).
bool Ed25519Verify(ByteView pub32, ByteView msg, ByteView sig64);

// --- Encodings -------------------------------------------------------------------------------

// Lower-case hex.
std::string HexEncode(ByteView data);
// Accepts upper and lower case. Errors: "encoding/hex: invalid byte: U+0067 'g'",
// "encoding/hex: odd length hex string".
Result<Bytes> HexDecode(std::string_view text);
// Standard alphabet, padded.
std::string Base64Encode(ByteView data);
// Standard alphabet, padding required, no whitespace except that CR and LF are skipped.
// Error: "illegal base64 data at input byte N".
Result<Bytes> Base64Decode(std::string_view text);
// The fast path of the decoders for the common form: standard padded base64 of nothing but the
// alphabet. `PlainBase64Size` is the number of bytes such text decodes to (0 for text of
// another length); `DecodePlainBase64` writes them to `out`, which has room for them, and is
// false (with `out` partly written) for text that is not of that form. What it accepts it
// decodes exactly as `Base64Decode` does; everything else is left to `Base64Decode`.
size_t PlainBase64Size(std::string_view text);
bool DecodePlainBase64(std::string_view text, uint8_t* out);

}  // namespace velk::base
