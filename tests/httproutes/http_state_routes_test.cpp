// The dashboard, lease, approval and access-matrix routes of the daemon's HTTP side, through a
// signed client.
#include "httproutes/http_state_routes.hpp"

#include "broker/approval_store.hpp"
#include "run_state_fixture.hpp"

namespace velk::httproutes::routetest {
namespace {

// The helpers open leases and queue approvals directly in the server's stores and read leases back
// over HTTP, so a test compares what a route reports with state the route did not create itself.
class StateRoutes : public RouteTest {
 protected:
  // Opens the lease in the session store without going through a route. The ten-minute lifetime
  // matters to callers: the dashboard test expects such a lease to count as expiring soon, and the
  // list test expects it to fall inside a window of 1h30m.
  std::string openLease(std::string_view consumer, std::string_view secret = "sec_1") {
    auto s =
        server_->sessions->OpenLease("host", secret, "session", std::chrono::minutes(10), consumer);
    EXPECT_TRUE(s) << s.error().message();
    return s->ID;
  }
  // Asks the lease list route for its page and keeps the ids whose status is "active". A lease
  // with another status may still be on the page and is skipped. The result is sorted, so a caller
  // has to compare it with a sorted vector, and the order of the page does not matter.
  std::vector<std::string> activeLeases() {
    std::vector<std::string> out;
    const nlohmann::json page = nlohmann::json::parse(get("/v1/leases").body);
    for (const auto& l : page["leases"]) {
      if (l["status"] == "active") out.push_back(l["id"]);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Puts an approval straight into the store, on the same secret id that openLease uses by
  // default. The consumer is the part that tests vary, because the list filter and the consumer
  // history both depend on it.
  std::string queueApproval(std::string_view consumer = "agent:codex") {
    auto a = state_->approvals()->Queue(
        {"sec_1", std::string(consumer), "", "session", 600, std::chrono::minutes(5)});
    EXPECT_TRUE(a) << a.error().message();
    return a->ID;
  }
};

TEST_F(StateRoutes, DashboardAndItsSections) {
  HTTPReply whole = get("/v1/dashboard");
  ASSERT_EQ(whole.status, 200) << whole.body;
  // ordered_json keeps members in the order of the text. The default nlohmann::json would sort
  // them by name, and the comparison of keys below could not check the order in which they were
  // sent.
  auto body = nlohmann::ordered_json::parse(whole.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"_schema", "vault", "leases", "approvals", "audit",
                                            "integrations", "daemon"}));
  // The reported port has to be the one the fixture's listener really got, not a configured or
  // default number.
  EXPECT_EQ(body["daemon"]["http_listener"]["port"], handle_.port);
  EXPECT_EQ(body["vault"]["state"], "locked");

