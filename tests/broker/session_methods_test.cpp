/*
 * Calls the broker's session methods directly, with no socket, and checks three results of each
 * call: the reply, the events published and the lines in the audit log. The fixture puts a broker
 * together from a session store, an audit log in a scratch directory and an event hub, with a fake
 * clock that moves when a test advances it or lets it tick. Events are read through a cursor, so a
 * test usually empties the hub after its preparations and then looks at what one call added. A
 * derived fixture seeds and alters the log file to test when an audit key sent with OpenSession is
 * adopted.
 */
#include <gtest/gtest.h>

#include <limits>

#include "broker/broker.hpp"
#include "support/session_hooks.hpp"

namespace velk::broker {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeClock;

class SessionMethodsTest : public ::testing::Test {
 protected:
  SessionMethodsTest() {
    paths_.HomeDir = dir_.string();
    paths_.AuditPath = (dir_ / "audit.jsonl").string();
    broker_.paths = paths_;
    // The session store and the audit state read the same fake clock, so times from both can be
    // compared exactly.
    broker_.sessions = std::make_shared<brokerstate::SessionStore>(hooks_.env, clock_.fn());
    broker_.audit = audit::NewForPaths(paths_, hooks_.env);
    broker_.auditState = std::make_shared<brokerstate::AuditState>(clock_.fn());
    broker_.events = std::make_shared<brokerstate::runtimeEventHub>();
    // Opens a second log on the same file. OpenSession uses this factory when it has to check an
    // audit key against the existing events.
    broker_.newAuditLog = [this]() -> base::Result<audit::LogPtr> {
      return audit::NewForPaths(paths_, hooks_.env);
    };
  }
  ~SessionMethodsTest() override { std::filesystem::remove_all(dir_); }

  daemonclient::OpenSessionResponse open(daemonclient::OpenSessionRequest request = {}) {
    // The broker refuses an empty label, so tests that do not care about it get a default. A label
    // of one space is not empty and is passed on.
    if (request.HostLabel.empty()) request.HostLabel = "human-cli";
    daemonclient::OpenSessionResponse reply;
    base::Error err = broker_.OpenSession(request, reply);
    EXPECT_FALSE(err) << err.message();
    return reply;
  }
  // Names (and data) of the events published so far; forgets them for the next call.
  std::vector<std::string> takeEventNames() {
    std::vector<std::string> names;
    for (const auto& e : takeEvents()) names.push_back(e.Name);
    return names;
  }
  std::vector<brokerstate::runtimeEvent> takeEvents() {
    auto events = broker_.events->replaySince(seen_);
    // IDs are kept as text, and the cursor starts at "0", before the first event. With no new
    // events it must stay where it is, since there is no last element to read.
    if (!events.empty()) seen_ = events.back().ID;
    return events;
  }
  std::string eventData(const std::vector<brokerstate::runtimeEvent>& events,
                        std::string_view name) {
    for (const auto& e : events) {
      if (e.Name == name) return e.Data;
    }
    // Not valid JSON, so it cannot equal the data any test expects; a missing event shows up as a
    // failed comparison.
    return "<none>";
  }
  std::vector<audit::Event> auditEvents() {
    // Reads the file through a new log, so the result is what was really written. It also works
    // while broker_.audit is null or points elsewhere.
    auto events = audit::NewForPaths(paths_, hooks_.env)->Events();
    EXPECT_TRUE(events);
    return events ? *events : std::vector<audit::Event>{};
  }
  // The lease record of session `s`, last used at `lastUsed` (default: when it was opened).
  static std::string leaseJson(const daemonclient::OpenSessionResponse& s, const char* status,
                               std::optional<base::Time> lastUsed = {}) {
    // In the reply to OpenSession, LastSeenAt is the moment of opening, so it serves as granted_at
    // and, unless another time is given, as last_used_at. The members stand in the order of the
    // encoded event, because the tests compare whole strings.
    const std::string opened = base::FormatRFC3339Nano(s.LastSeenAt);
    return R"({"id":")" + s.SessionID + R"(","secret_id":"session:)" + s.SessionID +
           R"(","consumer_id":"human-cli","granted_at":")" + opened + R"(","expires_at":")" +
           base::FormatRFC3339Nano(s.ExpiresAt) + R"(","last_used_at":")" +
           (lastUsed ? base::FormatRFC3339Nano(*lastUsed) : opened) +
           R"(","scope":"session","status":")" + status + R"("})";
  }

  // The broker is declared after the clock and hooks, so it is destroyed before them; the session
  // store it holds was built from both.
  std::filesystem::path dir_ = testsupport::ScratchDir("velk-broker");
  paths::Paths paths_;
  FakeClock clock_;
  testsupport::SessionHooks hooks_;
  brokerRPC broker_;
  std::string seen_ = "0";
};

