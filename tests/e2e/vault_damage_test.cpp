// The vault file's damage and deletions from the outside: a damaged vault file is reported,
// read from its previous copy by reads and changes alike and kept aside by the next write; a
// deleted value is gone from the vault file and its previous copy as their format reads them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/crypto.hpp"
#include "e2e_support.hpp"

namespace velk::e2e {

// From init_test.cpp: the vault file opened from its format alone.
std::optional<nlohmann::json> ReadVaultState(const std::filesystem::path& path,
                                             const std::string& password);
std::map<std::string, std::string> LiveItemValues(const nlohmann::json& state);

namespace {

using velk::testing::VelkRun;

constexpr char kPassword[] = "vault damage password";
constexpr char kNewPassword[] = "new password here 1";

class VaultDamageE2E : public velk::testing::VelkSandbox {
 protected:
  void SetUp() override {
    VelkSandbox::SetUp();
    env_["VELK_MASTER_PASSWORD"] = kPassword;
    VelkRun init = velk({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
  }
  std::filesystem::path home() const { return dir_ / "velk-home"; }
  std::filesystem::path vault() const { return home() / "vault.json.enc"; }
  std::filesystem::path prev() const { return home() / "vault.json.enc.prev"; }

  VelkRun add(const std::string& name, const std::string& value) {
    return velk({"secret", "add", "--vault-only", name, "--from-stdin"}, value);
  }
  void damage() { std::ofstream(vault(), std::ios::trunc) << "{"; }
  std::vector<std::filesystem::path> damagedCopies() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(home())) {
      if (e.path().filename().string().rfind("vault.json.enc.damaged-", 0) == 0) {
        out.push_back(e.path());
      }
    }
    return out;
  }
};

TEST_F(VaultDamageE2E, ADamagedVaultFileIsReportedAndNothingReadableIsLost) {
  ASSERT_EQ(add("ONE", "v1-aaaaaaaa").status, 0);
  ASSERT_EQ(add("TWO", "v2-bbbbbbbb").status, 0);
  damage();

  VelkRun list = velk({"secret", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("ONE"), std::string::npos) << list.out;
  const std::string notice = "[velk] warning: the vault file " + vault().string() + " is damaged";
  EXPECT_EQ(list.err.find(notice), list.err.rfind(notice)) << list.err;
  EXPECT_NE(list.err.find(notice), std::string::npos) << list.err;
  EXPECT_NE(list.err.find(prev().string()), std::string::npos) << list.err;
  EXPECT_NE(list.err.find("velk restore-backup"), std::string::npos) << list.err;

  // A change and a rekey both build on the copy the reads saw, and keep the damage aside.
  struct Step {
    std::string name;
    std::function<VelkRun()> run;
  };
  const std::vector<Step> steps = {
      {"secret add", [&] { return add("THREE", "v3-cccccccc"); }},
      {"vault rekey",
       [&] {
         env_["VELK_NEW_MASTER_PASSWORD"] = kNewPassword;
         VelkRun r = velk({"vault", "rekey"});
         env_.erase("VELK_NEW_MASTER_PASSWORD");
         return r;
       }},
  };
  const std::string prevBefore = slurp(prev());
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].name);
    damage();
    VelkRun r = steps[i].run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(notice), std::string::npos) << r.err;
    std::vector<std::filesystem::path> kept = damagedCopies();
    ASSERT_EQ(kept.size(), i + 1);
    for (const auto& path : kept) {
      EXPECT_EQ(slurp(path), "{");
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_EQ(slurp(prev()), prevBefore) << "the previous copy is never replaced by damage";
  }

  ASSERT_TRUE(ReadVaultState(prev(), kPassword).has_value()) << "the previous copy still reads";
  auto state = ReadVaultState(vault(), kNewPassword);
  ASSERT_TRUE(state.has_value());
  auto values = LiveItemValues(*state);
  EXPECT_EQ(values["ONE"], "v1-aaaaaaaa");
}

TEST_F(VaultDamageE2E, ADeletedValueIsGoneFromTheVaultFileAndItsPreviousCopy) {
  ASSERT_EQ(add("KEEP", "keep-value-1234").status, 0);
  ASSERT_EQ(add("GONE", "gone-value-5678").status, 0);
  VelkRun del = velk({"secret", "delete", "--yes", "GONE"});
  ASSERT_EQ(del.status, 0) << del.err;

  const std::string encoded = base::Base64Encode(std::string_view("gone-value-5678"));
  for (const auto& path : {vault(), prev()}) {
    SCOPED_TRACE(path.string());
    auto state = ReadVaultState(path, kPassword);
    ASSERT_TRUE(state.has_value());
    const std::string text = state->dump();
    EXPECT_EQ(text.find(encoded), std::string::npos) << text;
    EXPECT_NE(text.find("\"GONE\""), std::string::npos) << "the record stays";
    EXPECT_EQ(LiveItemValues(*state)["KEEP"], "keep-value-1234");
  }
}

}  // namespace
}  // namespace velk::e2e
