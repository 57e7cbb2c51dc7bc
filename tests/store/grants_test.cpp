// Grants: expiry and activity, keys, the once rules, validation of plaintext and mutation
// grants, spending, revocation, listings and their audit events.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "grants_fixture.hpp"

namespace velk::store {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::GrantsTest;
using testing::kBinding;
using testing::kMinute;
using testing::kSession;

// The same instant the fixture's `now_` starts from. The tests of pure rules pass the time in as
// an argument, so they need no vault and no movable clock.
const base::Time kT0 = base::Time::FromUnix(1'800'000'000);

// --- Pure rules ---------------------------------------------------------------------------------

TEST(GrantRules, ComputeExpiry) {
  // An empty `err` marks a row that must succeed. For those rows `want` is the expiry itself,
  // where nullopt means the grant has no expiry rather than that the call failed.
  struct Case {
    std::string scope;
    base::Duration ttl;
    std::optional<base::Time> want;
    std::string err;
  };
  // The ttl counts for "window" alone: "once" and "session" succeed with no expiry even when given
  // -5 seconds. A window needs a ttl above zero, so one nanosecond passes while 0 and -1 are
  // refused. Scope names match exactly, so "Once" is as unsupported as "forever", and an empty
  // scope is quoted back as "".
  const std::vector<Case> cases = {
      {"once", seconds(30), std::nullopt, ""},
      {"session", seconds(-5), std::nullopt, ""},
      {"window", seconds(90), kT0.Add(seconds(90)), ""},
      {"window", nanoseconds(1), kT0.Add(nanoseconds(1)), ""},
      {"window", seconds(0), std::nullopt, "window grants require a positive ttl"},
      {"window", seconds(-1), std::nullopt, "window grants require a positive ttl"},
      {"forever", seconds(1), std::nullopt, R"(unsupported grant scope "forever")"},
      {"Once", seconds(1), std::nullopt, R"(unsupported grant scope "Once")"},
      {"", seconds(1), std::nullopt, R"(unsupported grant scope "")"},
  };
  for (const Case& c : cases) {
    auto got = computeExpiry(kT0, c.scope, c.ttl);
    // A refused row holds no value to read, so it must leave the loop before `*got` below is
    // reached.
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value()) << c.scope;
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.scope << ": " << got.error().message();
    // `*got` is itself an optional, so this also checks that "once" and "session" come back with
    // no expiry.
    EXPECT_EQ(*got, c.want) << c.scope;
  }
}

// Activity is worked out from the scope, three optional times and the current time, with nothing
// stored as a flag. Advancing the clock is therefore enough to end a window grant, without a
// write.
TEST(GrantRules, GrantIsActive) {
  const base::Time exp = kT0.Add(seconds(10));
  struct Case {
    std::string name, scope;
    std::optional<base::Time> expires, revoked, used;
    base::Time now;
    bool want;
  };
  // The columns after the scope are expires, revoked, used and now. A use ends a "once" grant but
  // not a "session" or "window" one, while a revocation ends even a session grant. The expiry
  // instant still counts as active: with an expiry of T+10s, a check at T+10s passes and one at
  // T+10s+1ns does not.
  const std::vector<Case> cases = {
      {"plain once", "once", {}, {}, {}, kT0, true},
      {"used once", "once", {}, {}, kT0, kT0, false},
      {"used session still active", "session", {}, {}, kT0, kT0, true},
      {"used window still active", "window", exp, {}, kT0, kT0, true},
      {"revoked", "session", {}, kT0, {}, kT0, false},
      {"at the expiry instant", "window", exp, {}, {}, exp, true},
      {"a nanosecond later", "window", exp, {}, {}, exp.Add(nanoseconds(1)), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grantIsActive(c.scope, c.expires, c.revoked, c.used, c.now), c.want) << c.name;
  }
}

// The key is the binding, the hash of the trimmed path and the hash of the sorted references,
// joined by bars. Sorting and trimming first lets the same request, written differently, find the
// same stored grant.
TEST(GrantRules, ConvenienceKeyIgnoresOrderAndSurroundingSpace) {
  // Traced through: the references sort to @A, @A, @B and are joined by newlines into "@A\n@A\n@B"
  // before hashing. The repeated @A stays, as the expected text below shows.
  const std::string key = convenienceGrantKey("b", "/p/.env", {"@B", "@A", "@A"});
  EXPECT_EQ(key, convenienceGrantKey("b", "  /p/.env\n", {"@A", "@B", "@A"}));
  EXPECT_EQ(key, "b|" + base::Sha256Hex("/p/.env") + "|" + base::Sha256Hex("@A\n@A\n@B"));
  // Duplicates count, and so does the binding.
  EXPECT_NE(key, convenienceGrantKey("b", "/p/.env", {"@A", "@B"}));
  // The binding goes into the key as it is, so equal paths and references under another binding
  // never share a grant.
  EXPECT_NE(key, convenienceGrantKey("c", "/p/.env", {"@A", "@B", "@A"}));
  // Only the ends of the joined text are trimmed.
  EXPECT_EQ(hashResolvedSet({" @A", "@B "}), base::Sha256Hex("@A\n@B"));
  // The space after @A sits before the newline, inside the joined text "@A \n@B", so it survives
  // the trim and changes the hash. In the line above, both spaces fall at the outer ends and
  // disappear.
  EXPECT_NE(hashResolvedSet({"@A ", "@B"}), hashResolvedSet({"@A", "@B"}));
}

// The keys that hold a session token are the vault file's map keys: their text must not change,
// empty parts included (each still gets its separator).
TEST(GrantRules, TokenKeysJoinTheirPartsWithBars) {
  // `got` is a SecretString because these keys contain the session token in readable form; `want`
  // is plain text so the rows can spell the key out.
  struct Case {
    std::string name;
    base::SecretString got;
    std::string want;
  };
  // Sixty-four characters, to show that a long token enters the key whole, neither shortened nor
  // hashed.
  const std::string longToken(64, 'f');
  // Order and number of parts are fixed for each kind of key. A plaintext key has no binding, so
  // it starts with the token, while lease, secret and mutation keys start with the binding. An
  // empty part keeps its place: a mutation key without an item reads "bid|tok||hide", which cannot
  // be confused with a key that has one part fewer.
  const std::vector<Case> cases = {
      {"lease", projectLeaseKey("bid", "tok"), "bid|tok"},
      {"lease, empty binding", projectLeaseKey("", "tok"), "|tok"},
      {"lease, empty token", projectLeaseKey("bid", ""), "bid|"},
      {"lease, long token", projectLeaseKey("bid", longToken), "bid|" + longToken},
      {"secret", secretGrantKey("bid", "tok", "API_KEY"), "bid|tok|API_KEY"},
      {"secret, all empty", secretGrantKey("", "", ""), "||"},
      {"plaintext", plaintextGrantKey("tok", "API_KEY", "reveal"), "tok|API_KEY|reveal"},
      {"plaintext, empty action", plaintextGrantKey("tok", "API_KEY", ""), "tok|API_KEY|"},
      {"mutation", mutationGrantKey("bid", "tok", "API_KEY", "delete"), "bid|tok|API_KEY|delete"},
      {"mutation, empty item", mutationGrantKey("bid", "tok", "", "hide"), "bid|tok||hide"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got.view(), c.want) << c.name;
}

// --- Project leases and secret grants ------------------------------------------------------------

TEST_F(GrantsTest, OnceLeaseIsReissuedUntilSpentThenMintedAnew) {
  // The first request finds nothing under this binding and session, so it mints a lease. A once
  // lease carries no expiry: it ends by being spent, revoked or replaced.
  ProjectLease first = MustLease("once");
  EXPECT_EQ(first.ID.size(), 20u);
  EXPECT_EQ(first.Scope, "once");
  EXPECT_FALSE(first.ExpiresAt.has_value());
  // Taken after the first grant, so that comparing the file again after the second request shows
  // whether that request wrote.
  const std::string fileAfterFirst = ReadVault();

  ProjectLease again = MustLease("once");
  // Compares the whole record and not just the ID, so a reissue may not refresh any field either.
  EXPECT_EQ(again, first);
  EXPECT_EQ(ReadVault(), fileAfterFirst) << "a reissue writes nothing";
  EXPECT_EQ(EventsOf("grant.project").size(), 1u);

  // A spent once lease is no approval: a new once request is a new one-use lease.
  ASSERT_FALSE(h().ConsumeProjectLease(kBinding, kSession));
  // Consuming returns a `base::Error` that tests false on success, hence the ASSERT_FALSE above.
  // The spent lease stays stored but no longer counts as active.
  EXPECT_FALSE(h().projectLeaseActive(kBinding, kSession));
  ProjectLease second = MustLease("once");
  EXPECT_NE(second.ID, first.ID);
  EXPECT_FALSE(second.UsedAt.has_value());
  EXPECT_TRUE(h().projectLeaseActive(kBinding, kSession));
  // Leases are keyed by binding and session, so the newly minted one overwrites the spent one
  // instead of standing beside it.
  EXPECT_EQ(h().ListProjectLeases().size(), 1u) << "the new lease takes the key";
  // Three requests so far, two events: minting is recorded, handing back an existing lease is not.
  EXPECT_EQ(EventsOf("grant.project").size(), 2u);

  // Revoke while `second` is still unspent, so that revocation alone is what makes it give way.
  ASSERT_TRUE(h().RevokeAllGrants().has_value());
  ProjectLease third = MustLease("once");
  EXPECT_NE(third.ID, second.ID) << "a revoked once lease gives way as well";
  EXPECT_TRUE(h().projectLeaseActive(kBinding, kSession));
}

// A session request hands back a stored session lease as long as that lease is active. The saved
// file text shows that this path ends before anything is saved.
TEST_F(GrantsTest, ActiveSessionLeaseIsReusedWithoutAWrite) {
  ProjectLease session = MustLease("session");
  const std::string file = ReadVault();
  EXPECT_EQ(MustLease("session"), session);
  EXPECT_EQ(ReadVault(), file) << "reusing the active session lease writes nothing";
  EXPECT_EQ(EventsOf("grant.project").size(), 1u);

  ASSERT_TRUE(h().RevokeAllGrants().has_value());
  EXPECT_NE(MustLease("session").ID, session.ID) << "a revoked session lease gives way";
}

// A once request is satisfied by an active lease of a wider scope, so the caller may receive a
// lease whose `Scope` is "session". Code that spends the lease afterwards has to cope with that;
// `ConsumeProjectLease` leaves such a lease untouched.
TEST_F(GrantsTest, OnceRequestOverStoredSessionOrWindowLease) {
  ProjectLease session = MustLease("session");
  EXPECT_EQ(MustLease("once"), session) << "an active lease already covers a once request";

  ASSERT_TRUE(h().RevokeAllGrants().has_value());
  ProjectLease fresh = MustLease("once");
  EXPECT_NE(fresh.ID, session.ID) << "a revoked lease gives way";
  EXPECT_EQ(fresh.Scope, "once");

  // A different session token gives a different key, so this window lease does not meet the once
  // lease just minted for `kSession`.
  ProjectLease window = MustLease("window", kMinute, "other-session");
  // The extra nanosecond matters: at exactly one minute the window is still active, and the once
  // request below would get it back.
  Advance(kMinute + nanoseconds(1));
  auto replaced = h().GrantProjectLease(kBinding, "other-session", "once", {});
  ASSERT_TRUE(replaced.has_value());
  EXPECT_NE(replaced->ID, window.ID) << "an expired window gives way";
}

// Unlike a once request, a request for another, longer-lived scope does not settle for the active
// lease: session replaces once, and window replaces session. Each step mints a new ID under the
// same key, which leaves one record in the list.
TEST_F(GrantsTest, SessionAndWindowRequestsReplaceTheStoredLease) {
  ProjectLease once = MustLease("once");
  ProjectLease session = MustLease("session");
  EXPECT_NE(session.ID, once.ID);
  ProjectLease window = MustLease("window", kMinute);
  EXPECT_NE(window.ID, session.ID);
  // The expiry is counted from the store clock at the time of the grant, and the test has not
  // moved that clock since.
  EXPECT_EQ(window.ExpiresAt, now_.Add(kMinute));
  ASSERT_EQ(h().ListProjectLeases().size(), 1u);
  EXPECT_EQ(h().ListProjectLeases()[0], window);

  auto events = EventsOf("grant.project");
  ASSERT_EQ(events.size(), 3u);
  // The details name the binding and the scope but not the session token.
  EXPECT_EQ(base::Encode(events[2].Details),
            R"({"binding_id":"b0b0b0b0b0b0b0b0b0b0b0b0","scope":"window"})");
  EXPECT_EQ(events[2].Actor, "user");
}

// The actor of grant events belongs to the handle: the agent tool server names its agent on the
// handles it opens, and another handle on the same vault (a command line beside it) records the
// user all the same.
TEST_F(GrantsTest, GrantActorBelongsToTheHandle) {
  // Both handles are open before the first grant, and their grants then alternate. What one handle
  // writes must survive the next write by the other for the revocations and events below to come
  // out right.
  Handle agent = OpenAnother();
  agent.SetGrantActor("agent:claude");
  EXPECT_EQ(h().GrantActor(), "user");
  ASSERT_TRUE(agent.GrantProjectLease(kBinding, kSession, "once", {}).has_value());
  MustLease("once", {}, "other-session");
  ASSERT_FALSE(agent.ConsumeProjectLease(kBinding, kSession));
  ASSERT_FALSE(h().ConsumeProjectLease(kBinding, "other-session"));
  ASSERT_TRUE(agent.GrantProjectLease(kBinding, "third-session", "session", {}).has_value());
  // `value_or(0)` turns a failed call into a count of zero, so this one check covers both failure
  // and an empty revocation.
  ASSERT_GT(agent.RevokeAllGrants().value_or(0), 0);
  // A revocation that finds nothing to revoke records no "deny" event. The user's handle therefore
  // needs a fresh live lease before its own revocation can leave one.
  MustLease("session");
  ASSERT_GT(h().RevokeAllGrants().value_or(0), 0);

  std::vector<std::string> got;
  // Events are gathered type by type, in audit order within each type. The four grants thus come
  // first, alternating agent and user as they were made, followed by the two consumptions and the
  // two revocations.
  for (const char* type : {"grant.project", "grant.project.consume", "deny"}) {
    for (const audit::Event& e : EventsOf(type)) got.push_back(e.Type + " " + e.Actor);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "grant.project agent:claude", "grant.project user",
                     "grant.project agent:claude", "grant.project user",
                     "grant.project.consume agent:claude", "grant.project.consume user",
                     "deny agent:claude", "deny user"}));
}