TEST_F(SessionMethodsTest, LifetimeAndClamp) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    std::int64_t seconds;
    std::int64_t millis;
    base::Duration want;
  };
  // Positive milliseconds win over seconds; without them, positive seconds count; otherwise the
  // lifetime is 30 minutes, which is also the cap. In the overflow cases, 18446744074 s is
  // 18446744074000000000 ns, which is 290448384 above 2^64. Wrapped, it would be a lifetime of
  // about 0.29 s; the milliseconds case would wrap to 448384 ns. Both must come out as the cap.
  const std::vector<Case> cases = {
      {"30 minutes", 1800, 0, 30min},
      {"an hour is clamped", 3600, 0, 30min},
      {"zero", 0, 0, 30min},
      {"negative", -5, 0, 30min},
      {"one second", 1, 0, 1s},
      {"millis win", 10, 1500, 1500ms},
      {"negative millis fall back", 10, -1, 10s},
      {"largest seconds", kMax, 0, 30min},
      {"smallest seconds", kMin, 0, 30min},
      {"largest millis", 0, kMax, 30min},
      // These overflow 64-bit nanoseconds to a small positive value when wrapped.
      {"seconds overflow", 18446744074, 0, 30min},
      {"millis overflow", 0, 18446744073710, 30min},
  };
  for (const Case& c : cases) {
    daemonclient::OpenSessionRequest request;
    request.TTLSeconds = c.seconds;
    request.TTLMillis = c.millis;
    daemonclient::OpenSessionResponse reply = open(request);
    // The clock stands still in this test, so the difference is exactly the lifetime granted.
    EXPECT_EQ(reply.ExpiresAt.Sub(reply.LastSeenAt), c.want) << c.name;
  }
}

TEST_F(SessionMethodsTest, OpenSessionAuditsAndPublishes) {
  clock_.tick = true;  // every reading is 1ns later: the event sees less than 30 minutes left
  daemonclient::OpenSessionRequest request;
  request.HostLabel = "human-cli";
  request.TTLSeconds = 1800;
  daemonclient::OpenSessionResponse s = open(request);
  EXPECT_EQ(s.HostLabel, "human-cli");
  EXPECT_EQ(s.LocalUser, "tester");

  auto events = takeEvents();
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e.Name);
  // The order counts: the audit event comes first and the general dashboard event last.
  EXPECT_EQ(names, (std::vector<std::string>{"audit.changed", "vault.unlocked", "leases.changed",
                                             "access.changed", "dashboard.changed"}));
  EXPECT_EQ(eventData(events, "audit.changed"), R"({"type":"approve"})");
  // By the time the event is built, slightly less than 1800 seconds remain, and the rest is cut to
  // whole seconds, hence 1799.
  EXPECT_EQ(eventData(events, "vault.unlocked"), R"({"remaining_ttl":1799})");
  // Opening and revoking publish the same form of data, so revoked_count is 1 for the one lease
  // listed although its status is active.
  const std::string lease = R"({"lease_id":")" + s.SessionID + R"(","lease_ids":[")" + s.SessionID +
                            R"("],"leases":[)" + leaseJson(s, "active") +
                            R"(],"revoked_count":1,"status":"active"})";
  EXPECT_EQ(eventData(events, "leases.changed"), lease);
  // Index 3 is access.changed, which carries the same text as leases.changed.
  EXPECT_EQ(events[3].Data, lease);
  EXPECT_EQ(eventData(events, "dashboard.changed"), R"({"source":"session.open"})");

  auto logged = auditEvents();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Type, "approve");
  EXPECT_EQ(logged[0].Actor, "daemon");
  EXPECT_EQ(base::Encode(logged[0].Details),
            R"({"action":"session.open","agent_safe":false,"consumer_name":"",)"
            R"("host_label":"human-cli","project_root":""})");
}

