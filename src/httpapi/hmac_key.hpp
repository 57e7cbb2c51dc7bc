// Custody of the local HTTP API's signing key.
//
// The key is 32 random bytes, kept in the OS keyring as standard base64 (service
// "dev.velk.daemon.http", account the current user's login name). The daemon reads it once at
// start; `velk daemon http-key` shows its fingerprint (the first 16 lower-case hex digits of
// its SHA-256) and replaces it. On Linux the keyring reports itself unavailable, so loading
// and storing fail; the daemon's test mode makes its own key instead (package runtime).
// Stateless apart from the replaceable account lookup; safe from several threads.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "store/keyring.hpp"

namespace velk::httpapi {

inline constexpr std::string_view kHMACKeyService = "dev.velk.daemon.http";
inline constexpr std::size_t kHMACKeyBytes = 32;

// The head of "HMAC secret not provisioned: <cause>" when the keyring holds no key.
inline const base::Error ErrHMACSecretNotProvisioned =
    base::Error::Sentinel("HMAC secret not provisioned");

// The trimmed login name of the current OS user (`env.processes.CurrentUser`, where a numeric
// stand-in for a user without a name counts as none); with a failed lookup under VELK_TEST=1
// the trimmed USER variable (both `env`'s). Errors: "httpapi: current user is required for HMAC
// key account".
base::Result<std::string> HMACKeyAccount(const base::Environment& env);

// Trims and decodes the stored text. Errors: "decode HTTP HMAC key: ...",
// "decode HTTP HMAC key: got N bytes, want 32".
base::Result<base::SecureBytes> decodeHMACKey(std::string_view text);

// Reads the key (a null keyring counts as the unavailable one). Errors: the account's, "read
// HTTP HMAC key: ...", the decoding errors.
base::Result<base::SecureBytes> LoadHMACKey(store::Keyring* keyring, const base::Environment& env);
// `LoadHMACKey` that reports a missing item as "HMAC secret not provisioned: <cause text>".
base::Result<base::SecureBytes> LoadProvisionedHMACKey(store::Keyring* keyring,
                                                       const base::Environment& env);
bool isMissingKeyringItem(const base::Error& err);

// Makes and stores a fresh key and returns it. Errors: the account's, "generate HTTP HMAC
// key: ...", "write HTTP HMAC key: ...". A failure leaves the stored key in place.
base::Result<base::SecureBytes> ReinitializeHMACKey(const base::Context& ctx,
                                                    store::Keyring* keyring,
                                                    const base::Environment& env);

std::string HMACKeyFingerprintForKey(base::ByteView key);
base::Result<std::string> HMACKeyFingerprint(store::Keyring* keyring, const base::Environment& env);

}  // namespace velk::httpapi
