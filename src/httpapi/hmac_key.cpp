/*
 * Creates, stores and loads the key that signs HTTP requests. `ReinitializeHMACKey` writes random
 * bytes to the keyring as base64, and `LoadHMACKey` reads them back through `decodeHMACKey`. Both
 * find the entry by `kHMACKeyService` and the name from `HMACKeyAccount`, so a change to that name
 * makes stored keys unreachable. `LoadProvisionedHMACKey` adds a distinct error for a key that was
 * never stored.
 */
#include "httpapi/hmac_key.hpp"

#include <unistd.h>

#include <string>

#include "base/account.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"

namespace velk::httpapi {
namespace {

// The empty deleter leaves ownership with the caller, so the result must not outlive `keyring`. A
// null pointer becomes an `unsupportedKeyring`, which lets callers use the result without a null
// test.
std::shared_ptr<store::Keyring> orUnsupported(store::Keyring* keyring) {
  if (keyring != nullptr) return std::shared_ptr<store::Keyring>(keyring, [](store::Keyring*) {});
  return std::make_shared<store::unsupportedKeyring>();
}

}  // namespace

base::Result<std::string> HMACKeyAccount(const base::Environment& env) {
  std::string name;
  if (auto user = base::AccountName(env)) {
    // USER is consulted only when the account lookup fails and VELK_TEST is "1", since anyone can
    // set that variable. A lookup that succeeds with a blank name does not fall back to it and
    // ends in the error below.
    name = base::TrimSpace(*user);
  } else if (env.processes.Getenv("VELK_TEST").value_or("") == "1") {
    name = base::TrimSpace(env.processes.Getenv("USER").value_or(""));
  }
  if (name.empty()) {
    return base::Fail(base::Error::New("httpapi: current user is required for HMAC key account"));
  }
  return name;
}

base::Result<base::SecureBytes> decodeHMACKey(std::string_view text) {
  auto raw = base::Base64Decode(base::TrimSpace(text));
  if (!raw) {
    return base::Fail(base::Errorf(raw.error(), "decode HTTP HMAC key: {}", raw.error()));
  }
  base::SecureBytes key(raw->data(), raw->size());
  // Wipes the plain decoded copy before the length test, so a key of the wrong size is cleared
  // from it too.
  base::SecureWipe(raw->data(), raw->size());
  if (key.size() != kHMACKeyBytes) {
    return base::Fail(
        base::NewError("decode HTTP HMAC key: got {} bytes, want {}", key.size(), kHMACKeyBytes));
  }
  return key;
}

base::Result<base::SecureBytes> LoadHMACKey(store::Keyring* keyring, const base::Environment& env) {
  auto account = HMACKeyAccount(env);
  if (!account) return base::Fail(account.error());
  auto stored = orUnsupported(keyring)->Get(kHMACKeyService, *account);
  if (!stored) {
    return base::Fail(base::Errorf(stored.error(), "read HTTP HMAC key: {}", stored.error()));
  }
  return decodeHMACKey(stored->view());
}

// Recognises a missing item by its wording, for errors that `IsKeyringItemNotFound` does not
// match. The message is lower-cased first, so new phrases must be added in lower case.
bool isMissingKeyringItem(const base::Error& err) {
  if (!err) return false;
  const std::string text = base::ToLower(err.message());
  for (std::string_view needle : {"not found", "could not be found", "item not found", "no such"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

base::Result<base::SecureBytes> LoadProvisionedHMACKey(store::Keyring* keyring,
                                                       const base::Environment& env) {
  auto key = LoadHMACKey(keyring, env);
  if (key) return key;
  if (store::IsKeyringItemNotFound(key.error()) || isMissingKeyringItem(key.error())) {
    // Callers can match `ErrHMACSecretNotProvisioned` with `base::Is`; the keyring's own error
    // survives only as text. Other failures, such as a key of the wrong length, are passed on
    // unchanged below.
    return base::Fail(base::Error::WithCause(
        std::string(ErrHMACSecretNotProvisioned.message()) + ": " + key.error().message(),
        ErrHMACSecretNotProvisioned));
  }
  return key;
}

base::Result<base::SecureBytes> ReinitializeHMACKey(const base::Context& ctx,
                                                    store::Keyring* keyring,
                                                    const base::Environment& env) {
  auto account = HMACKeyAccount(env);
  if (!account) return base::Fail(account.error());
  base::SecureBytes key(kHMACKeyBytes);
  if (base::Error err = env.random.Fill(std::span<uint8_t>(key.data(), key.size()))) {
    return base::Fail(base::Errorf(err, "generate HTTP HMAC key: {}", err));
  }
  std::string encoded = base::Base64Encode(key);
  base::Error err = orUnsupported(keyring)->Set(ctx, kHMACKeyService, *account, encoded);
  // Wiped before the error is looked at, so the encoded key is cleared whether or not the write
  // succeeded.
  base::SecureWipe(encoded.data(), encoded.size());
  if (err) return base::Fail(base::Errorf(err, "write HTTP HMAC key: {}", err));
  // The key is returned only after it was stored. A `Validator` built earlier holds its own copy
  // of the former key and goes on using it.
  return key;
}

// Hashes the raw key bytes, not their base64 text. The 16 hex digits are the first 8 bytes of the
// digest: enough to compare keys without showing them.
std::string HMACKeyFingerprintForKey(base::ByteView key) {
  return base::Sha256Hex(key).substr(0, 16);
}

base::Result<std::string> HMACKeyFingerprint(store::Keyring* keyring,
                                             const base::Environment& env) {
  // Uses the plain load, so a missing key appears here as the keyring's error and not as
  // `ErrHMACSecretNotProvisioned`.
  auto key = LoadHMACKey(keyring, env);
  if (!key) return base::Fail(key.error());
  return HMACKeyFingerprintForKey(*key);
}

}  // namespace velk::httpapi