TEST_F(SessionMethodsTest, InternalOnlyInProcess) {
  daemonclient::OpenSessionRequest request;
  request.Internal = true;
  // The broker is not marked as in-process here, so the flag is ignored and an ordinary session is
  // opened, which is the one lease counted at the end.
  EXPECT_FALSE(open(request).Internal);
  takeEvents();

  broker_.inProcess = true;
  daemonclient::OpenSessionResponse internal = open(request);
  EXPECT_TRUE(internal.Internal);
  // An internal session is audited and unlocks the vault, but publishes neither leases.changed nor
  // access.changed.
  EXPECT_EQ(takeEventNames(),
            (std::vector<std::string>{"audit.changed", "vault.unlocked", "dashboard.changed"}));
  EXPECT_EQ(broker_.sessions->LeaseSnapshot().size(), 1u);  // the internal one is no lease
}

TEST_F(SessionMethodsTest, HostLabelRequiredButNotTrimmed) {
  daemonclient::OpenSessionResponse reply;
  // The label is checked before anything is recorded, so a refused call leaves no event and no
  // audit entry.
  EXPECT_EQ(broker_.OpenSession({}, reply).message(), "host_label is required");
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_TRUE(auditEvents().empty());
  EXPECT_EQ(open(daemonclient::OpenSessionRequest{.HostLabel = " "}).HostLabel, " ");
}

TEST_F(SessionMethodsTest, ResolveSlidesTheIdleWindow) {
  daemonclient::OpenSessionResponse s = open();
  takeEvents();
  clock_.advance(100s);
  daemonclient::ResolveSessionResponse resolved;
  // Resolving moves LastSeenAt to now and leaves OpenedAt alone.
  ASSERT_FALSE(broker_.ResolveSession({s.SessionToken}, resolved));
  EXPECT_EQ(resolved.Session.LastSeenAt, clock_.now);
  EXPECT_EQ(resolved.Session.OpenedAt, s.LastSeenAt);
  // This is 701 s after the opening, well within the 30-minute lifetime, so it is the idle window,
  // counted from the resolve at 100 s, that ends the session.
  clock_.advance(601s);
  EXPECT_EQ(broker_.ResolveSession({s.SessionToken}, resolved).message(), "session not found");
  EXPECT_EQ(broker_.ResolveSession({""}, resolved).message(), "session_token is required");
  // Neither the successful resolve nor the refused ones publish anything.
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_EQ(auditEvents().size(), 1u);  // only the opening
}

