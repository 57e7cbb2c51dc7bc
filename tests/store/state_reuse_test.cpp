// A handle's decrypted state serves its next locked change only while the vault file still
// seals exactly that state: any other writer's change is seen, whatever it keeps of the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "store/envelope.hpp"
#include "store/store.hpp"
#include "vault_fixture.hpp"

namespace velk::store {
namespace {

using testing::kPassword;
using testing::PutScratch;
using testing::Scratch;
using testing::VaultTest;

using Commit = Handle::Commit;

class StateReuseTest : public VaultTest {
 public:
  // The vault file as it would be with `edit` applied to its state, sealed afresh under the same
  // key; the same size as the file.
  std::string Resealed(const std::function<void(State&)>& edit) {
    auto bytes = base::ReadFile(paths_.StatePath);
    EXPECT_TRUE(bytes.has_value());
    if (!bytes) return "";
    auto env = DecodeEnvelope(*bytes);
    auto wrapKey = deriveFromSpec(kPassword, env->header.kdf, env_);
    EXPECT_TRUE(wrapKey.has_value());
    auto vaultKey =
        openBytes(*wrapKey, env->header.passwordWrap.nonce, env->header.passwordWrap.ciphertext);
    EXPECT_TRUE(vaultKey.has_value());
    auto state = readState(*vaultKey, env->data.nonce, env->data.ciphertext);
    EXPECT_TRUE(state.has_value());
    if (!state) return "";
    edit(*state);
    auto sealed = sealState(*vaultKey, *state);
    env->data = std::move(*sealed);
    std::string encoded = EncodeEnvelope(*env);
    EXPECT_EQ(encoded.size(), bytes->size()) << "the rewrite must keep the file's size";
    return encoded;
  }

