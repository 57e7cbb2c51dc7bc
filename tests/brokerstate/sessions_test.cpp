/*
 * Checks the life of a session in SessionStore: it gets a random id and token, is kept from idling
 * out by Resolve, ends by expiry, idleness or revocation, and stays listed as a lease until it is
 * forgotten. The tests move a fake clock by hand, and an expiry shows at the next call to the
 * store after the move. Failures are made by replacing hooks in the environment given to the
 * store. The last tests leave the store aside and resolve project roots over real directories,
 * links and a git repository.
 */
#include "brokerstate/sessions.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "support/session_hooks.hpp"

namespace velk::brokerstate {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeClock;

class SessionStoreTest : public ::testing::Test {
 protected:
  testsupport::SessionHooks hooks_;
  FakeClock clock_;
  // Declared last because members are built in order and this one needs the other two. The store
  // sees later changes to hooks_.env, which NewSessionErrors relies on.
  SessionStore store_{hooks_.env, clock_.fn()};

  Session open(base::Duration lifetime = 30min, std::string_view consumer = "",
               bool internal = false) {
    auto s = store_.open("human-cli", "", lifetime, false, consumer, internal);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return *s;
  }
  std::string statusOf(const Session& s) {
    for (const Lease& lease : store_.LeaseSnapshot()) {
      if (lease.ID == s.ID) return lease.Status;
    }
    return "<none>";
  }
};

TEST_F(SessionStoreTest, SessionShape) {
  auto s = store_.open(" ", "", 90s, true, "  agent  ", false);
  ASSERT_TRUE(s);
  // Two hex digits make a byte: 16 bytes for the id, 32 for the token.
  EXPECT_TRUE(std::regex_match(s->ID, std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(s->Token, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(s->LocalUser, "tester");
  EXPECT_EQ(s->HostLabel, " ");  // stored unchanged
  EXPECT_EQ(s->ConsumerName, "agent");
  EXPECT_TRUE(s->AgentSafe);
  EXPECT_EQ(s->OpenedAt, clock_.now);
  EXPECT_EQ(s->LastSeenAt, clock_.now);
  EXPECT_EQ(s->ExpiresAt, clock_.now.Add(90s));
  EXPECT_FALSE(s->RevokedAt);
}

// Ended sessions stay listed as leases for a while, but not for ever and not without bound;
// live sessions are never forgotten.
TEST_F(SessionStoreTest, EndedSessionsAreForgottenAfterTheirRetentionAndBeyondTheBound) {
  // The long lifetime keeps this session from expiring while the retention of the others runs out.
  const Session live = open(24h);
  // 50 over the bound, so the prune has to drop the 50 that ended first.
  const std::size_t ended = SessionStore::kMaxEnded + 50;
  std::vector<Session> revoked;
  for (std::size_t i = 0; i < ended; ++i) {
    revoked.push_back(open());
    ASSERT_TRUE(store_.Revoke(revoked.back().Token.view()));
    // Gives each session an end time of its own, so that it is clear which ended first.
    clock_.advance(1ms);
  }
  store_.PruneExpired();
  // The one beyond the bound is the live session, which does not count towards it.
  EXPECT_EQ(store_.LeaseSnapshot().size(), SessionStore::kMaxEnded + 1);
  EXPECT_EQ(statusOf(revoked.front()), "<none>");  // the oldest ended ones go first
  EXPECT_EQ(statusOf(revoked.back()), "revoked");
  EXPECT_EQ(statusOf(live), "active");

  // Time passes with the long session in use, so that it does not idle out.
  auto pass = [&](base::Duration d) {
    // Steps of 5 minutes stay below the idle time-out of 600 s. A pass of 12 minutes goes 5, 5 and
    // then 2, the last piece after the loop.
    for (; d > 5min; d -= 5min) {
      clock_.advance(5min);
      ASSERT_TRUE(store_.Resolve(live.Token.view()));
    }
    clock_.advance(d);
    ASSERT_TRUE(store_.Resolve(live.Token.view()));
  };
  // Retention counts from the end of a session. This stops about 2 s short of it for the last one
  // revoked, and the 3 s that follow go about 1 s beyond.
  pass(SessionStore::kEndedRetention - 2s);
  EXPECT_EQ(statusOf(revoked.back()), "revoked");
  pass(3s);
  EXPECT_EQ(statusOf(revoked.back()), "<none>");
  EXPECT_EQ(store_.LeaseSnapshot().size(), 1u);
  EXPECT_EQ(statusOf(live), "active");
}

TEST_F(SessionStoreTest, EndsStrictlyAfterExpiresAt) {
  Session s = open(10s);
  clock_.advance(10s);
  ASSERT_TRUE(store_.Resolve(s.Token.view()));  // at ExpiresAt: still live
  // The smallest step past ExpiresAt is enough, which shows that the comparison is strict.
  clock_.advance(1ns);
  EXPECT_FALSE(store_.Resolve(s.Token.view()));
  EXPECT_EQ(statusOf(s), "expired");
  EXPECT_FALSE(store_.Revoke(s.Token.view()));  // an ended session stays ended
  EXPECT_EQ(statusOf(s), "expired");
}

TEST_F(SessionStoreTest, IdleWindowSlidesOnResolve) {
  Session s = open(30min);
  clock_.advance(600s);  // idle exactly the time-out: still live
  auto resolved = store_.Resolve(s.Token.view());
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->LastSeenAt, clock_.now);
  // Now 1200 s after the opening but 600 s after the last Resolve: without the slide the session
  // would have idled out here.
  clock_.advance(600s);
  ASSERT_TRUE(store_.Resolve(s.Token.view()));
  clock_.advance(600s + 1ns);
  EXPECT_FALSE(store_.Resolve(s.Token.view()));
  EXPECT_EQ(statusOf(s), "expired");
}

TEST_F(SessionStoreTest, LockedWhileNoSessionLives) {
  EXPECT_TRUE(store_.IsLocked());
  Session s = open();
  EXPECT_FALSE(store_.IsLocked());
  EXPECT_EQ(store_.ActiveCount(), 1);
  EXPECT_TRUE(store_.Revoke(s.Token.view()));
  // The result tells whether this call ended the session, so a second one gives false.
  EXPECT_FALSE(store_.Revoke(s.Token.view()));
  EXPECT_TRUE(store_.IsLocked());
  EXPECT_EQ(store_.ActiveCount(), 0);

  Session t = open(5s);
  EXPECT_FALSE(store_.IsLocked());
  clock_.advance(6s);
  EXPECT_TRUE(store_.IsLocked());  // found expired by the prune
  EXPECT_EQ(statusOf(t), "expired");
}

TEST_F(SessionStoreTest, RevokeAllMarksEachSessionByItsState) {
  EXPECT_TRUE(store_.RevokeAll().empty());
  EXPECT_TRUE(store_.IsLocked());

  Session live = open(30min);
  Session shortLived = open(5s);
  Session earlier = open(30min);
  ASSERT_TRUE(store_.Revoke(earlier.Token.view()));
  // Takes shortLived past its 5 s while `live` has most of its 30 minutes left, so RevokeAll meets
  // a live, an expired and a revoked session together.
  clock_.advance(10s);

  std::vector<Session> revoked = store_.RevokeAll();
  // Only sessions ended by this very call are returned; the other two keep the status they ended
  // with.
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].ID, live.ID);
  EXPECT_EQ(revoked[0].LeaseStatus, "revoked");
  EXPECT_EQ(revoked[0].RevokedAt, clock_.now);
  EXPECT_EQ(statusOf(shortLived), "expired");
  EXPECT_EQ(statusOf(earlier), "revoked");
  EXPECT_TRUE(store_.IsLocked());
  store_.WithWriteLock([&](SessionStore::WriteView& v) { EXPECT_TRUE(v.processes().empty()); });
}

TEST_F(SessionStoreTest, RevokeBindingsEndWithTheirSession) {
  Session a = open();
  Session b = open();
  // The entries are put in by hand, under the store's lock. Each carries the token of its session,
  // and Revoke goes by that: ending `a` removes entry 10 and leaves 11.
  store_.WithWriteLock([&](SessionStore::WriteView& v) {
    v.processes()[10] = {a.Token, "id-a"};
    v.processes()[11] = {b.Token, "id-b"};
  });
  ASSERT_TRUE(store_.Revoke(a.Token.view()));
  store_.WithWriteLock([&](SessionStore::WriteView& v) {
    ASSERT_EQ(v.processes().size(), 1u);
    EXPECT_EQ(v.processes().begin()->first, 11u);
  });
}

TEST_F(SessionStoreTest, RevokeLeaseID) {
  EXPECT_FALSE(store_.RevokeLeaseID("  ").found);
  // An id that no session has is reported as not found, the same answer as for a blank one.
  EXPECT_FALSE(store_.RevokeLeaseID("0123").found);

  Session live = open(30min, "", true);  // internal sessions are revocable by id too
  auto r = store_.RevokeLeaseID(" " + live.ID + " ");
  EXPECT_TRUE(r.found);
  EXPECT_TRUE(r.revoked);
  EXPECT_EQ(r.session.LeaseStatus, "revoked");
  // The two flags answer different questions: `found` whether the id is known, `revoked` whether
  // this call ended the session. Here the first is true and the second false.
  r = store_.RevokeLeaseID(live.ID);
  EXPECT_TRUE(r.found);
  EXPECT_FALSE(r.revoked);

  Session ended = open(5s);
  clock_.advance(6s);
  r = store_.RevokeLeaseID(ended.ID);
  EXPECT_TRUE(r.found);
  EXPECT_FALSE(r.revoked);
  // Asking to revoke an expired session does not turn its status into "revoked".
  EXPECT_EQ(statusOf(ended), "expired");
}

TEST_F(SessionStoreTest, RevokeAllForConsumer) {
  Session named = open(30min, "codex");
  Session byLabel = open(30min, "");  // consumer id falls back to "human-cli"
  // A blank name matches no session; it does not stand for all consumers.
  EXPECT_TRUE(store_.RevokeAllForConsumer(" ").empty());
  auto revoked = store_.RevokeAllForConsumer(" human-cli ");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].ID, byLabel.ID);
  EXPECT_EQ(statusOf(named), "active");
  EXPECT_FALSE(store_.IsLocked());  // unlike RevokeAll, the flag stays
}