  // Opened after the whole dashboard was read, so the section requests below must show current
  // state: one active lease, which also counts as expiring soon.
  openLease("app:x");
  struct Case {
    std::string target;
    long status;
    std::string body;
  };
  // A trailing slash after a section name is accepted. The name "daemon" is a member of the whole
  // dashboard but not a section of its own, an empty name is no section, and names are matched
  // with their case, so "Vault" is not found. Bodies are compared byte for byte, including the
  // final newline.
  const std::vector<Case> cases = {
      {"/v1/dashboard/leases", 200, "{\"_schema\":1,\"active_count\":1,\"expiring_soon\":1}\n"},
      {"/v1/dashboard/approvals", 200, "{\"_schema\":1,\"pending_count\":0,\"oldest_age_s\":0}\n"},
      {"/v1/dashboard/audit/", 200, "{\"_schema\":1,\"chain_ok\":true}\n"},
      {"/v1/dashboard/daemon", 404, "404 page not found\n"},
      {"/v1/dashboard/", 404, "404 page not found\n"},
      {"/v1/dashboard/Vault", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HTTPReply r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // The vault section is a known path, so a wrong method gets the JSON envelope and not the plain
  // text 404 of an unknown one.
  EXPECT_EQ(call(tcp_, {.method = "PUT", .target = "/v1/dashboard/vault"}).body,
            envelope("method_not_allowed", "Method Not Allowed", "GET is required"));
}

TEST_F(StateRoutes, LeaseListFiltersAndRefusesBadQueries) {
  const std::string x = openLease("app:x");
  openLease("app:y");
  auto list = [&](const std::string& query) { return nlohmann::json::parse(get(query).body); };
  // An empty consumer counts as not given, so consumer_id decides and the one lease of app:x is
  // left.
  auto page = list("/v1/leases?consumer=&consumer_id=app:x");
  ASSERT_EQ(page["leases"].size(), 1u);
  EXPECT_EQ(page["leases"][0]["id"], x);
  // With both parameters filled in, consumer wins over consumer_id.
  EXPECT_EQ(list("/v1/leases?consumer=app:y&consumer_id=app:x")["leases"][0]["consumer_id"],
            "app:y");
  // A limit far above the number of leases is accepted, and total still reports the two that
  // exist.
  EXPECT_EQ(list("/v1/leases?limit=500")["total"], 2);
  // The window is written as a duration with units. Both leases end in ten minutes, well inside 90
  // minutes, so neither is filtered out.
  EXPECT_EQ(list("/v1/leases?expiring_in=1h30m")["leases"].size(), 2u);
  // A negative limit, a limit that is no number and a window that is no duration are refused, not
  // replaced by a default. The reply carries the general text without naming the parameter.
  for (const char* bad : {"limit=-1", "limit=x", "expiring_in=soon"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(get(std::string("/v1/leases?") + bad).body, envelope("bad_request", "Bad request"));
  }
}

TEST_F(StateRoutes, SingleRevokeRevokesOnlyThePathsLease) {
  // Two leases share app:x and the third belongs to app:y, so a revoke that reached the whole
  // consumer, or everything, would change the active list in a way the checks below can see.
  const std::string a = openLease("app:x");
  const std::string b = openLease("app:x");
  const std::string c = openLease("app:y");
  auto revoke = [&](const std::string& id, std::string body = "") {
    return call(tcp_, {.method = "POST", .target = "/v1/leases/" + id + "/revoke", .body = body});
  };
  // A body that names any other lease is refused and revokes nothing.
  for (const std::string& body :
       {"{\"lease_ids\":[\"" + b + "\"]}", "{\"lease_ids\":[\"" + a + "\",\"" + b + "\"]}",
        "{\"lease_id\":\"" + b + "\"}", std::string("{\"all_for_consumer\":\"app:x\"}")}) {
    SCOPED_TRACE(body);
    HTTPReply r = revoke(a, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, envelope("bad_request", "Bad request",
                               "lease revoke body names other leases than the path"));
  }
  // Sorted because activeLeases returns its ids sorted. All three must still be there after four
  // refused requests; in the second of these the body did name the path's lease, but along with
  // another one.
  std::vector<std::string> all = {a, b, c};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(activeLeases(), all);

  // A body that names exactly the path's lease is accepted. The text after the object is ignored,
  // because reading stops after the first JSON value.
  EXPECT_EQ(revoke(a, "{\"lease_ids\":[\"" + a + "\"],\"reason\":\"done\"} trailing").body,
            "{\"_schema\":1,\"revoked\":true,\"revoked_count\":1}\n");
  // An empty body is enough, since the path already says which lease is meant.
  EXPECT_EQ(revoke(b).body, "{\"_schema\":1,\"revoked\":true,\"revoked_count\":1}\n");
  EXPECT_EQ(activeLeases(), std::vector<std::string>{c});
  // A body that cannot be decoded gets the general error, without the detail text that a body
  // naming other leases gets.
  EXPECT_EQ(revoke(c, "{nope").body, envelope("bad_request", "Bad request"));

  EXPECT_EQ(get("/v1/leases/" + c + "/revoke").body,
            envelope("method_not_allowed", "Method Not Allowed", "POST is required"));
  // A missing id, an empty id and a path without the revoke step match no route, so the reply is
  // the plain text 404 and not a JSON envelope.
  for (const char* path : {"/v1/leases/revoke", "/v1/leases//revoke", "/v1/leases/x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(call(tcp_, {.method = "POST", .target = path}).body, "404 page not found\n");
  }
}

TEST_F(StateRoutes, BulkRevokeTakesTheConsumerFromBodyOrQuery) {
  openLease("agent:codex");
  openLease("agent:codex");
  const std::string other = openLease("app:y");
  // With neither a body nor a query there is nothing to select by. The request must fail and not
  // fall back to all leases; the next request still finds two leases to revoke.
  HTTPReply none = call(tcp_, {.method = "POST", .target = "/v1/leases/bulk-revoke"});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, envelope("lease_revoke_failed", "Lease revoke failed"));
  HTTPReply byQuery =
      call(tcp_, {.method = "POST", .target = "/v1/leases/bulk-revoke?consumer=agent:codex"});
  EXPECT_EQ(byQuery.body, "{\"_schema\":1,\"revoked\":true,\"revoked_count\":2}\n");
  // The lease of app:y survives, so the query's consumer really limited the revoke.
  EXPECT_EQ(activeLeases(), std::vector<std::string>{other});
  HTTPReply byBody = call(tcp_, {.method = "POST",
                                 .target = "/v1/leases/bulk-revoke?consumer=nobody",
                                 .body = "{\"lease_ids\":[\"" + other + "\"]}"});
  // One lease revoked means that the ids in the body were used: the query's consumer "nobody" has
  // no lease here and neither widened nor emptied the selection.
  EXPECT_EQ(byBody.body, "{\"_schema\":1,\"revoked\":true,\"revoked_count\":1}\n");
}

TEST_F(StateRoutes, ApprovalListDetailAndDecision) {
  EXPECT_EQ(get("/v1/approvals").body,
            "{\"_schema\":1,\"approvals\":[],\"pending_count\":0,\"oldest_pending_age_s\":0}\n");
  HTTPReply unknown = get("/v1/approvals/a1");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, envelope("approval_detail_failed", "Approval detail failed"));

  const std::string id = queueApproval();
  queueApproval("app:other");
  auto list = nlohmann::json::parse(get("/v1/approvals?consumer_id=agent:codex").body);
  EXPECT_EQ(list["approvals"].size(), 1u);
  // The filter narrows the listed approvals but not the count: one is listed for agent:codex,
  // while both queued approvals are pending.
  EXPECT_EQ(list["pending_count"], 2);
  // Written by hand so that the trail has something to find. The detail route picks the event by
  // its approval_id and shows that id as the event's target.
  ASSERT_TRUE(server_->audit->Append("approve", "daemon", {{"approval_id", id}}));
  HTTPReply detail = get("/v1/approvals/" + id + "/");
  ASSERT_EQ(detail.status, 200) << detail.body;
  auto d = nlohmann::ordered_json::parse(detail.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"_schema", "approval", "requester_verifier",
                                            "consumer_history", "audit_trail", "generated_at"}));
  EXPECT_EQ(d["approval"]["id"], id);
  // One entry although two approvals are queued, because the other belongs to app:other.
  EXPECT_EQ(d["consumer_history"].size(), 1u);
  ASSERT_EQ(d["audit_trail"].size(), 1u);
  EXPECT_EQ(d["audit_trail"][0]["target"], id);

