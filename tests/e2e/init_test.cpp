// `velk init` from the outside: the vault file it writes is read back here from its format
// alone (Argon2id over the password, AES-256-GCM of the wrapped vault key, then of the state),
// and its refusals come with exact messages and exit statuses; a home others could change is
// refused by every command.
#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "e2e_support.hpp"

namespace velk::e2e {

namespace {

std::optional<std::string> fromBase64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t fill = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++fill;
  out.resize(static_cast<size_t>(n) - fill);
  return out;
}

// AES-256-GCM open of a {"nonce","ciphertext"} member (ciphertext followed by a 16-byte tag).
std::optional<std::string> openSealed(const std::string& key, const nlohmann::json& blob) {
  auto nonce = fromBase64(blob.at("nonce").get<std::string>());
  auto sealed = fromBase64(blob.at("ciphertext").get<std::string>());
  if (!nonce || !sealed || sealed->size() < 16 || key.size() != 32) return std::nullopt;
  std::string ct = sealed->substr(0, sealed->size() - 16);
  std::string tag = sealed->substr(sealed->size() - 16);
  std::string plain(ct.size(), '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok =
      EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce->size()), nullptr) ==
          1 &&
      EVP_DecryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce->data())) == 1 &&
      EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(ct.data()),
                        static_cast<int>(ct.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  return plain;
}

}  // namespace

// The decrypted state of the vault file at `path`, or nothing when the password does not open
// it. Shared with the secret tests of this program.
std::optional<nlohmann::json> ReadVaultState(const std::filesystem::path& path,
                                             const std::string& password) {
  nlohmann::json envelope = nlohmann::json::parse(velk::testing::VelkSandbox::slurp(path));
  const nlohmann::json& header = envelope.at("header");
  const nlohmann::json& kdf = header.at("kdf");
  EXPECT_EQ(kdf.at("name"), "argon2id");
  auto salt = fromBase64(kdf.at("salt").get<std::string>());
  if (!salt) return std::nullopt;
  std::string passwordKey(kdf.at("key_length").get<size_t>(), '\0');
  int rc =
      argon2id_hash_raw(kdf.at("time").get<uint32_t>(), kdf.at("memory").get<uint32_t>(),
                        kdf.at("parallelism").get<uint32_t>(), password.data(), password.size(),
                        salt->data(), salt->size(), passwordKey.data(), passwordKey.size());
  if (rc != ARGON2_OK) return std::nullopt;
  auto vaultKey = openSealed(passwordKey, header.at("password_wrap"));
  if (!vaultKey) return std::nullopt;
  auto state = openSealed(*vaultKey, envelope.at("data"));
  if (!state) return std::nullopt;
  return nlohmann::json::parse(*state);
}

// The live items of the state by name, values decoded.
std::map<std::string, std::string> LiveItemValues(const nlohmann::json& state) {
  std::map<std::string, std::string> values;
  for (const auto& [id, item] : state.at("items").items()) {
    if (item.contains("deleted_at") && !item.at("deleted_at").is_null()) continue;
    values[item.at("name").get<std::string>()] =
        item.at("value").is_null() ? "<null>"
                                   : fromBase64(item.at("value").get<std::string>()).value_or("?");
  }
  return values;
}