// sessionLeaseView works from the session's fields alone. The consumer is the trimmed
// ConsumerName, else the HostLabel unless blank, else the LocalUser. The secret is the trimmed
// LeaseSecretID, else the project root, else "session:" and the id, and the scope goes with it:
// the lease's own, "project" or "session".
TEST_F(SessionStoreTest, LeaseViewFallbacks) {
  struct Case {
    const char* name;
    Session s;
    const char* consumer;
    const char* secret;
    const char* scope;
  };
  Session base;
  base.ID = "abc";
  base.LocalUser = "tester";
  // Applies each case to a fresh copy of `base`, so that fields set for one case do not reach the
  // next.
  auto with = [&](auto f) {
    Session s = base;
    f(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"label", with([](Session& s) { s.HostLabel = "human-cli"; }), "human-cli", "session:abc",
       "session"},
      {"consumer", with([](Session& s) {
         s.HostLabel = "x";
         s.ConsumerName = " codex ";
       }),
       "codex", "session:abc", "session"},
      {"user", with([](Session& s) { s.HostLabel = "  "; }), "tester", "session:abc", "session"},
      {"project", with([](Session& s) { s.ProjectRoot = "/repo"; }), "tester", "/repo", "project"},
      {"lease", with([](Session& s) {
         s.ProjectRoot = "/repo";
         s.LeaseSecretID = " OPENAI ";
         s.LeaseScope = " once ";
       }),
       "tester", "OPENAI", "once"},
  };
  for (const Case& c : cases) {
    Lease lease = sessionLeaseView(c.s);
    EXPECT_EQ(lease.ConsumerID, c.consumer) << c.name;
    EXPECT_EQ(lease.SecretID, c.secret) << c.name;
    EXPECT_EQ(lease.Scope, c.scope) << c.name;
    EXPECT_EQ(lease.Status, "active") << c.name;
  }
  Session revoked = base;
  // Setting the time is enough: the status follows from RevokedAt.
  revoked.RevokedAt = base::Time::FromUnix(1);
  EXPECT_EQ(sessionLeaseView(revoked).Status, "revoked");
}