TEST_F(SessionMethodsTest, RevokeSession) {
  daemonclient::OpenSessionResponse ended = open(daemonclient::OpenSessionRequest{.TTLSeconds = 5});
  daemonclient::OpenSessionResponse live = open();
  takeEvents();
  // Six seconds end the session with a lifetime of five and leave the other one running.
  clock_.advance(6s);

  daemonclient::RevokeSessionResponse reply;
  // Revoking a session that has already ended is no error. It reports false, publishes nothing and
  // leaves the lease as expired instead of turning it into revoked.
  ASSERT_FALSE(broker_.RevokeSession({ended.SessionToken}, reply));
  EXPECT_FALSE(reply.Revoked);
  EXPECT_TRUE(takeEvents().empty());
  for (const brokerstate::Lease& l : broker_.sessions->LeaseSnapshot()) {
    if (l.ID == ended.SessionID) {
      EXPECT_EQ(l.Status, "expired");
    }
  }

  ASSERT_FALSE(broker_.RevokeSession({live.SessionToken}, reply));
  EXPECT_TRUE(reply.Revoked);
  // The reply's count stays 0 for a single session, where Revoked tells the outcome, while the
  // lease event below counts 1.
  EXPECT_EQ(reply.RevokedCount, 0);
  auto events = takeEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].Data, R"({"type":"deny"})");
  // The lease view is that of the session as the revoking call found it (its idle window slid).
  const std::string lease = R"({"lease_id":")" + live.SessionID + R"(","lease_ids":[")" +
                            live.SessionID + R"("],"leases":[)" +
                            leaseJson(live, "revoked", clock_.now) +
                            R"(],"revoked_count":1,"status":"revoked"})";
  EXPECT_EQ(eventData(events, "leases.changed"), lease);
  EXPECT_EQ(eventData(events, "access.changed"), lease);
  EXPECT_EQ(eventData(events, "dashboard.changed"), R"({"source":"session.revoke"})");
  auto logged = auditEvents();
  EXPECT_EQ(base::Encode(logged.back().Details),
            R"({"action":"session.revoke","session_id":")" + live.SessionID + R"("})");
  EXPECT_EQ(broker_.RevokeSession({""}, reply).message(), "session_token is required");
}

TEST_F(SessionMethodsTest, RevokeAllOnAnIdleDaemon) {
  daemonclient::RevokeAllSessionsResponse reply;
  // With nothing to revoke, the call still writes its audit entry, publishes its four events and
  // leaves the store locked.
  ASSERT_FALSE(broker_.RevokeAllSessions({}, reply));
  EXPECT_EQ(reply.RevokedCount, 0);
  auto events = takeEvents();
  ASSERT_EQ(events.size(), 4u);
  // The lists are empty arrays, not null, and the single lease_id member is left out.
  const std::string empty = R"({"lease_ids":[],"leases":[],"revoked_count":0,"status":"revoked"})";
  EXPECT_EQ(events[1].Name, "leases.changed");
  EXPECT_EQ(events[1].Data, empty);
  EXPECT_EQ(events[2].Name, "access.changed");
  EXPECT_EQ(events[2].Data, empty);
  EXPECT_EQ(events[3].Data, R"({"source":"session.revoke_all"})");
  EXPECT_EQ(base::Encode(auditEvents().back().Details),
            R"({"action":"session.revoke_all","revoked_count":0})");
  EXPECT_TRUE(broker_.sessions->IsLocked());
}

TEST_F(SessionMethodsTest, LockVaultCauses) {
  struct Case {
    std::string cause;
    std::string auditDetails;
    std::string event;
  };
  // The cause is trimmed first. If nothing remains, the audit entry has no cause member at all,
  // while the event says "manual".
  const std::vector<Case> cases = {
      {"  daemon-restart ", R"({"action":"vault.lock","cause":"daemon-restart","revoked_count":1})",
       R"({"cause":"daemon-restart"})"},
      {"", R"({"action":"vault.lock","revoked_count":1})", R"({"cause":"manual"})"},
      {" \t", R"({"action":"vault.lock","revoked_count":1})", R"({"cause":"manual"})"},
      {"say \"hi\"", R"({"action":"vault.lock","cause":"say \"hi\"","revoked_count":1})",
       R"({"cause":"say \"hi\""})"},
  };
  for (const Case& c : cases) {
    // Opens one session per round. A count of 1 each time shows that sessions revoked in earlier
    // rounds are not counted again.
    open();
    takeEvents();
    daemonclient::LockVaultResponse reply;
    ASSERT_FALSE(broker_.LockVault({c.cause}, reply));
    EXPECT_EQ(reply.RevokedCount, 1);
    EXPECT_TRUE(reply.Locked);
    EXPECT_EQ(base::Encode(auditEvents().back().Details), c.auditDetails) << c.cause;
    auto events = takeEvents();
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"audit.changed", "vault.locked", "leases.changed",
                                               "access.changed", "dashboard.changed"}));
    EXPECT_EQ(eventData(events, "vault.locked"), c.event) << c.cause;
    EXPECT_EQ(eventData(events, "dashboard.changed"), R"({"source":"vault.lock"})");
  }
  daemonclient::LockVaultResponse idle;
  ASSERT_FALSE(broker_.LockVault({}, idle));
  EXPECT_EQ(idle.RevokedCount, 0);
  EXPECT_TRUE(idle.Locked);
  // Locking with no session open still publishes the full set of five events.
  EXPECT_EQ(takeEvents().size(), 5u);
}

