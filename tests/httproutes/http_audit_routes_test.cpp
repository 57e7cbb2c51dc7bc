// The audit views and the event stream of the daemon's HTTP side, through a signed client.
#include "httproutes/http_audit_routes.hpp"

#include <filesystem>
#include <fstream>

#include "auditlog/export.hpp"
#include "run_state_fixture.hpp"

namespace velk::httproutes::routetest {
namespace {

// Drives the audit views, the chain check and the event stream over HTTP and compares the replies,
// mostly byte for byte. The two fixture helpers write through the daemon's in-process log and read
// sequence numbers back out of an answer, so a test knows what the log holds but sees it through
// the routes. Tests that damage the log change the file at `p_.AuditPath` directly, then check the
// reply and the health state that the failure leaves behind. The stream tests wait for the `:
// connected` greeting before they publish, so that the subscription stands when the first event
// goes out.
class AuditRoutes : public RouteTest {
 protected:
  // Appends `n` events through the daemon's own log.
  void appendEvents(int n, std::string_view type = "approve") {
    for (int i = 0; i < n; ++i) {
      // `n` counts from 1, so in a fresh log it equals the event's sequence number; the verify
      // test relies on that to find the third line by its text. A failed assertion leaves only
      // this helper, not the calling test.
      ASSERT_TRUE(server_->audit->Append(type, "user", {{"action", "test.event"}, {"n", i + 1}}));
    }
  }
  // Keeps the order of the reply, which is what the newest-first checks compare. The body must
  // hold `entries`: it is const here, so a missing member is not created on access.
  std::vector<std::int64_t> sequences(const HTTPReply& r) {
    std::vector<std::int64_t> out;
    const nlohmann::json body = nlohmann::json::parse(r.body);
    for (const auto& e : body["entries"]) out.push_back(e["sequence"]);
    return out;
  }
};

TEST_F(AuditRoutes, ListIsNewestFirstAndHonoursTheLimit) {
  // An empty log gives an empty array, not null or a missing member.
  EXPECT_EQ(get("/v1/audit").body, "{\"_schema\":1,\"entries\":[]}\n");
  appendEvents(25);
  // Without a limit ten entries come back: of 25 events, those numbered 25 down to 16.
  std::vector<std::int64_t> tenNewest;
  for (int s = 25; s > 15; --s) tenNewest.push_back(s);
  EXPECT_EQ(sequences(get("/v1/audit")), tenNewest);
  // Zero lifts the default of ten instead of asking for no entries, and a limit far above the
  // log's length is accepted.
  EXPECT_EQ(sequences(get("/v1/audit?limit=0")).size(), 25u);
  EXPECT_EQ(sequences(get("/v1/audit?limit=200000")).size(), 25u);
  // The value decodes to " 3 " and is trimmed before it is read as a number.
  EXPECT_EQ(sequences(get("/v1/audit?limit=%203%20")), (std::vector<std::int64_t>{25, 24, 23}));
  for (const char* bad : {"-1", "ten"}) {
    SCOPED_TRACE(bad);
    HTTPReply r = get(std::string("/v1/audit?limit=") + bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, envelope("bad_request", "Bad request"));
  }
  EXPECT_EQ(call(tcp_, {.method = "POST", .target = "/v1/audit"}).body,
            envelope("method_not_allowed", "Method Not Allowed", "GET is required"));
  // An unknown path below the audit route gets the plain text 404, not a JSON envelope.
  EXPECT_EQ(get("/v1/audit/other").body, "404 page not found\n");
}

TEST(AuditEntry, ActionTargetAndDetailsFollowTheEvent) {
  audit::Event revoke;
  revoke.Sequence = 7;
  revoke.Type = "approve";
  revoke.Actor = "daemon";
  // The blanks around the action are deliberate: the entry's action is trimmed, while the details
  // keep the event's own text. With both ids present, the lease and not the consumer becomes the
  // target.
  revoke.Details = {{"action", " lease.revoke "}, {"consumer_id", "app:x"}, {"lease_id", "L1"}};
  revoke.Hash = "abc";
  AuditEntry e = auditEntryFromEvent(revoke);
  EXPECT_EQ(e.ID, "7");
  EXPECT_EQ(e.Action, "lease.revoke");
  EXPECT_EQ(e.Target, "L1");
  EXPECT_EQ(e.Details,
            "{\"action\":\" lease.revoke \",\"consumer_id\":\"app:x\",\"lease_id\":\"L1\"}");

  audit::Event bare;
  bare.Sequence = 1;
  bare.Type = "deny";
  const std::string json = base::Encode(ToJson(auditEntryFromEvent(bare)));
  // With no action in the details the type stands in for it. The empty actor, target and details
  // are left out, and the unset time is written as year 1.
  EXPECT_EQ(json,
            "{\"id\":\"1\",\"sequence\":1,\"timestamp\":\"0001-01-01T00:00:00Z\",\"type\":"
            "\"deny\",\"action\":\"deny\"}");
}

TEST_F(AuditRoutes, ExportStreamsTheRangeWithATrailerUnderTheSigningKey) {
  appendEvents(3);
  HTTPReply all = get("/v1/audit/export");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.headers["content-type"], "application/x-ndjson");
  std::vector<std::string> lines;
  std::istringstream in(all.body);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Three events and the trailer.
  ASSERT_EQ(lines.size(), 4u);
  // The exported events are the log's own bytes, not a new encoding of them; getline took the
  // newlines off, so they are put back for the comparison.
  EXPECT_EQ(lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n",
            testsupport::ReadAll(p_.AuditPath));
  auto trailer = nlohmann::json::parse(lines[3]);
  EXPECT_EQ(trailer["count"], 3);
  // Cuts off the trailer and its newline. The newline that ends the third event stays, because the
  // digest covers it.
  const std::string exported = all.body.substr(0, all.body.size() - lines[3].size() - 1);
  const base::Digest256 digest = base::Sha256(exported);
  EXPECT_EQ(trailer["sha256"], base::HexEncode(digest));
  // The HMAC is taken over the raw 32 bytes of the digest, not over its hex form or the exported
  // text.
  EXPECT_EQ(trailer["hmac"], base::HexEncode(base::HmacSha256(kKey, digest)));

