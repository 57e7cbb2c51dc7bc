// Shared pieces of the vault tests: a private temporary home and a store over it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "audit/log.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "paths/paths.hpp"
#include "store/store.hpp"
#include "support/cheap_kdf.hpp"
#include "support/support.hpp"

namespace velk::store::testing {

// A scratch record for tests that only need some change to land in the vault: an item whose id
// and name are `key` and whose value is the JSON text of `value`.
inline void PutScratch(State& s, const std::string& key, const base::Json& value) {
  Item item;
  item.ID = key;
  item.Name = key;
  item.Kind = "kv";
  item.Value = base::Encode(value);
  s.items[key] = item;
}

// The value `PutScratch` stored under `key` (null when there is none).
inline base::Json Scratch(const State& s, const std::string& key) {
  auto it = s.items.find(key);
  if (it == s.items.end() || !it->second.Value) return nullptr;
  auto parsed = base::Parse(it->second.Value->view());
  return parsed ? *parsed : base::Json();
}

using testsupport::TempDir;

// A nameless PBKDF2 spec (1000 iterations, fresh salt), as older versions wrote.
inline kdfSpec OlderPbkdf2Spec() {
  kdfSpec spec;
  spec.salt = base::Base64Encode(base::RandomBytes(16));
  spec.keyLength = 32;
  spec.iterations = 1000;
  return spec;
}

// Rewrites the password wrap of the vault file at `path` under `spec`, keeping the vault key:
// `password` opens the wrap before and after.
inline void RewrapPassword(const std::string& path, std::string_view password,
                           const kdfSpec& spec) {
  auto bytes = base::ReadFile(path);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  auto env = DecodeEnvelope(*bytes);
  ASSERT_TRUE(env.has_value()) << env.error().message();
  const base::Environment sys = base::Environment::System();
  auto oldKey = deriveFromSpec(password, env->header.kdf, sys);
  ASSERT_TRUE(oldKey.has_value()) << oldKey.error().message();
  auto vaultKey =
      openBytes(*oldKey, env->header.passwordWrap.nonce, env->header.passwordWrap.ciphertext);
  ASSERT_TRUE(vaultKey.has_value()) << vaultKey.error().message();
  auto newKey = deriveFromSpec(password, spec, sys);
  ASSERT_TRUE(newKey.has_value()) << newKey.error().message();
  auto wrap = sealBytes(*newKey, *vaultKey);
  ASSERT_TRUE(wrap.has_value()) << wrap.error().message();
  env->header.kdf = spec;
  env->header.passwordWrap = std::move(*wrap);
  ASSERT_FALSE(base::WriteFileAtomic(path, EncodeEnvelope(*env), 0600));
}

// The layout of a home at `home`.
inline paths::Paths PathsFor(const std::string& home) {
  paths::Paths p;
  p.HomeDir = home;
  p.RuntimeDir = base::JoinPath(home, "runtime");
  p.SocketPath = base::JoinPath(p.RuntimeDir, "daemon.sock");
  p.PidFilePath = base::JoinPath(p.RuntimeDir, "daemon.pid");
  p.DaemonLockPath = p.SocketPath + ".lock";
  p.HTTPPortFilePath = base::JoinPath(home, "daemon.http.port");
  p.HTTPUnixSocketPath = base::JoinPath(p.RuntimeDir, "daemon.http.sock");
  p.StatePath = base::JoinPath(home, "vault.json.enc");
  p.AuditPath = base::JoinPath(home, "audit.jsonl");
  return p;
}

inline constexpr char kPassword[] = "correct horse battery staple";

// A home in a temporary directory ("<tmp>/home", not yet created) with a store over it. The
// store's environment `env_` is the real machine with the cheap password derivation; tests
// change its members to fake the clock, the files or the random source.
class VaultTest : public ::testing::Test {
 public:
  VaultTest()
      : paths_(PathsFor(base::JoinPath(dir_.path(), "home"))),
        store_(Store::NewForPaths(paths_, env_)) {}

  // Creates the vault with kPassword and opens it.
  Handle InitAndOpen() {
    base::Error err = store_.Init(base::Background(), kPassword);
    EXPECT_FALSE(err) << err.message();
    auto h = store_.OpenWithPassword(base::Background(), kPassword);
    EXPECT_TRUE(h.has_value()) << h.error().message();
    return std::move(*h);
  }

  std::string ReadVault() const { return ReadOr(paths_.StatePath); }
  static std::string ReadOr(const std::string& path) {
    auto bytes = base::ReadFile(path);
    return bytes ? *bytes : std::string("<missing>");
  }
  // The compact JSON state sealed in the envelope file at `path`, decrypted from the file alone
  // with `password` (empty when it cannot be).
  static std::string DecryptedStateAt(const std::string& path, std::string_view password) {
    auto bytes = base::ReadFile(path);
    if (!bytes) return "";
    auto env = DecodeEnvelope(*bytes);
    if (!env) return "";
    auto wrapKey = deriveFromSpec(password, env->header.kdf, base::Environment::System());
    if (!wrapKey) return "";
    auto vaultKey =
        openBytes(*wrapKey, env->header.passwordWrap.nonce, env->header.passwordWrap.ciphertext);
    if (!vaultKey) return "";
    auto plain = openBytes(*vaultKey, env->data.nonce, env->data.ciphertext);
    return plain ? std::string(plain->view()) : std::string();
  }
  std::vector<audit::Event> AuditEvents() const {
    audit::Log log(paths_.AuditPath, env_);
    auto events = log.Events();
    EXPECT_TRUE(events.has_value());
    return events ? *events : std::vector<audit::Event>{};
  }

  TempDir dir_;
  base::Environment env_ = testsupport::CheapKdf(base::Environment::System());
  paths::Paths paths_;
  Store store_;
};

}  // namespace velk::store::testing
