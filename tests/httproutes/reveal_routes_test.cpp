// The sealed reveal against a served HTTP side: only the clipboard form over the unix socket
// passes the attestation gate on this platform, so that is the path these requests take.
#include <atomic>
#include <future>
#include <thread>

#include "base/crypto_aad.hpp"
#include "httproutes/http_reveal_routes.hpp"
#include "vault_route_fixture.hpp"
#include "store/errors.hpp"
#include "store/store.hpp"
#include "support/cheap_kdf.hpp"

namespace velk::httproutes {
namespace {

using testing::envelope;

// The 7 that opens the third group marks the version. This id and the next differ in their last
// digit alone, so wherever one is refused in place of the other, the whole id was compared.
constexpr std::string_view kID = "0190a5d2-7b3c-7def-8abc-0123456789ab";
constexpr std::string_view kOtherID = "0190a5d2-7b3c-7def-8abc-0123456789ac";
const std::string kValue = "sk-live-the-real-value";

// Replaces the vault lookup with one that knows a single item, so the tests exercise sealing,
// caching, limits and auditing without a real store.
class Reveal : public testing::HTTPRoutes {
 protected:
  // The id goes into the header as it stands, with no check, so that a test can also send a
  // malformed or empty one.
  testsupport::HTTPReply reveal(std::string_view id, std::string_view ref = "OPENAI") {
    return call(unix_, {.method = "POST",
                        .target = fmt::format("/v1/items/{}/reveal/clipboard", ref),
                        .extraHeaders = {fmt::format("VELK-Request-Id: {}", id)}});
  }
  std::vector<nlohmann::json> readEvents() { return eventsOf("secret.reveal"); }

  // Installs the lookup before a test sends its first request. It captures this, so it must not be
  // called after the fixture is gone.
  Reveal() {
    steps_.revealItem = [this](const base::Context&, const paths::Paths&,
                               std::string_view ref) -> base::Result<reveal::Payload> {
      // Counted before the name is checked, so a lookup that finds nothing counts too. Tests read
      // the counter to tell a cached answer from a new reveal.
      ++lookups_;
      if (ref != "OPENAI") return base::Fail(store::ErrItemNotFound);
      reveal::Payload p;
      p.ID = "item-1";
      p.Name = "OPENAI";
      p.Value = base::SecretString(kValue);
      // 1,800,000,000 seconds is 2027-01-15 08:00:00 UTC, and 120,000,000 nanoseconds add 0.12 s.
      // The reply's version is expected to be this time.
      p.UpdatedAt = base::Time::FromUnix(1'800'000'000, 120'000'000);
      return p;
    };
  }

  // Atomic so that a lookup running on a server thread and a read from the test thread do not
  // race.
  std::atomic<int> lookups_{0};
};

TEST_F(Reveal, SealsTheValueForThisRequestAndAuditsIt) {
  unlock();
  testsupport::HTTPReply r = reveal(kID);
  ASSERT_EQ(r.status, 200) << r.body << log_.str();
  EXPECT_EQ(r.headers["content-type"], "application/json");
  // The value must not appear in clear anywhere in the reply, not just not in its value member.
  EXPECT_EQ(r.body.find(kValue), std::string::npos);
  ASSERT_EQ(r.body.back(), '\n');
  auto reply = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"_schema", "id", "name", "version", "value", "algorithm",
                                      "nonce", "retrieved_at", "ttl_s", "request_id"}));
  EXPECT_EQ(reply["_schema"], 1);
  // Taken from the item's UpdatedAt. Trailing zeros of the fraction are dropped, so 120 ms is
  // written as .12.
  EXPECT_EQ(reply["version"], "2027-01-15T08:00:00.12Z");
  EXPECT_EQ(reply["algorithm"], "aes-256-gcm+velk-hmac-session-v1");
  EXPECT_EQ(reply["ttl_s"], 60);
  EXPECT_EQ(reply["request_id"], kID);