TEST_F(SessionMethodsTest, AuditFailuresNeverFailTheMethod) {
  broker_.audit = nullptr;
  daemonclient::RevokeAllSessionsResponse reply;
  EXPECT_FALSE(broker_.RevokeAllSessions({}, reply));
  // With no log to write to, the health turns degraded and remembers the time of the failure.
  EXPECT_EQ(broker_.auditState->Snapshot(), std::make_pair(true, std::optional(clock_.now)));
  // There is no audit.changed, because nothing was logged; the other events are published as
  // usual.
  EXPECT_EQ(takeEventNames(),
            (std::vector<std::string>{"leases.changed", "access.changed", "dashboard.changed"}));

  std::filesystem::create_directories(dir_ / "blocked");
  paths::Paths blocked = paths_;
  blocked.AuditPath = (dir_ / "blocked").string();  // a directory: appends fail
  broker_.audit = audit::NewForPaths(blocked, hooks_.env);
  clock_.advance(1s);
  // The append fails, yet the session is opened and its token returned.
  daemonclient::OpenSessionResponse s = open();
  EXPECT_FALSE(s.SessionToken.empty());
  EXPECT_TRUE(broker_.auditState->Snapshot().first);

  broker_.audit = audit::NewForPaths(paths_, hooks_.env);
  open();
  EXPECT_FALSE(broker_.auditState->Snapshot().first);  // a working append clears it
}

class AuditKeyTest : public SessionMethodsTest {
 protected:
  const std::string key_ = std::string(32, 'k');

  // Appends events to the log: 'p' plain, 'k' keyed with `key_`.
  void seed(std::string_view kinds) {
    // Counts from 1 in step with the log's sequence numbers, so event 2 holds {"n":2} and tamper
    // can find it by its number.
    int n = 0;
    for (char kind : kinds) {
      // A new log per event keeps the key to that one event: a 'p' after a 'k' is written without
      // it.
      auto log = audit::NewForPaths(paths_, hooks_.env);
      if (kind == 'k') log->WithKey(key_);
      ASSERT_TRUE(log->Append("approve", "user", base::Json{{"n", ++n}}));
    }
  }
  // Changes the details of event `seq` in the file without fixing its hash.
  void tamper(int seq) {
    std::string text = testsupport::ReadAll(paths_.AuditPath);
    // The closing brace is part of the search text, so looking for event 1 does not hit {"n":10}.
    const std::string from = "{\"n\":" + std::to_string(seq) + "}";
    auto at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), "{\"n\":99}");
    testsupport::WriteAll(paths_.AuditPath, text);
  }
  // Returns the error instead of expecting success, since most keys tried here are meant to be
  // refused.
  base::Error openWithKey(std::string_view key) {
    daemonclient::OpenSessionRequest request;
    request.HostLabel = "human-cli";
    request.AuditHMACKey = base::SecureBytes(key);
    daemonclient::OpenSessionResponse reply;
    return broker_.OpenSession(request, reply);
  }
};