  const std::string first = nlohmann::json::parse(lines[0])["timestamp"];
  const std::string last = nlohmann::json::parse(lines[2])["timestamp"];
  auto count = [&](const std::string& query) {
    HTTPReply r = get("/v1/audit/export?" + query);
    EXPECT_EQ(r.status, 200) << query;
    // The last opening brace starts the trailer, which works as long as the trailer holds no
    // nested object. It also works for an empty range, where the trailer is still sent with a
    // count of 0.
    return nlohmann::json::parse(r.body.substr(r.body.rfind('{')))["count"].get<int>();
  };
  EXPECT_EQ(count("from=" + first + "&to=" + last), 3);  // both bounds included
  EXPECT_EQ(count("from=2099-01-01T00:00:00Z"), 0);
  // The plus sign of the zone offset is escaped, since a bare one in a query may be read as a
  // blank.
  EXPECT_EQ(count("format=ndjson&to=2000-01-01T00:00:00%2B02:00"), 0);

  // In turn: a format other than ndjson, a date without a time, a word that is no time, and a
  // range whose start lies after its end.
  for (const char* bad : {"format=csv", "from=2026-01-01", "to=soon",
                          "from=2026-02-01T00:00:00Z&to=2026-01-01T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    HTTPReply r = get(std::string("/v1/audit/export?") + bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, envelope("bad_request", "Bad request"));
  }
}

TEST_F(AuditRoutes, VerifyReportsABrokenChainAsAnAnswerAndMarksTheHealth) {
  appendEvents(4);
  // Subscribed before the request, so that both events wait in the channel when the answer is in.
  auto changes = server_->events->subscribe();
  HTTPReply ok = call(tcp_, {.method = "POST", .target = "/v1/audit/verify"});
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The ordered variant keeps the members as sent; plain nlohmann::json would sort them and hide a
  // change of order.
  auto body = nlohmann::ordered_json::parse(ok.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"_schema", "chain_ok", "last_verified_at",
                                            "total_entries", "ok", "checked_count"}));
  EXPECT_EQ(body["chain_ok"], true);
  EXPECT_EQ(body["checked_count"], 4);
  ASSERT_TRUE(server_->auditState->LastVerifiedAt());
  // Both events were published before the answer went out.
  std::vector<std::string> seen;
  while (auto e = changes->RecvFor(std::chrono::milliseconds(0))) seen.push_back(e->Name + e->Data);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "audit.changed{\"action\":\"audit.verify\",\"status\":\"ok\"}",
                      "dashboard.changed{\"source\":\"audit.verify\",\"status\":\"ok\"}"}));

  // Edit the third line: the chain breaks there.
  std::string text = testsupport::ReadAll(p_.AuditPath);
  // The replacement has the same length and leaves valid JSON, so what fails is the chain and not
  // the parsing.
  const std::size_t third = text.find("\"n\":3");
  ASSERT_NE(third, std::string::npos);
  text.replace(third, 5, "\"n\":9");
  // The temporary stream is closed at the end of this statement, so the edit is in the file before
  // the next request reads it.
  std::ofstream(p_.AuditPath, std::ios::trunc) << text;
  HTTPReply broken = get("/v1/audit/verify");
  // A broken chain is a result of the check, hence 200; an error status is kept for a log that
  // can't be read.
  ASSERT_EQ(broken.status, 200);
  body = nlohmann::ordered_json::parse(broken.body);
  EXPECT_EQ(body["chain_ok"], false);
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["first_corruption_at"], 3);
  EXPECT_FALSE(body["error"].get<std::string>().empty());
  // Asked after the failed check, because the dashboard is to show what that check found.
  auto dashboard = nlohmann::json::parse(get("/v1/dashboard/audit").body);
  EXPECT_EQ(dashboard["chain_ok"], false);

  EXPECT_EQ(call(tcp_, {.method = "PUT", .target = "/v1/audit/verify"}).body,
            envelope("method_not_allowed", "Method Not Allowed", "GET or POST is required"));
}