  // The application opens it with the key it derives from the shared signing key.
  auto nonce = base::Base64Decode(reply["nonce"].get<std::string>());
  auto box = base::Base64Decode(reply["value"].get<std::string>());
  ASSERT_TRUE(nonce && box);
  ASSERT_EQ(nonce->size(), 12u);
  // The reply carries the 12-byte nonce and the sealed value as separate members, while the open
  // function takes them as one string with the nonce first.
  const std::string sealed =
      std::string(nonce->begin(), nonce->end()) + std::string(box->begin(), box->end());
  // The key depends on the item's ID and not on the name used in the path, so the client has to
  // take "item-1" from the reply before it can derive it.
  auto key = deriveRevealKey(testing::kRouteKey, "item-1", kID);
  auto opened = base::AesGcmOpenWithAAD(key, sealed, revealAdditionalData("item-1", kID));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), kValue);
  // Bound to this request and this item.
  EXPECT_FALSE(base::AesGcmOpenWithAAD(key, sealed, revealAdditionalData("item-1", kOtherID)));
  // Here key and additional data agree with each other but belong to another request id. The call
  // above changed the additional data alone, so between them the two show that the box opens for
  // its own request id and not for the other.
  EXPECT_FALSE(base::AesGcmOpenWithAAD(deriveRevealKey(testing::kRouteKey, "item-1", kOtherID),
                                       sealed, revealAdditionalData("item-1", kOtherID)));

  auto events = readEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "read");
  // The test process is itself the client on the socket, so the caller recorded in the event is
  // its own pid.
  EXPECT_EQ(events[0]["actor"], fmt::format("pid:{}", ::getpid()));
  // Comparing the whole object also proves that no further member, such as the value, reaches the
  // audit log.
  EXPECT_EQ(events[0]["details"], (nlohmann::json{{"action", "secret.reveal"},
                                                  {"surface", "http"},
                                                  {"item_id", "item-1"},
                                                  {"item_name", "OPENAI"},
                                                  {"request_id", kID},
                                                  {"outcome", "encrypted"}}));
}

TEST_F(Reveal, RequestIDMustBeAUUIDv7) {
  unlock();
  struct Case {
    std::string id;
    long status;
  };
  // The last row shows that hex digits are accepted in either case. Every other row breaks one
  // property of the format, and the empty row sends the header with nothing in it.
  const std::vector<Case> cases = {
      {"", 400},
      {"0190a5d2-7b3c-4def-8abc-0123456789ab", 400},   // version 4
      {"0190a5d2-7b3c-7def-8abc-0123456789a", 400},    // 35 characters
      {"0190a5d2-7b3c-7def-8abc-0123456789abc", 400},  // 37 characters
      {"0190a5d2x7b3c-7def-8abc-0123456789ab", 400},   // no dash at 8
      {"0190A5D2-7B3C-7DEF-8ABC-0123456789AB", 200},   // upper case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    testsupport::HTTPReply r = reveal(c.id);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(r.body,
                envelope("bad_request", "Bad request", "VELK-Request-Id must be a UUIDv7 value"));
    }
  }
}

TEST_F(Reveal, ARetryGetsTheSameBytesUntilTheVaultLocks) {
  unlock();
  testsupport::HTTPReply first = reveal(kID);
  testsupport::HTTPReply again = reveal(kID);
  ASSERT_EQ(first.status, 200);
  // Equal to the byte, nonce included. The checks below confirm that the retry caused neither a
  // second lookup nor a second audit event.
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(lookups_.load(), 1);
  EXPECT_EQ(readEvents().size(), 1u);

  // The id is already tied to OPENAI. The conflict is found before any lookup, which the final
  // count of two confirms: one for the first reveal and one after the second unlock.
  testsupport::HTTPReply otherItem = reveal(kID, "ANTHROPIC");
  EXPECT_EQ(otherItem.status, 409);
  EXPECT_EQ(otherItem.body, envelope("request_id_conflict", "Request ID conflict"));
  EXPECT_NE(log_.str().find("VELK-Request-Id \"" + std::string(kID) +
                            "\" was already used for a different reveal request"),
            std::string::npos);

  // A lock drops the cached answers: neither the old id nor a new one gets a value.
  server_->sessions->RevokeAll();
  // kID would be answered from the cache if its entry had survived the lock, and kOtherID shows
  // that a new request is stopped as well.
  for (std::string_view id : {kID, kOtherID}) {
    testsupport::HTTPReply locked = reveal(id);
    EXPECT_EQ(locked.status, 423);
    EXPECT_EQ(locked.body, envelope("vault_locked", "Vault locked",
                                    "unlock the vault before revealing secrets"));
  }
  // Unlocked again, the old id is a new reveal.
  unlock();
  EXPECT_EQ(reveal(kID).status, 200);
  EXPECT_EQ(lookups_.load(), 2);
}