// The inclusive expiry rule again, this time through a stored lease: 30 seconds after the grant it
// is active, one nanosecond later it is not, with no write in between.
TEST_F(GrantsTest, WindowLeaseLivesThroughItsExpiryInstant) {
  MustLease("window", seconds(30));
  Advance(seconds(30));
  EXPECT_TRUE(h().projectLeaseActive(kBinding, kSession));
  Advance(nanoseconds(1));
  EXPECT_FALSE(h().projectLeaseActive(kBinding, kSession));
}

// Scope and ttl must be checked before anything is saved or audited. The empty ttl is zero, which
// a window refuses.
TEST_F(GrantsTest, LeaseErrorsWriteNothing) {
  const std::string before = ReadVault();
  auto zero = h().GrantProjectLease(kBinding, kSession, "window", {});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "window grants require a positive ttl");
  // The ttl here would be valid for a window, so the scope name is what gets refused. Secret
  // grants give the same message as the pure expiry rule.
  auto forever =
      h().GrantSecretUse(kBinding, kSession, "K", "forever", kMinute, RelaxedByWindow::no);
  ASSERT_FALSE(forever.has_value());
  EXPECT_EQ(forever.error().message(), R"(unsupported grant scope "forever")");
  EXPECT_EQ(ReadVault(), before);
  EXPECT_TRUE(EventsOf("grant.project").empty());
}