  const std::string decide = "/v1/approvals/" + id + "/decide";
  struct Case {
    std::string name;
    HTTPEndpoint to;
    std::string target;
    std::string body;
    long status;
    std::string reply;
  };
  // Over TCP a POST is refused before its path or query is judged: the same ttl of -5 gives 403
  // there and 400 on the unix socket, where the value is read. Every row must leave the approval
  // undecided, because the denial after the loop expects to be the request that changes it.
  const std::vector<Case> cases = {
      {"over TCP", tcp_, decide + "?granted_ttl_s=-5", "", 403, envelope("forbidden", "Forbidden")},
      {"without the decide step over TCP", tcp_, "/v1/approvals/" + id, "", 403,
       envelope("forbidden", "Forbidden")},
      {"without the decide step", unix_, "/v1/approvals/" + id, "", 404, "404 page not found\n"},
      {"bad ttl in the query", unix_, decide + "?granted_ttl_s=-5", "", 400,
       envelope("bad_request", "Bad request", "invalid granted_ttl_s \\\"-5\\\"")},
      {"bad hold in the query", unix_, decide + "?hold_duration_ms=x", "", 400,
       envelope("bad_request", "Bad request", "invalid hold_duration_ms \\\"x\\\"")},
      {"a claimed presence proof", unix_, decide,
       "{\"decision\":\"grant\",\"auth_method\":\"touch-id\",\"hold_duration_ms\":2000}", 400,
       envelope("approval_decide_failed", "Approval decide failed")},
      {"a grant without proof", unix_, decide + "?decision=grant", "", 400,
       envelope("approval_decide_failed", "Approval decide failed")},
      {"unknown approval", unix_, "/v1/approvals/nope/decide?decision=deny", "", 400,
       envelope("approval_decide_failed", "Approval decide failed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPReply r = call(c.to, {.method = "POST", .target = c.target, .body = c.body});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // The body's decision wins over the query's; the actor is always "http".
  HTTPReply denied = call(unix_, {.method = "POST",
                                  .target = decide + "?decision=grant&reason=from%20query",
                                  .body = "{\"decision\":\"deny\",\"actor\":\"me\"}"});
  ASSERT_EQ(denied.status, 200) << denied.body;
  auto reply = nlohmann::json::parse(denied.body);
  EXPECT_EQ(reply["approval"]["status"], "denied");
  EXPECT_EQ(reply["approval"]["decided_by_actor"], "http");
  // The body gives no reason, so the query's is used, with %20 decoded to a space. Body and query
  // are therefore merged member by member, not chosen as a whole.
  EXPECT_EQ(reply["approval"]["decision"]["reason"], "from query");
  // True because this request made the decision, which also shows that the refused requests above
  // did not.
  EXPECT_EQ(reply["changed"], true);
  EXPECT_EQ(call(unix_, {.method = "PUT", .target = decide}).body,
            envelope("method_not_allowed", "Method Not Allowed", "GET or POST is required"));
}

TEST_F(StateRoutes, AccessMatrixNeedsTheVaultAndAValidQuery) {
  // Sent before initVault, so the vault's state is reported and no matrix is built.
  HTTPReply locked = get("/v1/access/matrix");
  EXPECT_EQ(locked.status, 423);
  EXPECT_EQ(locked.body, envelope("vault_locked", "Vault locked"));
  initVault();
  // The single letter T is taken as a boolean, while "yes" is refused below.
  HTTPReply ok = get("/v1/access/matrix?has_active_lease=T&limit=5");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // rfind with start position 0 can match at the beginning and nowhere else, so this is a test for
  // a prefix.
  EXPECT_EQ(ok.body.rfind("{\"_schema\":1,", 0), 0u);
  // The name starts at index 2, after the brace and the quote. Searching from index 3 passes over
  // it and would find a second _schema member.
  EXPECT_EQ(ok.body.find("_schema", 3), std::string::npos);
  for (const char* bad : {"has_active_lease=yes", "limit=-2"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(get(std::string("/v1/access/matrix?") + bad).body,
              envelope("bad_request", "Bad request"));
  }
}

}  // namespace
}  // namespace velk::httproutes::routetest