TEST_F(Reveal, LookupFailuresKeepTheirStatusAndFreeTheID) {
  unlock();
  struct Case {
    std::string name;
    base::Error err;
    long status;
    std::string body;
  };
  // The keyring error arrives wrapped in further text and must still be recognised, so a plain
  // comparison of messages would not do. An unknown error becomes a 500 whose body keeps the
  // cause, "disk on fire", from the client.
  const std::vector<Case> cases = {
      {"missing", store::ErrItemNotFound, 404,
       envelope("not_found", "Not found", "secret not found")},
      {"no keyring",
       base::Errorf(store::ErrKeyringUnavailable, "open: {}", store::ErrKeyringUnavailable), 423,
       envelope("vault_locked", "Vault locked", "vault contents are not available to the daemon")},
      {"other", base::Error::New("disk on fire"), 500, envelope("reveal_failed", "Reveal failed")},
  };
  // A copy of the fixture's lookup, kept because the loop overwrites the member.
  const auto item = steps_.revealItem;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures the loop's case by reference, so it is valid for this pass alone. The next pass
    // replaces it, and the saved lookup is put back after the loop before another request is sent.
    steps_.revealItem = [&](const base::Context&, const paths::Paths&,
                            std::string_view) -> base::Result<reveal::Payload> {
      return base::Fail(c.err);
    };
    // The same id is used in each pass. If a failure were cached or kept the id busy, the second
    // case would get the first one's answer or a conflict.
    testsupport::HTTPReply r = reveal(kID);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  steps_.revealItem = item;
  // Checked before the successful reveal, which does write an event; a failed lookup writes none.
  EXPECT_TRUE(readEvents().empty());
  EXPECT_EQ(reveal(kID).status, 200);  // a failure left the id free
}

TEST_F(Reveal, TenRevealsPerCallerInTenSeconds) {
  unlock();
  // The two-digit suffix gives ten different ids, 00 to 09, so none is answered from the cache and
  // each counts towards the limit.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(reveal(fmt::format("0190a5d2-7b3c-7def-8abc-0000000000{:02d}", i)).status, 200);
  }
  // A retry of an answered id is served from the cache and not counted.
  EXPECT_EQ(reveal("0190a5d2-7b3c-7def-8abc-000000000003").status, 200);
  // The eleventh counted reveal. It is refused as long as the ten before it are less than ten
  // seconds old, so the test relies on running quickly.
  testsupport::HTTPReply limited = reveal(kOtherID);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, envelope("rate_limited", "Rate limited", "too many reveal requests"));
  EXPECT_EQ(limited.headers.count("retry-after"), 0u);
}

TEST_F(Reveal, NoValueLeavesWithoutItsAuditEvent) {
  unlock();
  // Removed after the unlock and before the reveal, so the lookup succeeds and the missing event
  // is what makes the request fail.
  server_->audit.reset();  // the daemon's audit log is unavailable
  testsupport::HTTPReply r = reveal(kID);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, envelope("audit_failed", "Audit failed"));
  // The cause goes to the daemon's log, while the client sees the general error.
  EXPECT_NE(log_.str().find("velk daemon http audit_failed: audit logger unavailable"),
            std::string::npos);
  EXPECT_TRUE(server_->auditState->Snapshot().first);  // the audit health is degraded
}

TEST_F(Reveal, OnThisPlatformTheDaemonCannotOpenTheVault) {
  steps_.revealItem = httpSideSteps(environment_).revealItem;  // the real lookup
  ASSERT_FALSE(store::Store::NewForPaths(p_, environment_).Init(ctx_, "the vault password"));
  unlock();
  testsupport::HTTPReply r = reveal(kID);
  // The same status as for a locked vault but another detail text: the session is unlocked, and it
  // is the lookup that cannot reach the contents.
  EXPECT_EQ(r.status, 423);
  EXPECT_EQ(r.body, envelope("vault_locked", "Vault locked",
                             "vault contents are not available to the daemon"));

  // The other reveal forms never reach the handler here, and their refusal is audited.
  testsupport::HTTPReply secret =
      call(unix_, {.method = "POST",
                   .target = "/v1/secrets/OPENAI/reveal",
                   .extraHeaders = {fmt::format("VELK-Request-Id: {}", kOtherID)}});
  EXPECT_EQ(secret.status, 403);
  // The attestation gate answers in plain text, unlike the JSON envelopes of the handler.
  EXPECT_EQ(secret.body, "Forbidden\n");
  auto denied = eventsOf("transport.attestation.failed");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0]["details"]["path"], "/v1/secrets/OPENAI/reveal");
  // A GET on the same path is no route at all, so it gets a 404 and not the gate's 403.
  EXPECT_EQ(call(unix_, {.target = "/v1/secrets/OPENAI/reveal"}).body, "404 page not found\n");
  EXPECT_EQ(post(unix_, "/v1/items/OPENAI/other").body, "404 page not found\n");
}