namespace {

constexpr char kPassword[] = "init test password";

class InitTest : public velk::testing::VelkSandbox {
 protected:
  std::filesystem::path vaultPath() const { return dir_ / "velk-home" / "vault.json.enc"; }
};

TEST_F(InitTest, CreatesAVaultThatTheFileFormatAloneOpens) {
  env_["VELK_MASTER_PASSWORD"] = kPassword;
  auto r = velk({"init", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"_schema\":1,\"status\":\"initialized\"}\n");
  EXPECT_EQ(r.err, "[velk] velk init still works; 'velk setup' is the canonical setup surface.\n");

  struct stat st {};
  ASSERT_EQ(::stat(vaultPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(vaultPath().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::optional<nlohmann::json> state = ReadVaultState(vaultPath(), kPassword);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->at("items").empty());
  EXPECT_FALSE(ReadVaultState(vaultPath(), "not the password").has_value());
  EXPECT_EQ(slurp(vaultPath()).find("items"), std::string::npos);

  // The audit log records the creation and the command with the build's version.
  std::string audit = slurp(dir_ / "velk-home" / "audit.jsonl");
  EXPECT_NE(audit.find("\"state_path\""), std::string::npos);
  EXPECT_NE(audit.find("\"version\""), std::string::npos);
}

TEST_F(InitTest, HumanOutputNamesTheNewState) {
  env_["VELK_MASTER_PASSWORD"] = kPassword;
  auto r = velk({"init"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "== Vault initialized ==\n[ok] Initialized the local encrypted vault.\n\nDetails\n"
            "  Status  initialized\n\n");
}

// A home that another user could change (and so swap a wrapper or the daemon's socket) is
// refused by every command that opens it, naming the fix; a home that does not exist yet is not.
TEST_F(InitTest, EveryCommandRefusesAHomeOthersCouldChange) {
  env_["VELK_MASTER_PASSWORD"] = kPassword;
  ASSERT_EQ(velk({"init"}).status, 0);
  const std::filesystem::path home = dir_ / "velk-home";
  std::filesystem::create_directories(home / "bin");
  const std::string loose = "velk home " + home.string() +
                            " is writable by group or others; run: chmod go-w " + home.string();
  const std::string foreign = "velk bin directory " + (home / "bin").string() +
                              " is owned by uid 65534, not by you (uid 0)";
  struct Layout {
    std::string name;
    std::function<void()> spoil;
    std::string want;
    bool needsRoot = false;  // handing a directory to another user
  };
  const std::vector<Layout> layouts = {
      {"home writable by all", [&] { ::chmod(home.c_str(), 0777); }, loose},
      {"bin owned by another user", [&] { ::chown((home / "bin").c_str(), 65534, 65534); }, foreign,
       true},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    if (l.needsRoot && ::geteuid() != 0) continue;
    l.spoil();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"list"}, {"status"}, {"secret", "add", "K", "--from-stdin"}, {"run", "--", "true"}}) {
      auto r = velk(args, "value");
      EXPECT_NE(r.status, 0) << args[0];
      EXPECT_NE(r.err.find(l.want), std::string::npos) << args[0] << ": " << r.err;
    }
    ::chmod(home.c_str(), 0700);
    ::chown((home / "bin").c_str(), ::geteuid(), ::getegid());
  }
  auto fine = velk({"secret", "add", "K", "--from-stdin"}, "value");
  EXPECT_EQ(fine.status, 0) << fine.err;
}

TEST_F(InitTest, RefusalsHaveExactMessagesAndStatuses) {
  struct Case {
    std::string name;
    std::optional<std::string> password;
    std::vector<std::string> args;
    bool vaultFirst;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"extra word", kPassword, {"init", "extra"}, false, 2, "usage: velk init [--json]"},
      {"no password",
       std::nullopt,
       {"init"},
       false,
       3,
       "VELK_MASTER_PASSWORD is required for this command\nexport VELK_MASTER_PASSWORD=\u2026 "
       "for this shell, without echo or history: read -rs VELK_MASTER_PASSWORD && export "
       "VELK_MASTER_PASSWORD (or run velk setup)"},
      {"blank password", "   ", {"init"}, false, 1, "master password is required"},
      {"existing vault", kPassword, {"init"}, true, 1, "vault already exists"},
      {"unknown flag",
       kPassword,
       {"init", "--force"},
       false,
       2,
       "flag provided but not defined: --force"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "velk-home");
    env_["VELK_MASTER_PASSWORD"] = kPassword;
    if (c.vaultFirst) {
      ASSERT_EQ(velk({"init"}).status, 0);
    }
    if (c.password) {
      env_["VELK_MASTER_PASSWORD"] = *c.password;
    } else {
      env_.erase("VELK_MASTER_PASSWORD");
    }
    auto r = velk(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "[velk] velk init still works; 'velk setup' is the canonical setup surface.\n" +
                  c.message + "\n");
    EXPECT_EQ(std::filesystem::exists(vaultPath()), c.vaultFirst);
  }
}

}  // namespace
}  // namespace velk::e2e