TEST_F(SessionStoreTest, SnapshotsAndInternalSessions) {
  Session visible = open();
  Session internal = open(30min, "", true);
  Session gone = open();
  ASSERT_TRUE(store_.Revoke(gone.Token.view()));

  auto views = store_.ViewSnapshot();
  EXPECT_EQ(views.size(), 2u);  // live ones, internal included
  auto leases = store_.LeaseSnapshot();
  ASSERT_EQ(leases.size(), 2u);  // never internal, ended ones included
  for (const Lease& l : leases) EXPECT_NE(l.ID, internal.ID);
  // The strictest of the three lists: live and not internal, so neither `internal` nor `gone` is
  // in it.
  auto visibleOnly = store_.VisibleSnapshot();
  ASSERT_EQ(visibleOnly.size(), 1u);
  EXPECT_EQ(visibleOnly[0].ID, visible.ID);
}

TEST_F(SessionStoreTest, OpenLease) {
  // The secret's id is trimmed, and a scope of blanks becomes "session". A lease opened this way
  // unlocks the store just as a session does.
  auto s = store_.OpenLease("approval", " OPENAI_KEY ", " ", 1min, "codex");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ProjectRoot, "");
  EXPECT_EQ(s->LeaseSecretID, "OPENAI_KEY");
  EXPECT_EQ(s->LeaseScope, "session");
  EXPECT_FALSE(store_.IsLocked());
}