// The item name is part of a secret grant's key, so "OTHER" gets its own grant while a repeated
// once request for "API_KEY" gets the first one back.
TEST_F(GrantsTest, SecretGrantFollowsTheOnceRulePerItem) {
  auto a = h().GrantSecretUse(kBinding, kSession, "API_KEY", "once", {}, RelaxedByWindow::no);
  ASSERT_TRUE(a.has_value());
  auto again = h().GrantSecretUse(kBinding, kSession, "API_KEY", "once", {}, RelaxedByWindow::no);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->ID, a->ID);
  auto other = h().GrantSecretUse(kBinding, kSession, "OTHER", "once", {}, RelaxedByWindow::no);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->ID, a->ID);

  // A window request replaces the still active once grant, just as with leases. The relaxed flag
  // is kept on the record and also appears in the audit details.
  auto window =
      h().GrantSecretUse(kBinding, kSession, "API_KEY", "window", kMinute, RelaxedByWindow::yes);
  ASSERT_TRUE(window.has_value());
  EXPECT_TRUE(window->RelaxedByWindow);
  EXPECT_EQ(window->ItemName, "API_KEY");

  auto events = EventsOf("grant.secret");
  // Four requests but three events, since the reissued once grant records nothing.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(
      base::Encode(events[2].Details),
      R"({"binding_id":"b0b0b0b0b0b0b0b0b0b0b0b0","item":"API_KEY","relaxed":true,"scope":"window"})");
}

