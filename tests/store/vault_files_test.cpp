// The files beside the vault file as damage, kills and copies leave them: a damaged header
// opened through the previous copy's, a previous copy that is the vault file under a second
// name, damaged, or another vault's, and a delete whose wipe of the previous copy was cut short.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "store/store.hpp"
#include "vault_fixture.hpp"

namespace velk::store {
namespace {

using testing::kPassword;
using testing::PutScratch;
using testing::Scratch;
using testing::VaultTest;

base::Error Put(Handle& h, const std::string& key, const std::string& value) {
  return h.Mutate([&](State& s) {
    PutScratch(s, key, value);
    return base::Error{};
  });
}

// How the state's JSON holds a value that `Put` stored.
std::string Encoded(const std::string& value) {
  return base::Base64Encode(std::string_view("\"" + value + "\""));
}

// Changes the middle character of the string `at` to another base64 one.
void OtherChar(nlohmann::ordered_json& at) {
  std::string s = at;
  s[s.size() / 2] = s[s.size() / 2] == 'A' ? 'B' : 'A';
  at = s;
}

// The names in the home that begin with `prefix`.
std::vector<std::string> FilesStartingWith(const paths::Paths& p, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(p.HomeDir)) {
    const std::string name = entry.path().filename().string();
    if (base::HasPrefix(name, prefix)) out.push_back(entry.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

class VaultFilesTest : public VaultTest {
 protected:
  std::string prev() const { return paths_.StatePath + ".prev"; }

  // A vault holding A, B and C (one write each): the previous copy holds A and B.
  void ThreeValues() {
    Handle h = InitAndOpen();
    ASSERT_FALSE(Put(h, "A", "a-value"));
    ASSERT_FALSE(Put(h, "B", "b-value"));
    ASSERT_FALSE(Put(h, "C", "c-value"));
  }
  // Removes what a test's writes kept aside, so that each case starts from the same files.
  void ClearKeptCopies() {
    for (const std::string& prefix :
         {std::string("vault.json.enc.damaged-"), std::string("vault.json.enc.prev.other-"),
          std::string("vault.json.enc.tmp"), std::string("vault.json.enc.prev.tmp")}) {
      for (const std::string& path : FilesStartingWith(paths_, prefix)) {
        std::filesystem::remove(path);
      }
    }
  }
  // Both files as given, each a new file (no flush: a case's files need not outlive it).
  void Restore(const std::string& vault, const std::string& previous) {
    ClearKeptCopies();
    for (const auto& [path, bytes] : {std::pair{paths_.StatePath, vault}, {prev(), previous}}) {
      const std::string fresh = path + ".new";
      std::ofstream(fresh, std::ios::binary | std::ios::trunc) << bytes;
      ::chmod(fresh.c_str(), 0600);
      std::filesystem::rename(fresh, path);
    }
  }
  base::Result<Handle> Open(std::string_view password = kPassword) {
    return store_.OpenWithPassword(base::Background(), password);
  }
};

// One change in the header is damage when the previous copy's header opens with the password:
// the vault opens (with the vault file's newest state, its data being sound), the damage is
// told, the next change keeps the damaged file aside and writes the sound header, and a wrong
// password is still a wrong password.
TEST_F(VaultFilesTest, ADamagedHeaderOpensThroughThePreviousCopysHeader) {
  ThreeValues();
  const std::string vault = ReadVault();
  const std::string previous = ReadOr(prev());
  struct Case {
    std::string name;
    std::function<void(nlohmann::ordered_json& header)> damage;
    std::string told;  // in the handle's reason
  };
  const std::vector<Case> cases = {
      {"wrap ciphertext",
       [](nlohmann::ordered_json& h) { OtherChar(h["password_wrap"]["ciphertext"]); },
       "key wrap does not open"},
      {"wrap nonce", [](nlohmann::ordered_json& h) { OtherChar(h["password_wrap"]["nonce"]); },
       "key wrap does not open"},
      {"salt", [](nlohmann::ordered_json& h) { OtherChar(h["kdf"]["salt"]); },
       "key wrap does not open"},
      {"memory", [](nlohmann::ordered_json& h) { h["kdf"]["memory"] = 9; },
       "key wrap does not open"},
      {"kdf member renamed",
       [](nlohmann::ordered_json& h) {
         h["kdg"] = h["kdf"];
         h.erase("kdf");
       },
       "invalid pbkdf2 kdf params (iterations=0)"},
      {"kdf name", [](nlohmann::ordered_json& h) { h["kdf"]["name"] = "argon2iD"; }, "unknown kdf"},
      {"wrap member renamed",
       [](nlohmann::ordered_json& h) {
         h["password_wraq"] = h["password_wrap"];
         h.erase("password_wrap");
       },
       "key wrap does not open"},
  };
  for (const Case& c : cases) {
    for (const bool rekey : {false, true}) {
      SCOPED_TRACE(c.name + (rekey ? ", then rekey" : ", then a change"));
      Restore(vault, previous);
      auto env = nlohmann::ordered_json::parse(vault);
      c.damage(env["header"]);
      const std::string damaged = base::EncodeIndent(env);
      ASSERT_FALSE(base::WriteFileAtomic(paths_.StatePath, damaged, 0600));

      auto wrong = Open("not the password");
      ASSERT_FALSE(wrong.has_value());
      EXPECT_TRUE(base::Is(wrong.error(), ErrInvalidMasterPassword)) << wrong.error().message();

      ::testing::internal::CaptureStderr();
      auto h = Open();
      std::string notices = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(h.has_value()) << h.error().message();
      EXPECT_EQ(Scratch(h->state(), "C"), "c-value") << "the vault file's own state is sound";
      EXPECT_NE(h->ReadFromPreviousCopyBecause().find(c.told), std::string::npos)
          << h->ReadFromPreviousCopyBecause();

      std::string password = kPassword;
      base::Error err;
      if (rekey) {
        err = h->RekeyPassword(base::Background(), kPassword, "the rekeyed password");
        password = "the rekeyed password";
      } else {
        err = Put(*h, "D", "d-value");
      }
      ASSERT_FALSE(err) << err.message();
      std::vector<std::string> kept = FilesStartingWith(paths_, "vault.json.enc.damaged-");
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(ReadOr(kept.front()), damaged);
      EXPECT_EQ(ReadOr(prev()), previous) << "the damaged file never becomes the previous copy";

      auto again = Open(password);
      ASSERT_TRUE(again.has_value()) << again.error().message();
      EXPECT_EQ(again->ReadFromPreviousCopyBecause(), "");
      EXPECT_EQ(Scratch(again->state(), "A"), "a-value");
      EXPECT_EQ(Scratch(again->state(), "C"), "c-value");
      if (!rekey) {
        EXPECT_EQ(Scratch(again->state(), "D"), "d-value");
      }
    }
  }
}

// A header that is sound but another password's (a rekey) is never passed over for the previous
// copy's: the old password stays refused, whether the two differ in the wrap alone or whole.
TEST_F(VaultFilesTest, TheOldPasswordStaysRefusedAfterARekey) {
  ThreeValues();
  auto h = Open();
  ASSERT_TRUE(h.has_value());
  ASSERT_FALSE(h->RekeyPassword(base::Background(), kPassword, "the rekeyed password"));
  auto old = Open(kPassword);
  ASSERT_FALSE(old.has_value());
  EXPECT_TRUE(base::Is(old.error(), ErrInvalidMasterPassword)) << old.error().message();
  auto fresh = Open("the rekeyed password");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(fresh->ReadFromPreviousCopyBecause(), "");
}

// Every single-bit change of a fresh vault file (every bit of its header, a sample of its
// sealed state): the open either reads as before, or reads the previous copy's values and says
// why; never a wrong password while the previous copy opens with it. For one bit of each byte a
// change then writes a vault that opens again without a fallback, and a previous copy that
// opens.
TEST_F(VaultFilesTest, EverySingleBitChangeOpensOrIsNamedAndTheNextChangeMendsIt) {
  // The decisions are the subject here, not durability: no flushes.
  env_.files.Fsync = [](int) { return base::Error{}; };
  env_.files.FsyncDir = [](std::string_view) { return base::Error{}; };
  store_ = Store::NewForPaths(paths_, env_);
  ThreeValues();
  const std::string vault = ReadVault();
  const std::string previous = ReadOr(prev());
  const size_t dataAt = vault.find("\"data\"");
  ASSERT_NE(dataAt, std::string::npos);

  std::vector<size_t> bits;
  for (size_t bit = 0; bit < dataAt * 8; ++bit) bits.push_back(bit);
  for (size_t byte = dataAt; byte < vault.size(); byte += 7) bits.push_back(byte * 8 + byte % 8);

  ::testing::internal::CaptureStderr();
  int failures = 0;
  for (size_t bit : bits) {
    if (failures > 5) break;  // one fault shows in many bits: a few are enough to read
    std::string flipped = vault;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    const std::string where = "byte " + std::to_string(bit / 8) + " bit " +
                              std::to_string(bit % 8) + " (" + vault.substr(bit / 8, 1) + ")";
    Restore(flipped, previous);
    auto h = Open();
    if (!h) {
      ++failures;
      ADD_FAILURE() << where << ": " << h.error().message();
      continue;
    }
    const bool told = !h->ReadFromPreviousCopyBecause().empty();
    const bool asBefore = Scratch(h->state(), "C") == "c-value";
    if (Scratch(h->state(), "A") != "a-value" || Scratch(h->state(), "B") != "b-value" ||
        (!told && !asBefore)) {
      ++failures;
      ADD_FAILURE() << where << ": values lost, told: " << h->ReadFromPreviousCopyBecause();
      continue;
    }
    // The change and the open after it for one bit of each byte; the open alone for the rest.
    if (bit % 8 != (bit / 8) % 8) continue;
    if (base::Error err = Put(*h, "D", "d-value")) {
      ++failures;
      ADD_FAILURE() << where << ": change: " << err.message();
      continue;
    }
    auto again = Open();
    if (!again || !again->ReadFromPreviousCopyBecause().empty() ||
        Scratch(again->state(), "D") != "d-value" || DecryptedStateAt(prev(), kPassword).empty()) {
      ++failures;
      ADD_FAILURE() << where << ": after the change: "
                    << (again ? again->ReadFromPreviousCopyBecause() : again.error().message());
    }
  }
  (void)::testing::internal::GetCapturedStderr();
}

// A write killed between its two renames leaves the previous copy as a second name of the vault
// file, so that damage in place takes both. The doctor's look sees it, an open writes the copy
// afresh, and so does the next write (without the third name a rename over the same file leaves).
TEST_F(VaultFilesTest, APreviousCopySharingTheVaultFileIsWrittenAfresh) {
  ThreeValues();
  auto share = [&] {
    ASSERT_FALSE(base::Remove(prev()));
    ASSERT_EQ(::link(paths_.StatePath.c_str(), prev().c_str()), 0);
  };
  struct Case {
    std::string name;
    std::function<void()> mend;
  };
  const std::vector<Case> cases = {
      {"an open",
       [&] {
         EXPECT_NE(VaultFileProblem(store_).find("second name"), std::string::npos);
         auto h = Open();
         ASSERT_TRUE(h.has_value()) << h.error().message();
         EXPECT_NE(h->PreviousCopyNote().find("second name"), std::string::npos)
             << h->PreviousCopyNote();
         EXPECT_EQ(VaultFileProblem(store_), "");
       }},
      {"a write",
       [&] {
         auto h = Open();
         ASSERT_TRUE(h.has_value()) << h.error().message();
         share();
         ASSERT_FALSE(Put(*h, "E", "e-value"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    share();
    const std::string before = ReadVault();
    c.mend();
    const struct stat vault = StatOf(paths_.StatePath);
    const struct stat copy = StatOf(prev());
    EXPECT_NE(vault.st_ino, copy.st_ino);
    EXPECT_EQ(copy.st_nlink, 1u);
    EXPECT_EQ(vault.st_nlink, 1u);
    EXPECT_FALSE(base::Exists(prev() + ".tmp"));
    EXPECT_EQ(ReadOr(prev()), before);
    EXPECT_EQ(base::Stat(prev())->mode, 0600u);
  }
}

// A previous copy of the same vault that no longer opens under its key, or whose header's
// derivation and wrap no longer go together, is written afresh from the vault file by an open
// (which says so); one that is sound is left as it is.
TEST_F(VaultFilesTest, ADamagedPreviousCopyIsWrittenAfreshByAnOpen) {
  ThreeValues();
  const std::string vault = ReadVault();
  const std::string previous = ReadOr(prev());
  struct Case {
    std::string name;
    std::function<void(nlohmann::ordered_json&)> damage;  // none: left sound
  };
  const std::vector<Case> cases = {
      {"sound", nullptr},
      {"state ciphertext",
       [](nlohmann::ordered_json& env) { OtherChar(env["data"]["ciphertext"]); }},
      {"wrap ciphertext",
       [](nlohmann::ordered_json& env) {
         OtherChar(env["header"]["password_wrap"]["ciphertext"]);
       }},
      {"salt", [](nlohmann::ordered_json& env) { OtherChar(env["header"]["kdf"]["salt"]); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string copy = previous;
    if (c.damage) {
      auto env = nlohmann::ordered_json::parse(previous);
      c.damage(env);
      copy = base::EncodeIndent(env);
    }
    Restore(vault, copy);
    auto h = Open();
    ASSERT_TRUE(h.has_value()) << h.error().message();
    if (!c.damage) {
      EXPECT_EQ(h->PreviousCopyNote(), "");
      EXPECT_EQ(ReadOr(prev()), previous);
      continue;
    }
    EXPECT_NE(h->PreviousCopyNote().find("the open wrote it afresh"), std::string::npos)
        << h->PreviousCopyNote();
    EXPECT_EQ(ReadOr(prev()), vault);
  }
}

// A vault file copied in from another home (same password) is told on open, and the first
// write keeps this home's previous copy aside instead of replacing it with the other vault's.
TEST_F(VaultFilesTest, AVaultFileOfAnotherVaultNeverReplacesThePreviousCopyUnkept) {
  ThreeValues();
  const std::string ownPrev = ReadOr(prev());
  testing::TempDir otherDir;
  paths::Paths other = testing::PathsFor(otherDir.path());
  Store otherStore = Store::NewForPaths(other, env_);
  ASSERT_FALSE(otherStore.Init(base::Background(), kPassword));
  {
    auto o = otherStore.OpenWithPassword(base::Background(), kPassword);
    ASSERT_TRUE(o.has_value());
    ASSERT_FALSE(Put(*o, "X", "x-value"));
  }
  ASSERT_FALSE(base::WriteFileAtomic(paths_.StatePath, ReadOr(other.StatePath), 0600));

  ::testing::internal::CaptureStderr();
  auto h = Open();
  const std::string notices = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(Scratch(h->state(), "X"), "x-value");
  EXPECT_NE(notices.find("belongs to another vault"), std::string::npos) << notices;
  EXPECT_NE(h->PreviousCopyNote().find("belongs to another vault"), std::string::npos);
  EXPECT_EQ(ReadOr(prev()), ownPrev) << "an open never rewrites another vault's copy";

  ASSERT_FALSE(Put(*h, "Y", "y-value"));
  std::vector<std::string> kept = FilesStartingWith(paths_, "vault.json.enc.prev.other-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadOr(kept.front()), ownPrev);
  EXPECT_EQ(base::Stat(kept.front())->mode, 0600u);
  EXPECT_NE(DecryptedStateAt(kept.front(), kPassword).find(Encoded("a-value")), std::string::npos);
  // The vault now in place goes on as usual: its next write keeps nothing more aside.
  ASSERT_FALSE(Put(*h, "Z", "z-value"));
  EXPECT_EQ(FilesStartingWith(paths_, "vault.json.enc.prev.other-").size(), 1u);
}

// A delete whose second write (the one that rotates the value out of the previous copy) never
// ran: run again, it finds the item gone and finishes the wipe.
TEST_F(VaultFilesTest, ADeleteRunAgainFinishesTheWipeOfThePreviousCopy) {
  Handle h = InitAndOpen();
  ASSERT_FALSE(Put(h, "KEEP", "keep-value"));
  ASSERT_FALSE(Put(h, "GONE", "gone-value"));
  const std::string withValue = ReadVault();
  ASSERT_FALSE(h.DeleteItem("GONE"));
  // As after a kill before the wipe: the previous copy is the file that still held the value.
  ASSERT_FALSE(base::WriteFileAtomic(prev(), withValue, 0600));

  auto again = Open();
  ASSERT_TRUE(again.has_value());
  base::Error err = again->DeleteItem("GONE");
  EXPECT_TRUE(base::Is(err, ErrItemNotFound)) << err.message();
  const std::string encoded = Encoded("gone-value");
  for (const std::string& path : {paths_.StatePath, prev()}) {
    const std::string state = DecryptedStateAt(path, kPassword);
    ASSERT_NE(state, "") << path;
    EXPECT_EQ(state.find(encoded), std::string::npos) << path;
    EXPECT_NE(state.find(Encoded("keep-value")), std::string::npos) << path;
  }
  // A name that was never there writes nothing.
  const std::string settled = ReadOr(prev());
  EXPECT_TRUE(base::Is(again->DeleteItem("NEVER"), ErrItemNotFound));
  EXPECT_EQ(ReadOr(prev()), settled);
}

}  // namespace
}  // namespace velk::store
