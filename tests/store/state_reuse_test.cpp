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
  // Replaces the vault file outside the store (no lock, no previous copy) with `edit` applied to
  // its state, sealed afresh under the same key, and gives the file the size and times it had.
  void RewriteRaw(const std::function<void(State&)>& edit) {
    const std::string& path = paths_.StatePath;
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    auto bytes = base::ReadFile(path);
    ASSERT_TRUE(bytes.has_value());
    auto env = DecodeEnvelope(*bytes);
    ASSERT_TRUE(env.has_value());
    auto wrapKey = deriveFromSpec(kPassword, env->header.kdf, env_);
    ASSERT_TRUE(wrapKey.has_value());
    auto vaultKey =
        openBytes(*wrapKey, env->header.passwordWrap.nonce, env->header.passwordWrap.ciphertext);
    ASSERT_TRUE(vaultKey.has_value());
    auto state = readState(*vaultKey, env->data.nonce, env->data.ciphertext);
    ASSERT_TRUE(state.has_value());
    edit(*state);
    auto sealed = sealState(*vaultKey, *state);
    ASSERT_TRUE(sealed.has_value());
    env->data = std::move(*sealed);
    const std::string encoded = EncodeEnvelope(*env);
    ASSERT_EQ(encoded.size(), bytes->size()) << "the rewrite must keep the file's size";
    ASSERT_FALSE(base::WriteFileAtomic(path, encoded, 0600));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // The value of scratch record "k" as the next locked change of `h` finds it, and how many
  // states that change decrypted.
  struct Seen {
    base::Json value;
    std::uint64_t decrypted;
  };
  static Seen NextChangeSees(Handle& h) {
    base::Json value;
    const std::uint64_t before = StateReads();
    base::Error err = h.Update([&](State& s) -> base::Result<Commit> {
      value = Scratch(s, "k");
      return Commit::discard;
    });
    EXPECT_FALSE(err) << err.message();
    return {value, StateReads() - before};
  }
};

TEST_F(StateReuseTest, AChangeReusesTheStateOnlyWhileTheFileSealsIt) {
  struct Case {
    const char* name;
    // What happens to the vault between the handle's open and its next change.
    std::function<void(StateReuseTest&)> between;
    base::Json seen;  // the value of "k" the change must find
    std::uint64_t decrypted;
  };
  const std::vector<Case> cases = {
      {"nothing", [](StateReuseTest&) {}, "a", 0},
      {"the same bytes written again",
       [](StateReuseTest& t) {
         auto bytes = base::ReadFile(t.paths_.StatePath);
         ASSERT_TRUE(bytes.has_value());
         ASSERT_FALSE(base::WriteFileAtomic(t.paths_.StatePath, *bytes, 0600));
       },
       "a", 0},
      {"another handle's password change (the sealed state stays)",
       [](StateReuseTest& t) {
         auto other = t.store_.OpenWithPassword(base::Background(), kPassword);
         ASSERT_TRUE(other.has_value());
         ASSERT_FALSE(other->RekeyPassword(base::Background(), kPassword, kPassword));
       },
       "a", 0},
      {"another handle's change",
       [](StateReuseTest& t) {
         auto other = t.store_.OpenWithPassword(base::Background(), kPassword);
         ASSERT_TRUE(other.has_value());
         ASSERT_FALSE(other->Mutate([](State& s) {
           PutScratch(s, "k", "b");
           return base::Error{};
         }));
       },
       "b", 1},
      {"the same state sealed again (a new nonce)",
       [](StateReuseTest& t) { t.RewriteRaw([](State&) {}); }, "a", 1},
      {"a raw rewrite of the same size and times",
       [](StateReuseTest& t) { t.RewriteRaw([](State& s) { PutScratch(s, "k", "c"); }); }, "c",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    paths_ = testing::PathsFor(base::JoinPath(dir.path(), "home"));
    store_ = Store::NewForPaths(paths_, env_);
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
    EXPECT_EQ(Scratch(opened->state(), "k"), c.seen);
    // The state the change found is the handle's from now on, and serves the next change.
    EXPECT_EQ(NextChangeSees(*opened).decrypted, 0u);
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