// `other` opens the vault before the lease exists, so the state it loaded cannot contain it.
// Deciding from that state would mint a second once lease and replace the first.
TEST_F(GrantsTest, OnceRuleHoldsAcrossHandlesOpenedEarlier) {
  Handle other = OpenAnother();
  ProjectLease mine = MustLease("once");
  auto theirs = other.GrantProjectLease(kBinding, kSession, "once", {});
  ASSERT_TRUE(theirs.has_value());
  EXPECT_EQ(theirs->ID, mine.ID) << "the second handle re-reads the file before minting";
}

// Spending has three outcomes. An active session lease is left alone and reported as success, an
// active once lease is marked used and audited, and a spent or absent one gives
// `ErrOnceGrantNotConsumed`. Callers can therefore consume after each use without looking at the
// scope first.
TEST_F(GrantsTest, ConsumeProjectLease) {
  MustLease("session");
  const std::string before = ReadVault();
  EXPECT_FALSE(h().ConsumeProjectLease(kBinding, kSession)) << "a session lease is left alone";
  EXPECT_EQ(ReadVault(), before);
  EXPECT_TRUE(h().projectLeaseActive(kBinding, kSession));

  MustLease("once", {}, "s2");
  ASSERT_FALSE(h().ConsumeProjectLease(kBinding, "s2"));
  EXPECT_FALSE(h().projectLeaseActive(kBinding, "s2"));
  auto events = EventsOf("grant.project.consume");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(base::Encode(events[0].Details), R"({"binding_id":"b0b0b0b0b0b0b0b0b0b0b0b0"})");

  // The message puts the operation in front of the sentinel's own text, so callers should match
  // with `base::Is` and not by comparing strings.
  base::Error spent = h().ConsumeProjectLease(kBinding, "s2");
  EXPECT_TRUE(base::Is(spent, ErrOnceGrantNotConsumed)) << spent.message();
  EXPECT_EQ(spent.message(), "consume project lease: no active once grant to consume");
  EXPECT_TRUE(base::Is(h().ConsumeProjectLease(kBinding, "nobody"), ErrOnceGrantNotConsumed));
  // Still one event: neither failed attempt, on the spent lease nor on the unknown session, is
  // audited.
  EXPECT_EQ(EventsOf("grant.project.consume").size(), 1u);
}

// --- Convenience grants
// ----------------------------------------------------------------------------

TEST_F(GrantsTest, ConvenienceGrantNeedsAnActiveLease) {
  // No lease has been granted in this vault yet, so the request is refused even though its
  // arguments are in order.
  auto none = h().GrantConvenience(kBinding, kSession, "/p/.env", {"@A"}, "user", "once", {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "active project lease required for convenience grant");

  // An expired lease counts the same as none. Eleven seconds is past the ten-second window, and
  // the lease record is still stored at that point.
  MustLease("window", seconds(10));
  Advance(seconds(11));
  auto expired = h().GrantConvenience(kBinding, kSession, "/p/.env", {"@A"}, "user", "session", {});
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().message(), "active project lease required for convenience grant");
}

