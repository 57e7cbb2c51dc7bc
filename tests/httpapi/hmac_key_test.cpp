/*
 * Checks how the HTTP signing key is made, stored and read back through a keyring. Reinitializing
 * writes 32 key bytes as base64 under a service name and the current user's account; loading finds
 * that entry again and decodes it, and the fingerprint is taken from the decoded bytes. The
 * keyring is a map in memory and the user name is replaced in the environment, so the tests touch
 * neither the machine's keyring nor its account names. The failure tests tell apart a keyring that
 * cannot be used, an entry that is missing and a user who cannot be named.
 */
#include "httpapi/hmac_key.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/environment.hpp"
#include "store/errors.hpp"
#include "support/support.hpp"

namespace velk::httpapi {
namespace {

// A keyring in memory; a missing entry is the keyring's not-found error.
class memoryKeyring final : public store::Keyring {
 public:
  // Keyed "service/account" and public, so a test can look at the stored text itself.
  std::map<std::string, std::string> items;
  base::Error Delete(std::string_view s, std::string_view a) override {
    // Deleting an entry that is absent succeeds here.
    items.erase(std::string(s) + "/" + std::string(a));
    return {};
  }
  base::Result<base::SecretString> Get(std::string_view s, std::string_view a) override {
    auto it = items.find(std::string(s) + "/" + std::string(a));
    if (it == items.end()) return base::Fail(store::NewKeyringItemNotFoundError());
    return it->second;
  }
  base::Error Set(const base::Context&, std::string_view s, std::string_view a,
                  std::string_view v) override {
    items[std::string(s) + "/" + std::string(a)] = std::string(v);
    return {};
  }
};

class HMACKey : public ::testing::Test {
 protected:
  void SetUp() override {
    // The blank and the newline are deliberate: the entry must still be filed under plain "alice".
    env_.processes.CurrentUser = [] { return base::Result<std::string>(" alice\n"); };
  }
  base::Environment env_ = base::Environment::System();
};

TEST_F(HMACKey, DecodesTheStoredFormOnly) {
  const std::string key(32, '\x07');
  // A trailing newline after the base64 is accepted; the decoded length must be exactly 32.
  auto decoded = decodeHMACKey(base::Base64Encode(key) + "\n");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->view(), key);
  EXPECT_EQ(decodeHMACKey(base::Base64Encode(std::string(31, 'x'))).error().message(),
            "decode HTTP HMAC key: got 31 bytes, want 32");
  // rfind from position 0 tests for a prefix only, which leaves the decoder's own wording open.
  EXPECT_EQ(decodeHMACKey("***").error().message().rfind("decode HTTP HMAC key: ", 0), 0u);
}

TEST_F(HMACKey, ReinitializeStoresWhatLoadReadsAndTheFingerprintNamesIt) {
  memoryKeyring keyring;
  auto key = ReinitializeHMACKey(base::Context::Background(), &keyring, env_);
  ASSERT_TRUE(key);
  // The count is asserted first because operator[] below would create a missing entry.
  ASSERT_EQ(keyring.items.count("dev.velk.daemon.http/alice"), 1u);
  // 32 bytes make 11 groups of three, the last one padded, and 11 times 4 is 44 characters; a
  // stored newline would make it 45.
  EXPECT_EQ(keyring.items["dev.velk.daemon.http/alice"].size(), 44u);
  auto loaded = LoadHMACKey(&keyring, env_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->view(), key->view());
  const std::string fingerprint = *HMACKeyFingerprint(&keyring, env_);
  // The fingerprint is the first 16 hex digits, or 8 bytes, of the SHA-256 of the raw key, not of
  // its base64 text.
  EXPECT_EQ(fingerprint, base::Sha256Hex(key->view()).substr(0, 16));
  EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(HMACKey, UnavailableAndMissingKeys) {
  store::unsupportedKeyring unsupported;
  EXPECT_EQ(LoadProvisionedHMACKey(&unsupported, env_).error().message(),
            "read HTTP HMAC key: keyring convenience unlock unavailable");
  // A null keyring gives the same error as an unsupported one and is not dereferenced.
  EXPECT_EQ(LoadProvisionedHMACKey(nullptr, env_).error().message(),
            "read HTTP HMAC key: keyring convenience unlock unavailable");
  EXPECT_EQ(ReinitializeHMACKey(base::Context::Background(), &unsupported, env_).error().message(),
            "write HTTP HMAC key: keyring convenience unlock unavailable");

  // A working keyring without the entry is a different failure: callers can recognise it by
  // ErrHMACSecretNotProvisioned, with the keyring's error kept in the message.
  memoryKeyring empty;
  base::Error missing = LoadProvisionedHMACKey(&empty, env_).error();
  EXPECT_TRUE(base::Is(missing, ErrHMACSecretNotProvisioned));
  EXPECT_EQ(missing.message(),
            "HMAC secret not provisioned: read HTTP HMAC key: keyring item not found");
}

// A failed lookup, and a user without a name (for whom the environment answers with the numeric
// id), name no account; only the test mode falls back to USER.
TEST_F(HMACKey, AccountNeedsAUser) {
  // The number is this process's own effective user id, so the case holds whoever runs the tests.
  const std::vector<std::pair<const char*, base::Result<std::string>>> cases = {
      {"failed lookup", base::Fail(base::Error::New("x"))},
      {"numeric stand-in", std::to_string(::geteuid())},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    std::map<std::string, std::string> vars = {{"USER", "bob"}};
    base::Environment env = env_;
    // The init capture gives the lambda its own copy; a structured binding could not be captured
    // by name before C++20.
    env.processes.CurrentUser = [answer = answer] { return answer; };
    // The map is captured by reference, so the VELK_TEST entry added further down is seen by this
    // same environment.
    env.processes.Getenv = [&vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    auto account = HMACKeyAccount(env);
    // USER is already "bob" at this point, which proves that it is ignored outside the test mode.
    ASSERT_FALSE(account) << *account;
    EXPECT_EQ(account.error().message(), "httpapi: current user is required for HMAC key account");
    vars["VELK_TEST"] = "1";
    auto named = HMACKeyAccount(env);
    ASSERT_TRUE(named) << named.error().message();
    EXPECT_EQ(*named, "bob");
  }
}

}  // namespace
}  // namespace velk::httpapi
