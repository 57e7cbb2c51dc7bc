// The sealed vault file: its envelope records, the key derivation, sealing, and the
// replaceable operating-system steps that the store's file and crypto work goes through.
//
// The vault file is a two-space indented JSON envelope: a clear-text header (version, times,
// key-derivation spec, the vault key wrapped under the password key and optionally under a
// convenience key) and "data", the compact JSON state sealed with AES-256-GCM under the vault
// key. Everything here is stateless and safe to call from several threads, except assigning
// the hooks, which tests do while nothing else runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace velk::store {

struct State;

// How the password key is derived. "name" is "argon2id"; "pbkdf2-sha256" and "" are older
// forms that are read but never written.
struct kdfSpec {
  std::string name;
  std::string salt;  // standard base64
  int64_t keyLength = 0;
  int64_t iterations = 0;   // PBKDF2 only; left out when 0
  uint32_t time = 0;        // Argon2id passes; left out when 0
  uint32_t memory = 0;      // Argon2id KiB; left out when 0
  uint8_t parallelism = 0;  // Argon2id lanes; left out when 0
};

// A nonce and ciphertext||tag, both standard base64.
struct sealedBlob {
  std::string nonce;
  std::string ciphertext;
};

struct envelopeHeader {
  int64_t version = 0;
  base::Time createdAt;
  base::Time updatedAt;
  kdfSpec kdf;
  sealedBlob passwordWrap;
  std::optional<sealedBlob> convenienceWrap;
};

struct fileEnvelope {
  envelopeHeader header;
  sealedBlob data;
};

// The written spec's constants (its Argon2id cost is the environment's `passwordHashing`).
inline constexpr size_t kKdfSaltSize = 16;
inline constexpr int64_t kKeyLength = 32;

// Bounds on specs read from a file (every written spec is inside them).
inline constexpr uint32_t kMaxArgon2Time = 10;
inline constexpr uint32_t kMaxArgon2MemoryKiB = 1048576;
inline constexpr uint32_t kMaxArgon2Parallelism = 16;
inline constexpr int64_t kMaxPbkdf2Iterations = 10'000'000;

// --- Encoding --------------------------------------------------------------------------------

// The envelope as the file holds it: two-space indent, members in order, no trailing newline.
std::string EncodeEnvelope(const fileEnvelope& env);
// Decodes the envelope's JSON (unknown members ignored, names matched without regard to case).
// Errors are the decoder's text, e.g. "unexpected end of JSON input".
base::Result<fileEnvelope> DecodeEnvelope(std::string_view text);

// --- Primitives ------------------------------------------------------------------------------

// `n` bytes from the environment's random source, or "read random bytes: ...".
base::Result<base::Bytes> randomBytes(size_t n, const base::Environment& env);
// Lower-case hex of `randomBytes(n, env)`.
base::Result<std::string> randomHex(size_t n, const base::Environment& env);

// The JSON forms of the key-derivation spec and of a sealed blob, as the vault and backup files
// write them (members in order; zero parameters left out). `FromJson` reads a non-null object.
base::OrderedJson ToJson(const kdfSpec& spec);
base::OrderedJson ToJson(const sealedBlob& blob);
base::Error FromJson(const base::Json& obj, kdfSpec& out);
base::Error FromJson(const base::Json& obj, sealedBlob& out);

// Seals under a 32-byte key with a fresh nonce and no additional data.
base::Result<sealedBlob> sealBytes(base::ByteView key, base::ByteView plaintext);
// Errors: "decode nonce: ...", "decode ciphertext: ...", "invalid nonce size", and
// "cipher authentication failed: ..." which `Is` ErrCipherAuthenticationFailed.
base::Result<base::SecureBytes> openBytes(base::ByteView key, std::string_view nonce,
                                          std::string_view ciphertext);

// The spec a new password wrap uses: Argon2id at the cost of `env.passwordHashing`, a fresh salt.
base::Result<kdfSpec> newKdfSpec(const base::Environment& env);
// A fresh written spec (`newKdfSpec`) and the key it derives from the password.
struct PasswordWrapKey {
  kdfSpec spec;
  base::SecureBytes key;
};
base::Result<PasswordWrapKey> derivePasswordWrap(std::string_view password,
                                                 const base::Environment& env);
// Whether `deriveFromSpec` accepts `spec`: the same errors, checked without deriving.
base::Error checkKdfSpec(const kdfSpec& spec);
// The key a stored spec derives from a password through `env.passwordHashing`. Refuses unknown
// names, zero parameters and parameters beyond the bounds above, naming the parameter.
base::Result<base::SecureBytes> deriveFromSpec(std::string_view password, const kdfSpec& spec,
                                               const base::Environment& env);

// The nonce and ciphertext of `blob` decoded into one buffer, nonce first, when both are
// plain base64 and the nonce has its size; else none (`openBytes` of the blob then says why).
// It needs no key: an opener decodes the sealed state while the key is derived.
std::optional<base::Bytes> decodeSealed(const sealedBlob& blob);

// The state sealed under the vault key.
base::Result<sealedBlob> sealState(base::ByteView vaultKey, const State& state);
// Errors: those of `openBytes` unchanged, or "decode state: ...".
base::Result<State> readState(base::ByteView vaultKey, std::string_view nonce,
                              std::string_view ciphertext);
// The same of a blob already decoded by `decodeSealed`.
base::Result<State> readSealedState(base::ByteView vaultKey, base::ByteView sealed);
// How many states `readState` has decrypted in this process, for tests that check that a state
// in memory is reused rather than read again.
std::uint64_t StateReads();

}  // namespace velk::store