TEST_F(GrantsTest, ConvenienceGrantOnceRuleAndRecord) {
  ProjectLease lease = MustLease("session");
  auto first =
      h().GrantConvenience(kBinding, kSession, "/p/.env", {"@B", "@A"}, "user", "once", {});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The grant remembers the lease it was made under, although that lease is not part of its key.
  EXPECT_EQ(first->LeaseID, lease.ID);
  EXPECT_EQ(first->ProjectBindingID, kBinding);
  // The record carries the path and the reference set as hashes; the audit event checked below
  // shows the path in clear.
  EXPECT_EQ(first->DestinationPathHash, hashString("/p/.env"));
  EXPECT_EQ(first->ResolvedSetHash, hashResolvedSet({"@A", "@B"}));
  EXPECT_EQ(first->GrantedBy, "user");

  // Another session and another order of the same references: still the same key.
  MustLease("session", {}, "s2");
  // "s2" needs a lease of its own to be allowed to ask. The lookup that follows has no session in
  // its key, so it finds the once grant made for `kSession`.
  auto second = h().GrantConvenience(kBinding, "s2", "/p/.env", {"@A", "@B"}, "user", "once", {});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->ID, first->ID);

  auto window =
      h().GrantConvenience(kBinding, kSession, "/p/.env", {"@A", "@B"}, "user", "window", kMinute);
  ASSERT_TRUE(window.has_value());
  EXPECT_NE(window->ID, first->ID);

  auto events = EventsOf("write_env");
  // Three requests, two events: the reissue for "s2" is silent, and the window grant is the second
  // entry.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(
      base::Encode(events[0].Details),
      R"({"action":"grant","binding_id":"b0b0b0b0b0b0b0b0b0b0b0b0","destination_path":"/p/.env","scope":"once"})");
}

TEST_F(GrantsTest, ConsumeConvenienceGrant) {
  MustLease("session");
  ASSERT_TRUE(
      h().GrantConvenience(kBinding, kSession, "/p/.env", {"@A"}, "user", "once", {}).has_value());
  // The path is trimmed when the key is built, so the padded form finds the grant. The audit event
  // below keeps the path exactly as the caller passed it, spaces included.
  ASSERT_FALSE(h().ConsumeConvenienceGrant(kBinding, " /p/.env ", {"@A"}));
  auto events = EventsOf("write_env");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(
      base::Encode(events[1].Details),
      R"({"action":"consume","binding_id":"b0b0b0b0b0b0b0b0b0b0b0b0","destination_path":" /p/.env "})");
  EXPECT_TRUE(
      base::Is(h().ConsumeConvenienceGrant(kBinding, "/p/.env", {"@A"}), ErrOnceGrantNotConsumed));

  // The key has no session: a spent (or revoked) once record never blocks a new once approval.
  auto renewed = h().GrantConvenience(kBinding, kSession, "/p/.env", {"@A"}, "user", "once", {});
  ASSERT_TRUE(renewed.has_value()) << renewed.error().message();
  // Spend the renewed grant and then revoke everything, so the next request meets a record that is
  // both used and revoked.
  ASSERT_FALSE(h().ConsumeConvenienceGrant(kBinding, "/p/.env", {"@A"}));
  ASSERT_TRUE(h().RevokeAllGrants().has_value());
  // Revoking everything ended the leases too, and a convenience grant needs an active one, so a
  // new lease comes first.
  MustLease("session", {}, "s2");
  auto afterRevoke = h().GrantConvenience(kBinding, "s2", "/p/.env", {"@A"}, "user", "once", {});
  ASSERT_TRUE(afterRevoke.has_value()) << afterRevoke.error().message();
  EXPECT_NE(afterRevoke->ID, renewed->ID);
  EXPECT_FALSE(h().ConsumeConvenienceGrant(kBinding, "/p/.env", {"@A"}));

  // A session grant takes the key of the spent once record. Consuming it afterwards succeeds
  // without ending it.
  ASSERT_TRUE(h().GrantConvenience(kBinding, "s2", "/p/.env", {"@A"}, "user", "session", {})
                  .has_value());
  EXPECT_FALSE(h().ConsumeConvenienceGrant(kBinding, "/p/.env", {"@A"}))
      << "a session grant is left alone";
}

// --- Plaintext grants
// ------------------------------------------------------------------------------