TEST_F(SessionStoreTest, NewSessionErrors) {
  int calls = 0;
  int failOnCall = 0;
  hooks_.env.random.Fill = [&](std::span<std::uint8_t> out) -> base::Error {
    // Opening a session draws random bytes twice, first for the id and then for the token, so 1 or
    // 2 picks the draw that fails. With 0 none does, since the count is raised before the
    // comparison.
    if (++calls == failOnCall) return base::Error::New("entropy gone");
    std::fill(out.begin(), out.end(), 0xab);
    return {};
  };
  struct Case {
    const char* name;
    base::Duration lifetime;
    int failOnCall;
    bool userFails;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"zero ttl", 0ns, 0, false, "ttl must be positive"},
      {"negative ttl", -1s, 0, false, "ttl must be positive"},
      {"user", 1s, 0, true, "user: unknown userid 4242"},
      {"id", 1s, 1, false, "generate session id: entropy gone"},
      {"token", 1s, 2, false, "generate session token: entropy gone"},
  };
  for (const Case& c : cases) {
    calls = 0;
    failOnCall = c.failOnCall;
    // Refers to the current case, so it is set anew on each turn of the loop.
    hooks_.env.processes.CurrentUser = [&]() -> base::Result<std::string> {
      if (c.userFails) return base::Fail(base::Error::New("user: unknown userid 4242"));
      return std::string("tester");
    };
    auto s = store_.open("human-cli", "", c.lifetime, false, "", false);
    ASSERT_FALSE(s) << c.name;
    // The user's error comes back as it is, while a failed draw gets a prefix that says which of
    // the two it was.
    EXPECT_EQ(s.error().message(), c.want) << c.name;
  }
  EXPECT_TRUE(store_.IsLocked());  // nothing was stored
  EXPECT_TRUE(store_.LeaseSnapshot().empty());
}

TEST(CurrentUserTest, NameOrNumericID) {
  auto user = currentUser(base::Environment::System());
  ASSERT_TRUE(user);
  // The name depends on the machine, so only its presence can be checked.
  EXPECT_FALSE(user->empty());
}

class CanonicalRootTest : public ::testing::Test {
 protected:
  base::Environment env_ = base::Environment::System();
  std::filesystem::path dir_ = testsupport::ScratchDir("velk-root");
  void TearDown() override { std::filesystem::remove_all(dir_); }
};

TEST_F(CanonicalRootTest, ResolvesGitTopLevelAndLinks) {
  namespace fs = std::filesystem;
  // The scratch directory may itself lie behind a link. Results for existing paths are compared
  // with this resolved form, the one for a missing path with dir_ as spelled.
  const fs::path real = fs::canonical(dir_);
  fs::create_directories(dir_ / "repo" / "sub" / "deep");
  ASSERT_EQ(std::system(("git init -q " + (dir_ / "repo").string()).c_str()), 0);
  fs::create_directories(dir_ / "plain" / "a");
  fs::create_directory_symlink(dir_ / "plain" / "a", dir_ / "link");

  EXPECT_EQ(CanonicalProjectRoot("", env_), "");
  // From two levels down the answer is the top of the repository, not the directory given.
  EXPECT_EQ(CanonicalProjectRoot((dir_ / "repo" / "sub" / "deep").string(), env_),
            (real / "repo").string());
  EXPECT_EQ(CanonicalProjectRoot((dir_ / "link").string(), env_), (real / "plain" / "a").string());
  // A path that does not exist is cleaned as text only: "missing/../missing2" becomes "missing2".
  EXPECT_EQ(CanonicalProjectRoot((dir_ / "missing" / ".." / "missing2").string(), env_),
            (dir_ / "missing2").string());

  // The cache notices that the link now leads elsewhere.
  fs::create_directories(dir_ / "plain" / "b");
  // The path asked for below is the same string as before, so a cache that went by the string
  // alone would still answer plain/a.
  fs::remove(dir_ / "link");
  fs::create_directory_symlink(dir_ / "plain" / "b", dir_ / "link");
  EXPECT_EQ(CanonicalProjectRoot((dir_ / "link").string(), env_), (real / "plain" / "b").string());
}

TEST_F(CanonicalRootTest, RelativePathBecomesAbsolute) {
  const std::string cwd = std::filesystem::current_path().string();
  // `x/..` cancels out although neither directory exists, and the rest is placed under the working
  // directory.
  EXPECT_EQ(CanonicalProjectRoot("definitely-missing-dir/x/..", env_), cwd + "/definitely-missing-dir");
}

}  // namespace
}  // namespace velk::brokerstate