TEST_F(AuditRoutes, AnUnreadableLogFailsTheViewsAndDegradesTheHealth) {
  // A directory where the log should be cannot be read, whoever runs the test.
  std::filesystem::remove(p_.AuditPath);
  std::filesystem::create_directory(p_.AuditPath);
  // Each view reports the same cause under its own error code.
  EXPECT_EQ(get("/v1/audit").body, envelope("audit_list_failed", "Audit list failed"));
  EXPECT_EQ(get("/v1/audit/export").body, envelope("audit_export_failed", "Audit export failed"));
  EXPECT_EQ(get("/v1/audit/verify").body, envelope("audit_verify_failed", "Audit verify failed"));
  EXPECT_TRUE(server_->auditState->Snapshot().first);
}

TEST_F(AuditRoutes, EventStreamAnnouncesItselfAndFiltersTopics) {
  SSEClient all(unix_.unixSocket, "/v1/events");
  ASSERT_TRUE(all.waitFor(": connected\n\n"));
  EXPECT_NE(all.head().find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(all.head().find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_NE(all.head().find("X-Accel-Buffering: no"), std::string::npos);
  EXPECT_NE(all.head().find("Connection: keep-alive"), std::string::npos);
  EXPECT_NE(all.head().find("Transfer-Encoding: chunked"), std::string::npos);
  // Both spellings of the parameter add to one filter, and the comma list is trimmed: the blank
  // before `vault.unlocked` must not spoil the match.
  SSEClient some(unix_.unixSocket,
                 "/v1/events?topic=leases.changed&topics=vault.locked,%20vault.unlocked");
  ASSERT_TRUE(some.waitFor(": connected\n\n"));

  for (const char* topic :
       {"config.changed", "vault.unlocked", "policy.changed", "leases.changed", "vault.locked"}) {
    server_->events->publish(topic, "{\"n\":1}");
  }
  ASSERT_TRUE(all.waitFor("id: 5\n"));
  // A search from the end that may only match at position 0 is a prefix test. It pins the framing
  // of the first event and the blank line that ends it.
  EXPECT_EQ(all.body().rfind(
                ": connected\n\nevent: config.changed\nid: 1\ndata: {\"n\":1}\n\nevent: ", 0),
            0u);
  ASSERT_TRUE(some.waitFor("id: 5\n"));
  // Ids count events across topics, so a filtered stream has gaps: `vault.unlocked` was the second
  // event published, `leases.changed` the fourth and `vault.locked` the fifth.
  EXPECT_EQ(some.ids(), (std::vector<std::string>{"2", "4", "5"}));
  EXPECT_EQ(call(tcp_, {.method = "POST", .target = "/v1/events"}).body,
            envelope("method_not_allowed", "Method Not Allowed", "GET is required"));
}

// A client that hangs up and comes back with the last id it saw gets every event once.
TEST_F(AuditRoutes, ReconnectingWithLastEventIDGetsEachEventExactlyOnce) {
  auto publish = [&](int from, int to) {
    for (int i = from; i <= to; ++i) {
      // Doubled braces are literal ones for fmt: 4 gives {"key":"k4"}.
      server_->events->publish("config.changed", fmt::format("{{\"key\":\"k{}\"}}", i));
    }
  };
  std::vector<std::string> seen;
  {
    // The client lives in this block only; leaving the block is the hang-up.
    SSEClient first(unix_.unixSocket, "/v1/events");
    ASSERT_TRUE(first.waitFor(": connected\n\n"));
    publish(1, 3);
    ASSERT_TRUE(first.waitFor("id: 3\n"));
    seen = first.ids();
  }
  publish(4, 6);  // while nobody listens
  SSEClient second(unix_.unixSocket, "/v1/events", seen.back());
  ASSERT_TRUE(second.waitFor("id: 6\n"));
  // Events 4 to 6 came from the replay, these two arrive live. The final list shows that the
  // passage from one to the other neither drops nor repeats an event.
  publish(7, 8);
  ASSERT_TRUE(second.waitFor("id: 8\n"));
  for (const std::string& id : second.ids()) seen.push_back(id);
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));

  // Zero lies before the first id, so the whole history is replayed.
  SSEClient everything(unix_.unixSocket, "/v1/events", "0");
  ASSERT_TRUE(everything.waitFor("id: 8\n"));
  EXPECT_EQ(everything.ids().size(), 8u);
  // An id that is no number and one beyond the newest both replay nothing; the client gets live
  // events only.
  for (const char* none : {"abc", "99"}) {
    SSEClient nothing(unix_.unixSocket, "/v1/events", std::string(none));
    ASSERT_TRUE(nothing.waitFor(": connected\n\n"));
    publish(9, 9);
    // Waits for the data and not for an id, because the same payload goes out as event 9 in the
    // first pass and as event 10 in the second.
    ASSERT_TRUE(nothing.waitFor("data: {\"key\":\"k9\"}"));
    EXPECT_EQ(nothing.ids().size(), 1u) << none;
  }
}

}  // namespace
}  // namespace velk::httproutes::routetest