TEST_F(GrantsTest, PlaintextGrantValidationInOrder) {
  struct Case {
    std::string session, item, action, scope;
    base::Duration ttl;
    std::string err;
  };
  // Each row repairs the fault of the row before and leaves later ones in place, so the message
  // shows which check runs first: token, item, action, scope, then ttl. The first row is wrong in
  // all five. Blank item names count as missing and action names are case-sensitive. The last two
  // rows go over the limit by a second and by a nanosecond.
  const std::vector<Case> cases = {
      {"", " ", "bogus", "session", seconds(500), "session token is required"},
      {"s", " \t", "bogus", "session", seconds(500), "item name is required"},
      {"s", "K", "Reveal", "session", seconds(500), R"(unsupported plaintext action "Reveal")"},
      {"s", "K", "copy", "session", seconds(500), R"(plaintext grants must use scope "once")"},
      {"s", "K", "copy", "once", seconds(121), "plaintext grants may not exceed 2m0s"},
      {"s", "K", "copy", "once", seconds(120) + nanoseconds(1),
       "plaintext grants may not exceed 2m0s"},
  };
  for (const Case& c : cases) {
    auto got = h().GrantPlaintextUse(c.session, c.item, c.action, "user", c.scope, c.ttl);
    ASSERT_FALSE(got.has_value()) << c.err;
    EXPECT_EQ(got.error().message(), c.err);
  }
  // No refused request may leave a record behind.
  EXPECT_TRUE(h().ListPlaintextGrants().empty());
}

TEST_F(GrantsTest, PlaintextGrantLifetimeAndReplacement) {
  // An empty ttl is zero, which here selects the default of 60 seconds instead of being refused as
  // it is for a window grant. The item name is trimmed before it is stored.
  auto dflt = h().GrantPlaintextUse(kSession, "  API_KEY ", "reveal", "user", "once", {});
  ASSERT_TRUE(dflt.has_value());
  EXPECT_EQ(dflt->ItemName, "API_KEY");
  EXPECT_EQ(dflt->Scope, "once");
  EXPECT_EQ(dflt->ExpiresAt, now_.Add(seconds(60)));

  // Exactly 120 seconds is allowed. The default grant is still active, yet a new one is minted: it
  // has the same token, item and action, so it replaces the first, and its lifetime and granter
  // are the new request's.
  auto max = h().GrantPlaintextUse(kSession, "API_KEY", "reveal", "ops", "once", seconds(120));
  ASSERT_TRUE(max.has_value());
  EXPECT_NE(max->ID, dflt->ID) << "no once-reissue for plaintext grants";
  EXPECT_EQ(max->ExpiresAt, now_.Add(seconds(120)));
  ASSERT_EQ(h().ListPlaintextGrants().size(), 1u);
  EXPECT_EQ(h().ListPlaintextGrants()[0], *max);

  auto events = EventsOf("override");
  ASSERT_EQ(events.size(), 2u);
  // `ttl_seconds` reports the lifetime actually applied, 60, not the zero that was passed in.
  EXPECT_EQ(
      base::Encode(events[0].Details),
      R"({"action":"grant.plaintext","item":"API_KEY","plaintext_action":"reveal","scope":"once","ttl_seconds":60})");

  // These plaintext grants have scope "once" and an expiry as well, so either a use or the clock
  // can end them. The expiry instant itself still counts as active.
  Advance(seconds(120));
  EXPECT_TRUE(h().PlaintextGrantActive(kSession, "API_KEY", "reveal"));
  Advance(nanoseconds(1));
  EXPECT_FALSE(h().PlaintextGrantActive(kSession, "API_KEY", "reveal"));
}

// Granting, checking and spending all trim the item name, so differing spaces reach one grant. The
// action is part of the key, which is why a "copy" grant does not permit "reveal".
TEST_F(GrantsTest, PlaintextGrantIsSpentUnderTheTrimmedNameExactlyOnce) {
  ASSERT_TRUE(h().GrantPlaintextUse(kSession, " API_KEY", "copy", "user", "once", {}).has_value());
  EXPECT_TRUE(h().PlaintextGrantActive(kSession, "API_KEY\t", "copy"));
  EXPECT_FALSE(h().PlaintextGrantActive(kSession, "API_KEY", "reveal"));

  ASSERT_FALSE(h().ConsumePlaintextGrant(kSession, "API_KEY  ", "copy"));
  EXPECT_FALSE(h().PlaintextGrantActive(kSession, "API_KEY", "copy"));
  auto consumed = EventsOf("override");
  ASSERT_EQ(consumed.size(), 2u);
  EXPECT_EQ(base::Encode(consumed[1].Details),
            R"({"action":"consume.plaintext","item":"API_KEY","plaintext_action":"copy"})");

  // A spent grant and one that never existed give the same sentinel error, so a caller cannot tell
  // them apart by it.
  base::Error again = h().ConsumePlaintextGrant(kSession, "API_KEY", "copy");
  EXPECT_TRUE(base::Is(again, ErrOnceGrantNotConsumed)) << again.message();
  EXPECT_EQ(again.message(), "consume plaintext grant: no active once grant to consume");
  EXPECT_TRUE(
      base::Is(h().ConsumePlaintextGrant(kSession, "MISSING", "copy"), ErrOnceGrantNotConsumed));

  // With the default lifetime of 60 seconds, 61 seconds puts this grant past its expiry while it
  // is still unspent.
  ASSERT_TRUE(h().GrantPlaintextUse(kSession, "LATE", "reveal", "user", "once", {}).has_value());
  Advance(seconds(61));
  EXPECT_TRUE(
      base::Is(h().ConsumePlaintextGrant(kSession, "LATE", "reveal"), ErrOnceGrantNotConsumed))
      << "an expired grant pays for nothing";
  // Two grants and one successful consumption; the refused attempts add nothing.
  EXPECT_EQ(EventsOf("override").size(), 3u);
}

