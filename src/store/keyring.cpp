// The keyring of this platform, which has none.
#include "store/keyring.hpp"

#include "store/errors.hpp"

namespace velk::store {

// Stands in for a keyring by failing every operation with one fixed error, and builds and
// recognises the separate error for a missing entry.
base::Error unsupportedKeyring::Delete(std::string_view, std::string_view) {
  return ErrKeyringUnavailable;
}

base::Result<base::SecretString> unsupportedKeyring::Get(std::string_view, std::string_view) {
  return base::Fail(ErrKeyringUnavailable);
}

base::Error unsupportedKeyring::Set(const base::Context&, std::string_view, std::string_view,
                                    std::string_view) {
  return ErrKeyringUnavailable;
}

std::shared_ptr<Keyring> NewDefaultKeyring() { return std::make_shared<unsupportedKeyring>(); }

// An empty err yields the default text; otherwise its own message is kept, with err as both
// payload and cause.
base::Error NewKeyringItemNotFoundError(base::Error err) {
  std::string text = err ? err.message() : std::string("keyring item not found");
  return base::Error::WithPayload(KeyringItemNotFoundError{err}, std::move(text), err);
}

// Matches on the payload type, so the message text plays no part.
bool IsKeyringItemNotFound(const base::Error& err) {
  return base::As<KeyringItemNotFoundError>(err) != nullptr;
}

}  // namespace velk::store