TEST_F(AuditKeyTest, RefusedKeys) {
  struct Case {
    const char* name;
    std::string log;  // events to seed
    int tampered;     // sequence to alter, 0 for none
    std::string key;
    std::string want;  // the error's text or its beginning
  };
  const std::string key = std::string(32, 'k');
  // A key is adopted only if it has the right length and verifies at least one keyed event in the
  // log. In the last case the sole keyed event is altered, so even the right key has nothing to
  // prove itself on.
  const std::vector<Case> cases = {
      {"short key", "k", 0, std::string(16, 'k'), "audit HMAC key must be 32 bytes"},
      {"empty log", "", 0, key,
       "audit HMAC key cannot be adopted before an existing keyed audit chain is present"},
      {"unkeyed log", "pp", 0, key,
       "audit HMAC key cannot be adopted before an existing keyed audit chain is present"},
      {"wrong key", "pk", 0, std::string(32, 'x'),
       "audit HMAC key does not verify existing audit chain: "},
      {"only keyed event altered", "pk", 2, key,
       "audit HMAC key does not verify existing audit chain: "},
  };
  for (const Case& c : cases) {
    // Removes the file so that the events of one case do not become part of the next one's chain.
    std::filesystem::remove(paths_.AuditPath);
    seed(c.log);
    if (c.tampered) tamper(c.tampered);
    const std::size_t before = auditEvents().size();
    base::Error err = openWithKey(c.key);
    // Compares only the beginning, because the verification errors go on with details after the
    // colon.
    EXPECT_EQ(err.message().substr(0, c.want.size()), c.want) << c.name << ": " << err.message();
    // The key is checked before the session is opened, so a refusal leaves no lease behind.
    EXPECT_TRUE(broker_.sessions->LeaseSnapshot().empty()) << c.name;
    auto events = auditEvents();
    // Exactly one event is added, the refusal itself.
    ASSERT_EQ(events.size(), before + 1) << c.name;
    EXPECT_EQ(events.back().Type, "deny");
    EXPECT_EQ(base::Encode(events.back().Details),
              R"({"action":"session.open.reject","reason":"untrusted_audit_hmac_key"})");
    EXPECT_NE(events.back().Scheme, audit::kSchemeHMACSHA256) << c.name;  // not adopted
  }
}

TEST_F(AuditKeyTest, AdoptedAfterVerifyingTheChain) {
  // Event 1 is plain, 2 and 3 are keyed. Altering 3 breaks the chain, but 2 has already verified,
  // and that is enough to adopt the key.
  seed("pkk");
  tamper(3);  // the key still verified event 2 before the break
  ASSERT_FALSE(openWithKey(key_));
  auto events = auditEvents();
  EXPECT_EQ(events.back().Type, "approve");
  // The entry for this very opening is already written with the key, so adoption comes before the
  // audit append.
  EXPECT_EQ(events.back().Scheme, audit::kSchemeHMACSHA256);
  EXPECT_EQ(broker_.audit->HMACKey(), base::SecureBytes(key_));
}

TEST_F(AuditKeyTest, UnreadableLog) {
  // The broker's own log still works here. The call fails all the same, because the key is checked
  // through a log from this factory.
  broker_.newAuditLog = []() -> base::Result<audit::LogPtr> {
    return base::Fail(base::Error::New("VELK_HOME is not usable"));
  };
  EXPECT_EQ(openWithKey(key_).message(), "verify audit HMAC key: VELK_HOME is not usable");
  EXPECT_FALSE(
      installAuditHMACKey(nullptr, key_, broker_.newAuditLog));  // no log: nothing to adopt
  // An empty key means none was offered. The factory would still fail at this point, so getting no
  // error shows that it is not called.
  EXPECT_FALSE(installAuditHMACKey(broker_.audit, "", broker_.newAuditLog));
}

}  // namespace
}  // namespace velk::broker