// --- Mutation grants
// -------------------------------------------------------------------------------

TEST_F(GrantsTest, MutationGrantValidationInOrder) {
  struct Case {
    std::string binding, session, item, action, scope;
    base::Duration ttl;
    std::string err;
  };
  // The order is binding, session, item, action, scope, ttl and last the lease. Rows keep later
  // arguments wrong until their turn comes, so swapping two checks changes a message. The final
  // row has valid arguments throughout, with 120 seconds just inside the limit, and is refused
  // because this test never grants a lease.
  const std::vector<Case> cases = {
      {" ", "", "", "bogus", "window", seconds(500), "binding id is required"},
      {kBinding, "\t", "", "bogus", "window", seconds(500), "session token is required"},
      {kBinding, kSession, " ", "bogus", "window", seconds(500), "item name is required"},
      {kBinding, kSession, "K", "rename", "window", seconds(500),
       R"(unsupported secret mutation action "rename")"},
      {kBinding, kSession, "K", "hide", "window", seconds(500),
       R"(secret mutation grants must use scope "once")"},
      {kBinding, kSession, "K", "hide", "once", seconds(500),
       "secret mutation grants may not exceed 2m0s"},
      {kBinding, kSession, "K", "hide", "once", seconds(120),
       "active project lease required for secret mutation grant"},
  };
  for (const Case& c : cases) {
    auto got =
        h().GrantSecretMutation(c.binding, c.session, c.item, c.action, "user", c.scope, c.ttl);
    ASSERT_FALSE(got.has_value()) << c.err;
    EXPECT_EQ(got.error().message(), c.err);
  }
  EXPECT_TRUE(h().ListMutationGrants().empty());
}

TEST_F(GrantsTest, MutationGrantIsSpentOnceAndNeedsTheLease) {
  MustLease("session");
  // A negative ttl falls back to the default of 60 seconds, as the expiry and the audit details
  // below confirm.
  auto grant = h().GrantSecretMutation(kBinding, kSession, " API_KEY ", "delete", "user", "once",
                                       seconds(-3));
  ASSERT_TRUE(grant.has_value()) << grant.error().message();
  EXPECT_EQ(grant->ItemName, "API_KEY");
  EXPECT_EQ(grant->ExpiresAt, now_.Add(seconds(60)));
  auto events = EventsOf("override");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(
      base::Encode(events[0].Details),
      R"({"action":"grant.secret_mutation","binding_id":"b0b0b0b0b0b0b0b0b0b0b0b0","item":"API_KEY","mutation_action":"delete","ttl_seconds":60})");

  // Only "delete" was granted. The refusal names the action that was asked for and leaves the
  // delete grant unspent for the next call.
  EXPECT_EQ(h().ConsumeSecretMutationGrant(kBinding, kSession, "API_KEY", "export").message(),
            "secret mutation grant required for export");
  ASSERT_FALSE(h().ConsumeSecretMutationGrant(kBinding, kSession, "API_KEY ", "delete"));
  base::Error again = h().ConsumeSecretMutationGrant(kBinding, kSession, "API_KEY", "delete");
  EXPECT_EQ(again.message(), "secret mutation grant required for delete");
  // This message does not contain the sentinel's text as the plaintext one does, but `base::Is`
  // still recognises the error.
  EXPECT_TRUE(base::Is(again, ErrOnceGrantNotConsumed));
  events = EventsOf("override");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(
      base::Encode(events[1].Details),
      R"({"action":"consume.secret_mutation","binding_id":"b0b0b0b0b0b0b0b0b0b0b0b0","item":"API_KEY","mutation_action":"delete"})");

  // A live grant is useless once the lease is gone.
  ASSERT_TRUE(h().GrantSecretMutation(kBinding, kSession, "API_KEY", "hide", "user", "once", {})
                  .has_value());
  // The one-second window replaces the session lease under the same key. After two seconds the
  // lease has lapsed while the hide grant, with its 60 seconds, has not, so the missing lease is
  // the reason for the refusal.
  ASSERT_TRUE(h().GrantProjectLease(kBinding, kSession, "window", seconds(1)).has_value());
  Advance(seconds(2));
  EXPECT_EQ(h().ConsumeSecretMutationGrant(kBinding, kSession, "API_KEY", "hide").message(),
            "secret mutation grant required for hide");
}

TEST_F(GrantsTest, MutationGrantActionsIncludeExposeAndTheOlderExport) {
  MustLease("session");
  // The action is the last part of the key, so all four grants are stored side by side for the
  // same item and none replaces another.
  for (const char* action : {"delete", "expose", "export", "hide"}) {
    auto grant = h().GrantSecretMutation(kBinding, kSession, "API_KEY", action, "user", "once", {});
    ASSERT_TRUE(grant.has_value()) << action << ": " << grant.error().message();
    EXPECT_EQ(grant->Action, action);
  }
  // Each word is its own grant: spending "expose" leaves "export" standing.
  ASSERT_FALSE(h().ConsumeSecretMutationGrant(kBinding, kSession, "API_KEY", "expose"));
  EXPECT_EQ(h().ConsumeSecretMutationGrant(kBinding, kSession, "API_KEY", "expose").message(),
            "secret mutation grant required for expose");
  EXPECT_FALSE(h().ConsumeSecretMutationGrant(kBinding, kSession, "API_KEY", "export"));
}