  // Replaces the vault file outside the store (no lock, no previous copy) with `edit` applied to
  // its state, sealed afresh under the same key, and gives the file the size and times it had.
  void RewriteRaw(const std::function<void(State&)>& edit) {
    const std::string& path = paths_.StatePath;
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const std::string encoded = Resealed(edit);
    ASSERT_FALSE(encoded.empty());
    ASSERT_FALSE(base::WriteFileAtomic(path, encoded, 0600));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // Writes `bytes` into the vault file itself (no new file, no rename) and gives it back the
  // modification time it had.
  void RewriteInPlace(const std::string& bytes) {
    const std::string& path = paths_.StatePath;
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(base::WriteAll(fd, bytes), 0);
    ::close(fd);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // Counts the reads of the vault file through the store's environment.
  void CountVaultReads() {
    env_.files.ReadFile = [this](std::string_view path) {
      if (path == paths_.StatePath) ++vaultReads_;
      return base::ReadFile(path);
    };
  }

  // The value of scratch record "k" as the next locked change of `h` finds it, how many states
  // that change decrypted and how many times it read the vault file.
  struct Seen {
    base::Json value;
    std::uint64_t decrypted;
    int read;
  };
  Seen NextChangeSees(Handle& h) {
    base::Json value;
    const std::uint64_t before = StateReads();
    const int readBefore = vaultReads_;
    base::Error err = h.Update([&](State& s) -> base::Result<Commit> {
      value = Scratch(s, "k");
      return Commit::discard;
    });
    EXPECT_FALSE(err) << err.message();
    return {value, StateReads() - before, vaultReads_ - readBefore};
  }

  int vaultReads_ = 0;
};

TEST_F(StateReuseTest, AChangeReusesTheStateOnlyWhileTheFileSealsIt) {
  struct Case {
    const char* name;
    // What happens to the vault between the handle's open and its next change.
    std::function<void(StateReuseTest&)> between;
    base::Json seen;  // the value of "k" the change must find
    std::uint64_t decrypted;
    int read;  // how many times the change reads the vault file
  };
  const std::vector<Case> cases = {
      {"nothing", [](StateReuseTest&) {}, "a", 0, 0},
      {"the same bytes written again",
       [](StateReuseTest& t) {
         auto bytes = base::ReadFile(t.paths_.StatePath);
         ASSERT_TRUE(bytes.has_value());
         ASSERT_FALSE(base::WriteFileAtomic(t.paths_.StatePath, *bytes, 0600));
       },
       "a", 0, 1},
      {"another handle's password change (the sealed state stays)",
       [](StateReuseTest& t) {
         auto other = t.store_.OpenWithPassword(base::Background(), kPassword);
         ASSERT_TRUE(other.has_value());
         ASSERT_FALSE(other->RekeyPassword(base::Background(), kPassword, kPassword));
       },
       "a", 0, 1},
      {"another handle's change",
       [](StateReuseTest& t) {
         auto other = t.store_.OpenWithPassword(base::Background(), kPassword);
         ASSERT_TRUE(other.has_value());
         ASSERT_FALSE(other->Mutate([](State& s) {
           PutScratch(s, "k", "b");
           return base::Error{};
         }));
       },
       "b", 1, 1},
      {"the same state sealed again (a new nonce)",
       [](StateReuseTest& t) { t.RewriteRaw([](State&) {}); }, "a", 1, 1},
      {"a raw rewrite of the same size and times",
       [](StateReuseTest& t) { t.RewriteRaw([](State& s) { PutScratch(s, "k", "c"); }); }, "c",
       1, 1},
      {"another state written into the same file, its size and modification time kept",
       [](StateReuseTest& t) {
         t.RewriteInPlace(t.Resealed([](State& s) { PutScratch(s, "k", "d"); }));
       },
       "d", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    paths_ = testing::PathsFor(base::JoinPath(dir.path(), "home"));
    store_ = Store::NewForPaths(paths_, env_);
    CountVaultReads();
    Handle h = InitAndOpen();
    ASSERT_FALSE(h.Mutate([](State& s) {
      PutScratch(s, "k", "a");
      return base::Error{};
    }));
    auto opened = store_.OpenWithPassword(base::Background(), kPassword);
    ASSERT_TRUE(opened.has_value());
    c.between(*this);
    Seen seen = NextChangeSees(*opened);
    EXPECT_EQ(seen.value, c.seen);
    EXPECT_EQ(seen.decrypted, c.decrypted);
    EXPECT_EQ(seen.read, c.read);
    EXPECT_EQ(Scratch(opened->state(), "k"), c.seen);
    // The state the change found is the handle's from now on, and serves the next change
    // without a read of the file.
    Seen next = NextChangeSees(*opened);
    EXPECT_EQ(next.decrypted, 0u);
    EXPECT_EQ(next.read, 0);
  }
}

TEST_F(StateReuseTest, AReusedStateChangedInPlaceKeepsItsLookUpsTrue) {
  Handle h = InitAndOpen();
  ASSERT_TRUE(h.UpsertItem("OLD", "kv", "value-1", {}).has_value());
  auto opened = store_.OpenWithPassword(base::Background(), kPassword);
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(opened->GetItem("OLD").has_value());  // builds the look-up index

  const std::uint64_t before = StateReads();
  auto added = opened->UpsertItem("NEW", "kv", "value-2", {});
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_EQ(StateReads(), before);  // the open's state was changed in place
  EXPECT_TRUE(opened->GetItem("NEW").has_value());
  EXPECT_TRUE(opened->GetItem("OLD").has_value());

  // A refused change made in place leaves the state as it was.
  ASSERT_FALSE(opened->Update([](State&) { return base::Result<Commit>(Commit::discard); }));
  base::Error refused = base::NewError("refused");
  EXPECT_TRUE(base::Is(opened->Mutate([&](State& s) {
                         s.items.clear();
                         return refused;
                       }),
                       refused));
  EXPECT_TRUE(opened->GetItem("NEW").has_value());
  EXPECT_EQ(opened->ListItems().size(), 2u);
}

}  // namespace
}  // namespace velk::store
