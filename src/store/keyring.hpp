// The OS keyring interface through which convenience unlock keeps its key.
//
// On Linux no keyring backend serves: `NewDefaultKeyring` gives the `unsupportedKeyring`, whose
// every operation fails with `ErrKeyringUnavailable`. Implementations are used from several
// threads (the daemon serves requests concurrently) and must be safe for that.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"

namespace velk::store {

class Keyring {
 public:
  virtual ~Keyring() = default;
  virtual base::Error Delete(std::string_view service, std::string_view account) = 0;
  // The stored value, held in text that wipes itself.
  virtual base::Result<base::SecretString> Get(std::string_view service,
                                               std::string_view account) = 0;
  virtual base::Error Set(const base::Context& ctx, std::string_view service,
                          std::string_view account, std::string_view value) = 0;
};

// A keyring that can restrict an entry to callers meeting code-signing requirements.
// No implementation exists on Linux; callers discover it with dynamic_cast.
class DesignatedRequirementKeyring : public Keyring {
 public:
  virtual base::Error SetWithDesignatedRequirements(
      const base::Context& ctx, std::string_view service, std::string_view account,
      std::string_view value, const std::vector<std::string>& requirements) = 0;
};

// A keyring with a native access path besides the portable one. No implementation on Linux.
class NativeKeyring : public Keyring {
 public:
  virtual base::Error DeleteNative(std::string_view service, std::string_view account) = 0;
  virtual base::Result<base::SecretString> GetNative(std::string_view service,
                                                     std::string_view account) = 0;
};

// The keyring of this platform: every operation fails with `ErrKeyringUnavailable`.
class unsupportedKeyring final : public Keyring {
 public:
  base::Error Delete(std::string_view service, std::string_view account) override;
  base::Result<base::SecretString> Get(std::string_view service, std::string_view account) override;
  base::Error Set(const base::Context& ctx, std::string_view service, std::string_view account,
                  std::string_view value) override;
};

std::shared_ptr<Keyring> NewDefaultKeyring();

// An entry that the keyring does not hold. The message is `Err`'s, or "keyring item not found"
// when `Err` is empty; the error unwraps to `Err`.
struct KeyringItemNotFoundError {
  base::Error Err;
};
base::Error NewKeyringItemNotFoundError(base::Error err = {});
bool IsKeyringItemNotFound(const base::Error& err);

}  // namespace velk::store