// --- Revocation and listings
// -----------------------------------------------------------------------

TEST_F(GrantsTest, RevokeGrantsForItemTouchesOnlyThatItemsGrants) {
  // Mutation grants need this lease. It covers the binding and names no item, so revoking by item
  // must leave it active.
  MustLease("session");
  ASSERT_TRUE(
      h().GrantSecretUse(kBinding, kSession, "K", "session", {}, RelaxedByWindow::no).has_value());
  ASSERT_TRUE(
      h().GrantSecretUse(kBinding, kSession, "K2", "session", {}, RelaxedByWindow::no).has_value());
  ASSERT_TRUE(h().GrantPlaintextUse(kSession, "K", "reveal", "user", "once", {}).has_value());
  ASSERT_FALSE(h().ConsumePlaintextGrant(kSession, "K", "reveal"));  // used ones count too
  ASSERT_TRUE(
      h().GrantSecretMutation(kBinding, kSession, "K", "hide", "user", "once", {}).has_value());

  auto count = h().RevokeGrantsForItem("K");
  ASSERT_TRUE(count.has_value());
  // The three are the secret grant, the spent plaintext grant and the mutation grant for "K". The
  // lease and the grant for "K2" are not counted.
  EXPECT_EQ(*count, 3);
  EXPECT_TRUE(h().projectLeaseActive(kBinding, kSession));
  // Revoked records stay in the list with `RevokedAt` set. The equality checks both directions:
  // "K" must be revoked and "K2" must not.
  for (const SecretGrant& g : h().ListSecretGrants()) {
    EXPECT_EQ(g.RevokedAt.has_value(), g.ItemName == "K") << g.ItemName;
  }
  auto events = EventsOf("deny");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(base::Encode(events[0].Details),
            R"({"action":"grant.item.revoke","item":"K","revoked_count":3})");

  // Records already revoked are skipped, so a repeat finds nothing, returns zero as a success, and
  // neither writes the file nor adds an event.
  const std::string before = ReadVault();
  auto none = h().RevokeGrantsForItem("K");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(ReadVault(), before);
  EXPECT_EQ(EventsOf("deny").size(), 1u);
}

// Revoking in an empty vault succeeds with a count of zero and leaves the file as it was.
TEST_F(GrantsTest, RevokeAllGrants) {
  const std::string empty = ReadVault();
  auto nothing = h().RevokeAllGrants();
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(*nothing, 0);
  EXPECT_EQ(ReadVault(), empty);

  // The lease goes first because the convenience and mutation grants below require one. Together
  // the calls store one record of each of the five kinds.
  MustLease("session");
  ASSERT_TRUE(
      h().GrantSecretUse(kBinding, kSession, "K", "once", {}, RelaxedByWindow::no).has_value());
  ASSERT_TRUE(
      h().GrantConvenience(kBinding, kSession, "/e", {"@K"}, "user", "session", {}).has_value());
  ASSERT_TRUE(h().GrantPlaintextUse(kSession, "K", "copy", "user", "once", {}).has_value());
  ASSERT_TRUE(
      h().GrantSecretMutation(kBinding, kSession, "K", "export", "user", "once", {}).has_value());
  auto all = h().RevokeAllGrants();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, 5);
  // The revocation time comes from the store clock, so it equals the fixture's `now_` exactly.
  EXPECT_EQ(h().state().convenience_grants.begin()->second.RevokedAt, now_);
  auto again = h().RevokeAllGrants();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0);
  auto events = EventsOf("deny");
  // One event covers the whole revocation with its count. The calls that found nothing, before and
  // after, added none.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(base::Encode(events[0].Details), R"({"action":"grant.revoke_all","revoked_count":5})");
}

TEST_F(GrantsTest, ListsHoldEveryRecordSortedByID) {
  // Four session tokens make four keys, so none of these leases replaces another.
  for (const char* session : {"s1", "s2", "s3", "s4"}) MustLease("once", {}, session);
  // One lease is spent and then all are revoked, so no active lease remains. The list must still
  // return all four, since listing does not filter by activity.
  ASSERT_FALSE(h().ConsumeProjectLease(kBinding, "s2"));
  ASSERT_TRUE(h().RevokeAllGrants().has_value());
  auto leases = h().ListProjectLeases();
  ASSERT_EQ(leases.size(), 4u);
  EXPECT_TRUE(std::is_sorted(leases.begin(), leases.end(),
                             [](const auto& a, const auto& b) { return a.ID < b.ID; }));
  EXPECT_TRUE(h().ListSecretGrants().empty());
  EXPECT_TRUE(h().ListMutationGrants().empty());
}

}  // namespace
}  // namespace velk::store