// The cache on its own, where the order of events can be fixed.
TEST(RevealCache, WaitersGetTheLeadersAnswerWhateverItWas) {
  revealCache cache;
  const base::Time now = base::Time::FromUnix(1'800'000'000, 0);
  const std::vector<std::string> live = {"s1"};
  // The first begin for an id makes the caller its leader, who must do the work and report it
  // through finish. The same id, caller and item a second time gives a waiter that shares the
  // marker.
  auto leader = cache.begin(kID, "pid:1", "A", now, live);
  ASSERT_TRUE(leader && leader->leader);
  auto waiter = cache.begin(kID, "pid:1", "A", now, live);
  ASSERT_TRUE(waiter && !waiter->leader);
  // Another caller with the same id is refused while the first is still at work. The text then
  // says "is already in use"; the route test above sees "was already used" once an answer exists.
  auto conflict = cache.begin(kID, "pid:2", "A", now, live);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), "VELK-Request-Id \"" + std::string(kID) +
                                            "\" is already in use for a different reveal request");

  // Runs on its own thread because wait can block until finish is called. Whether wait or finish
  // comes first is left open, and the waiter must get the answer in both orders.
  auto answer = std::async(std::launch::async, [&] { return cache.wait(waiter->marker); });
  httpapi::Response notFound;
  notFound.status = 404;
  notFound.body = "nope";
  // The false says not to keep the answer: those already waiting receive the 404, and later
  // requests do not.
  cache.finish(kID, notFound, false, now, live);
  EXPECT_EQ(answer.get().status, 404);
  // A failure is not cached: the id starts afresh.
  auto again = cache.begin(kID, "pid:1", "A", now, live);
  ASSERT_TRUE(again && again->leader);
  httpapi::Response ok;
  ok.body = "sealed";
  cache.finish(kID, ok, true, now, live);

  // The result has two layers. The outer one is an error when the id belongs to another request,
  // and the inner one is empty when nothing is cached. At 59 seconds the entry is still served.
  auto hit = cache.get(kID, "pid:1", "A", now.Add(std::chrono::seconds(59)), live);
  ASSERT_TRUE(hit && *hit);
  EXPECT_EQ((*hit)->body, "sealed");
  // Another item under a cached id fails in the outer layer, so it is a conflict and not a miss.
  EXPECT_FALSE(cache.get(kID, "pid:1", "B", now, live));
  // Gone after 60 seconds, and at once when none of its sessions is live any more.
  EXPECT_FALSE(*cache.get(kID, "pid:1", "A", now.Add(std::chrono::seconds(60)), live));
  cache.finish(kOtherID, ok, true, now, live);  // no marker: nothing happens
  EXPECT_FALSE(*cache.get(kOtherID, "pid:1", "A", now, live));
}

TEST(RevealCache, RateWindowFollowsTheOldestAdmittedReveal) {
  revealCache cache;
  const base::Time t0 = base::Time::FromUnix(1'800'000'000, 0);
  // Admits reveals at seconds 0 to 9, which fills the window of ten.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(cache.allow("pid:1", t0.Add(std::chrono::seconds(i))));
  EXPECT_FALSE(cache.allow("pid:1", t0.Add(std::chrono::milliseconds(9500))));
  // Each caller has a window of its own, so pid:2 is admitted while pid:1 is at its limit.
  EXPECT_TRUE(cache.allow("pid:2", t0));
  // At ten seconds the first reveal is no longer after the cutoff, and the refusal at 9.5 s was
  // not counted.
  EXPECT_TRUE(cache.allow("pid:1", t0.Add(std::chrono::seconds(10))));
  // The reveal just admitted took the place of the one from second 0. The window now holds seconds
  // 1 to 10, ten again, so a further one at the same instant is refused.
  EXPECT_FALSE(cache.allow("pid:1", t0.Add(std::chrono::seconds(10))));
}

}  // namespace
}  // namespace velk::httproutes
