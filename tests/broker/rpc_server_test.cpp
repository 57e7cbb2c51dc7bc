/*
 * Runs the broker's RPC server in the test process and talks to it over raw socket connections,
 * checking the exact replies, the closing of connections and the audit events. Most tests use a
 * fixture that is already serving when the body starts; the limits fixture leaves startServing to
 * the test, because bounds and time-outs are set before it. To hold a call in progress, tests
 * replace the user lookup that OpenSession makes with one that blocks on a gate or condition
 * variable, wait until the call is inside, act, and then let it go. A read that yields no value
 * stands for a connection closed without a further reply.
 */
#include "broker/rpc_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <filesystem>
#include <regex>
#include <set>

#include "support/broker_server_fixture.hpp"

namespace velk::broker {
namespace {

using testsupport::Gate;
using testsupport::RawConn;

class RpcServerTest : public testsupport::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    startServing();
  }
  RawConn connect() { return RawConn::Connect(paths_.SocketPath); }

  // The raw `id` member of a reply.
  static std::string rawID(const std::string& reply) {
    // Works on the unparsed text, so an id such as 1e999999 or -1.50 is compared as it was sent
    // and not as a converted number. A missing id gives "<absent>", which differs from an id of
    // null.
    auto members = daemonclient::RawMembers(reply);
    EXPECT_TRUE(members) << reply;
    auto id = members ? daemonclient::LastRawMember(*members, "id") : std::nullopt;
    return id ? std::string(*id) : "<absent>";
  }

  // Makes OpenSession wait at `gate` (the user lookup runs inside it).
  void holdOpenSession(Gate& gate) {
    // The hook keeps a reference to the gate, so the gate must outlive the calls that enter it.
    // Install the hook before writing the OpenSession request that it should hold.
    hooks_.env.processes.CurrentUser = [&gate]() -> base::Result<std::string> {
      gate.pass();
      return std::string("tester");
    };
  }
};

TEST_F(RpcServerTest, PingReplyOnTheWire) {
  RawConn c = connect();
  c.write(R"({"method":"VELK.Ping","params":[{}],"id":0})"
          "\n");
  const std::string line = c.readLine();
  // regex_match must cover the whole line, so this also fixes the order of the members and the
  // single newline at the end. The fraction of a second is optional: both 05Z and 05.25Z pass.
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(R"(\{"id":0,"result":\{"name":"velk","version":"[^"]+",)"
                 R"("server_time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z"\},"error":null\}\n)")))
      << line;
}

TEST_F(RpcServerTest, SeveralRequestsInOneWrite) {
  RawConn c = connect();
  // The requests follow one another with no separator, then with a space, newline and tab, and the
  // last has nothing after it. The server has to find the end of a request from its closing brace.
  c.write(R"({"method":"VELK.Ping","params":[{}],"id":"a"})"
          R"({"method":"VELK.Ping","params":[{}],"id":1} )"
          "\n\t"
          R"({"method":"VELK.Ping","params":[{}],"id":{"k":[1]}})");
  // Calls of one connection run concurrently, so the replies may come in any order. A multiset
  // ignores the order but still shows an id answered twice.
  std::multiset<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.insert(rawID(c.readValue().value_or("{}")));
  EXPECT_EQ(ids, (std::multiset<std::string>{R"("a")", "1", R"({"k":[1]})"}));
}

TEST_F(RpcServerTest, RequestSplitAcrossWrites) {
  RawConn c = connect();
  const std::string request = R"({"method":"VELK.Ping","params":[{}],"id":42})";
  // One byte per write makes the server keep an unfinished request between reads.
  for (char ch : request) c.write(std::string(1, ch));
  base::Json reply = c.readJson();
  EXPECT_EQ(reply["id"], 42);
  EXPECT_EQ(reply["result"]["name"], "velk");
}

TEST_F(RpcServerTest, IdsEchoedAsReceived) {
  struct Case {
    std::string idMember;  // the request's id member text, or "" for none
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"("id":"x")", R"("x")"},
      {R"("id":7)", "7"},
      {R"("id":-1.50)", "-1.50"},
      {R"("id":1e2)", "1e2"},
      {R"("id":1e999999)", "1e999999"},
      {R"("id":-123456789012345678901234567890)", "-123456789012345678901234567890"},
      {R"("id": {"b":1, "a":null})", R"({"b":1,"a":null})"},
      {R"("id":[true, "<"])", R"([true,"\u003c"])"},
      {R"("id":null)", "null"},
      {"", "null"},
      {R"("ID":"upper")", R"("upper")"},
      {R"("id":1,"id":2)", "2"},
  };
  RawConn c = connect();
  for (const Case& k : cases) {
    // Without an id member the comma must go as well, or the request would not be valid JSON and
    // would end the connection.
    std::string sep = k.idMember.empty() ? "" : ",";
    c.write(R"({"method":"VELK.Ping","params":[{}])" + sep + k.idMember + "}");
    EXPECT_EQ(rawID(c.readValue().value_or("{}")), k.want) << k.idMember;
    // An unknown method takes the error path, which has to echo the id just as the success path
    // does.
    c.write(R"({"method":"VELK.Nope","params":[{}])" + sep + k.idMember + "}");
    EXPECT_EQ(rawID(c.readValue().value_or("{}")), k.want) << "error reply " << k.idMember;
  }
}

TEST_F(RpcServerTest, ErrorTexts) {
  struct Case {
    std::string request;
    std::string want;
  };
  // Clients see these texts as they stand, so they are compared whole, with the Go type names in
  // them. The cases go from finding the method, through the shape of params and the types of its
  // fields, to the checks made by the methods themselves. An empty params array acts like one
  // empty object: both end at "host_label is required".
  const std::vector<Case> cases = {
      {R"({"method":"VELK.Nope","params":[{}],"id":1})", "rpc: can't find method VELK.Nope"},
      {R"({"method":"Other.Ping","params":[{}],"id":1})", "rpc: can't find service Other.Ping"},
      {R"({"method":"a.VELK.Ping","params":[{}],"id":1})", "rpc: can't find service a.VELK.Ping"},
      {R"({"method":"Ping","params":[{}],"id":1})", "rpc: service/method request ill-formed: Ping"},
      {R"({"params":[{}],"id":1})", "rpc: service/method request ill-formed: "},
      {"null\n", "rpc: service/method request ill-formed: "},  // a literal ends at a delimiter
      {R"({"method":"VELK.Ping","id":1})", "jsonrpc: request body missing params"},
      {R"({"method":"VELK.Ping","params":null,"id":1})", "jsonrpc: request body missing params"},
      {R"({"method":"VELK.Ping","params":{},"id":1})",
       "json: cannot unmarshal object into Go value of type [1]interface {}"},
      {R"({"method":"VELK.OpenSession","params":[5],"id":1})",
       "json: cannot unmarshal number into Go value of type runtime.OpenSessionRequest"},
      {R"({"method":"VELK.OpenSession","params":[{"host_label":1}],"id":1})",
       "json: cannot unmarshal number into field host_label of type string"},
      {R"({"method":"VELK.OpenSession","params":[{"host_label":"x","ttl_seconds":1.5}],"id":1})",
       "json: cannot unmarshal number 1.5 into field ttl_seconds of type int64"},
      {R"({"method":"VELK.OpenSession","params":[{"host_label":"x","ttl_seconds":1e999999}],"id":1})",
       "json: cannot unmarshal number 1e999999 into float64"},
      {R"({"method":"VELK.OpenSession","params":[{}],"id":1})", "host_label is required"},
      {R"({"method":"VELK.OpenSession","params":[],"id":1})", "host_label is required"},
      {R"({"method":"VELK.ResolveSession","params":[{}],"id":1})", "session_token is required"},
      {R"({"method":"VELK.ResolveSession","params":[{"session_token":"nope"}],"id":1})",
       "session not found"},
      {R"({"method":"VELK.RevokeSession","params":[{"SESSION_TOKEN":""}],"id":1})",
       "session_token is required"},
  };
  // One connection carries all the cases, so an error that closed it would make the next case
  // fail.
  RawConn c = connect();
  for (const Case& k : cases) {
    c.write(k.request);
    base::Json reply = c.readJson();
    EXPECT_TRUE(reply["result"].is_null()) << k.request;
    EXPECT_EQ(reply["error"], k.want) << k.request;
  }
  // The connection goes on after every one of them; extra parameters are ignored.
  c.write(R"({"method":"VELK.Ping","params":[{"unknown":1}, 5, 1e999999],"id":9})");
  // As ttl_seconds, 1e999999 was refused above. Success here shows that the parameters after the
  // first are not converted at all.
  base::Json reply = c.readJson();
  EXPECT_TRUE(reply["error"].is_null());
  EXPECT_EQ(reply["result"]["name"], "velk");
}

TEST_F(RpcServerTest, CallsOfOneConnectionRunConcurrently) {
  Gate gate;
  holdOpenSession(gate);
  RawConn c = connect();
  c.write(R"({"method":"VELK.OpenSession","params":[{"host_label":"slow"}],"id":1})"
          R"({"method":"VELK.Ping","params":[{}],"id":2})");
  // Makes sure call 1 is already being held before the ping's reply is read. Otherwise the ping
  // might just have finished before call 1 began, which would prove nothing about overlap.
  gate.waitEntered();
  base::Json first = c.readJson();  // the ping overtakes the held call
  EXPECT_EQ(first["id"], 2);
  gate.open();
  base::Json second = c.readJson();
  EXPECT_EQ(second["id"], 1);
  EXPECT_EQ(second["result"]["host_label"], "slow");
}

// A peer that pipelines many slow calls gets a few workers, not a thread per call, and every
// call is answered once, under its own id.
TEST_F(RpcServerTest, PipelinedCallsRunOnAFewWorkersAndEachIsAnsweredUnderItsId) {
  // Guards the two counters and the flag. `inside` is the number of calls now in the hook, `most`
  // the highest value it reached.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t inside = 0, most = 0;
  bool open = false;
  hooks_.env.processes.CurrentUser = [&]() -> base::Result<std::string> {
    std::unique_lock lock(mu);
    most = std::max(most, ++inside);
    cv.notify_all();
    // Waiting releases the mutex, so further workers can enter and be counted while the earlier
    // ones are held.
    cv.wait(lock, [&] { return open; });
    --inside;
    return std::string("tester");
  };
  constexpr int kCalls = 300;
  RawConn c = connect();
  // Writes from its own thread: a write may block while the workers are held, and this thread must
  // stay free to release them.
  std::thread writer([&] {
    for (int i = 0; i < kCalls; ++i) {
      c.write(fmt::format(
          R"({{"method":"VELK.OpenSession","params":[{{"host_label":"h{}"}}],"id":{}}})", i, i));
    }
  });
  {
    std::unique_lock lock(mu);
    // No call leaves the hook until `open` is set, so `inside` can only rise here and the equality
    // is not missed by a count going up and down.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(120),
                            [&] { return inside == kCallWorkersPerConnection; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a fifth, were any
  {
    // Changing `open` under the mutex keeps a worker from testing the old value and then sleeping
    // through the notification.
    std::lock_guard lock(mu);
    EXPECT_EQ(most, kCallWorkersPerConnection);
    open = true;
  }
  cv.notify_all();
  writer.join();
  std::set<int> answered;
  for (int i = 0; i < kCalls; ++i) {
    base::Json reply = c.readJson();
    ASSERT_TRUE(reply["id"].is_number()) << reply.dump();
    // The label was built from the id, so id 7 must come with "h7". A reply sent under another
    // call's id would show up as a mismatch.
    const int id = reply["id"].get<int>();
    EXPECT_EQ(reply["result"]["host_label"], fmt::format("h{}", id));
    EXPECT_TRUE(answered.insert(id).second) << "answered twice: " << id;
  }
  // With kCalls replies read and no id seen twice, this shows that no call went unanswered.
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kCalls));
}

TEST_F(RpcServerTest, UndecodableRequestEndsConnectionAfterRunningCalls) {
  Gate gate;
  holdOpenSession(gate);
  RawConn c = connect();
  c.write(R"({"method":"VELK.OpenSession","params":[{"host_label":"slow"}],"id":1})");
  // The session call must be running before the junk arrives, since the test is about calls that
  // began before the bad request.
  gate.waitEntered();
  c.write(
      "{\"method\": oops}"
      R"({"method":"VELK.Ping","params":[{}],"id":3})");
  EXPECT_TRUE(c.waitTaken());  // the reader meets the junk while the call still runs
  gate.open();
  // The connection is already bound to end, yet the running call still gets its full reply before
  // the close.
  base::Json reply = c.readJson();
  EXPECT_EQ(reply["id"], 1);
  EXPECT_TRUE(reply["error"].is_null());
  EXPECT_FALSE(c.readValue());  // closed; nothing for the junk or the ping after it
}

// Open brackets that can never become a request end the connection at once: the valid call
// after them is not taken for part of them and left waiting.
TEST_F(RpcServerTest, UnclosableBracketsEndTheConnection) {
  RawConn c = connect();
  c.write("{{{{\n");
  c.write(R"({"method":"VELK.Ping","params":[{}],"id":2})");
  EXPECT_FALSE(c.readValue());
  // A fresh connection is served as usual, so the damage stays with the connection that sent the
  // brackets.
  RawConn next = connect();
  next.write(R"({"method":"VELK.Ping","params":[{}],"id":3})");
  EXPECT_EQ(next.readJson()["result"]["name"], "velk");
}

// Free texts over their bounds are refused before the method runs: nothing reaches the
// session table or the audit log, and the connection goes on.
TEST_F(RpcServerTest, OverLongTextsAreRefused) {
  struct Case {
    std::string method, params, want;
  };
  // 1100 * 1024 is the 1126400 bytes named in the first case. A request of this size is still
  // answered with an error, unlike one over the request limit, which ends the connection.
  const std::string big = std::string(1100 * 1024, 'h');
  // The message names the field as the request spelled it, so Project_Root keeps its capitals.
  // Command is bounded by the sum of its entries: two of 70000 bytes make 140000, over 131072,
  // though either one alone would fit.
  const std::vector<Case> cases = {
      {"OpenSession", R"({"host_label":")" + big + R"("})",
       "host_label is too long: 1126400 bytes (at most 256)"},
      {"OpenSession", R"({"host_label":")" + std::string(257, 'h') + R"("})",
       "host_label is too long: 257 bytes (at most 256)"},
      {"OpenSession", R"({"host_label":"x","consumer_name":")" + std::string(300, 'c') + R"("})",
       "consumer_name is too long: 300 bytes (at most 256)"},
      {"OpenSession", R"({"host_label":"x","Project_Root":")" + std::string(5000, 'p') + R"("})",
       "Project_Root is too long: 5000 bytes (at most 4096)"},
      {"LockVault", R"({"cause":")" + std::string(300, 'c') + R"("})",
       "cause is too long: 300 bytes (at most 256)"},
      {"StartJob", R"({"Command":[")" + std::string(70000, 'a') + R"(",")" +
                       std::string(70000, 'b') + R"("]})",
       "Command is too long: 140000 bytes (at most 131072)"},
      {"RevokeLease", R"({"lease_id":"x","reason":")" + std::string(2000, 'r') + R"("})",
       "reason is too long: 2000 bytes (at most 1024)"},
  };
  RawConn c = connect();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.want);
    c.write(R"({"method":"VELK.)" + k.method + R"(","params":[)" + k.params + R"(],"id":1})");
    base::Json reply = c.readJson();
    EXPECT_TRUE(reply["result"].is_null());
    EXPECT_EQ(reply["error"], k.want);
  }
  // Leases stay in this snapshot even after they expire, so an empty one means that none of the
  // refused calls opened a session.
  EXPECT_TRUE(server_->sessions->LeaseSnapshot().empty());
  // At the bound it is served.
  c.write(R"({"method":"VELK.OpenSession","params":[{"host_label":")" + std::string(256, 'h') +
          R"("}],"id":2})");
  base::Json reply = c.readJson();
  EXPECT_TRUE(reply["error"].is_null()) << reply.dump().substr(0, 200);
  EXPECT_EQ(server_->sessions->LeaseSnapshot().size(), 1u);
}

TEST_F(RpcServerTest, UndecodableRequestsCloseUnanswered) {
  // Besides plain junk, these are valid JSON values that are not objects, a method that is not a
  // string, a misspelled literal and a wrong closing bracket. The bare values end in a newline or
  // space, so that the reader can tell they are complete.
  const std::vector<std::string> inputs = {
      "hello\n",
      "5 ",
      R"("VELK.Ping" )",
      R"([{"method":"VELK.Ping"}])",
      R"({"method":5,"params":[{}],"id":1})",
      R"({"method":"VELK.Ping","params":[{}],"id":1,"x":tru})",
      "{\"method\":\"VELK.Ping\",\"params\":[{}],\"id\":1]",
  };
  for (const std::string& input : inputs) {
    // Each input ends its connection, so each needs a new one.
    RawConn c = connect();
    c.write(input);
    EXPECT_FALSE(c.readValue()) << input;
  }
  // A request cut short by the peer's end of writing is undecodable too.
  RawConn c = connect();
  // The closing brace is missing. Shutting down only the write side leaves our read side open, so
  // a reply, if the server sent one, would still be seen.
  c.write(R"({"method":"VELK.Ping","params":[{}])");
  ::shutdown(c.fd(), SHUT_WR);
  EXPECT_FALSE(c.readValue());
}

TEST_F(RpcServerTest, OversizedRequestEndsOnlyItsConnection) {
  RawConn c = connect();
  // A complete request goes first, to show that its reply is still delivered although a later
  // request breaks the connection.
  c.write(R"({"method":"VELK.Ping","params":[{}],"id":1})");
  // Twice the limit, never finished: the daemon stops reading once the limit is passed.
  std::thread writer([fd = c.fd()] {
    // Runs in a thread because sending may block once the daemon stops reading. The result is
    // ignored, as the send may well fail when the connection closes. The thread borrows the
    // descriptor of `c`, so it is joined while `c` still exists.
    std::string big = R"({"method":"VELK.Ping","params":[{"pad":")";
    big.append(2 * kMaxRequestBytes, 'x');
    (void)daemonclient::SendAll(fd, big);
  });
  base::Json reply = c.readJson();
  EXPECT_EQ(reply["id"], 1);
  EXPECT_FALSE(c.readValue());
  writer.join();
  RawConn next = connect();
  next.write(R"({"method":"VELK.Ping","params":[{}],"id":2})");
  EXPECT_EQ(next.readJson()["result"]["name"], "velk");
}

TEST_F(RpcServerTest, InternalOverTheSocketIsAnOrdinarySession) {
  RawConn c = connect();
  c.write(
      R"({"method":"VELK.OpenSession","params":[{"host_label":"http","internal":true}],"id":1})");
  base::Json reply = c.readJson();
  ASSERT_TRUE(reply["error"].is_null()) << reply.dump();
  // The flag is dropped without an error: the session counts as a lease and is visible, which an
  // internal one opened in-process is not.
  EXPECT_FALSE(reply["result"].contains("internal"));
  ASSERT_EQ(server_->sessions->LeaseSnapshot().size(), 1u);
  EXPECT_EQ(server_->sessions->VisibleSnapshot().size(), 1u);
}

TEST_F(RpcServerTest, PeerChecks) {
  struct Case {
    const char* name;
    rpcServer::PeerLookup lookup;
    base::Json want;
  };
  // Server and test share one process, so the uid the server expects is our own, and adding 1000
  // is sure to differ from it.
  const uid_t euid = ::geteuid();
  const std::vector<Case> cases = {
      {"lookup fails",
       [](int) -> base::Result<std::uint32_t> {
         return base::Fail(base::Error::New("peer credential lookup: not a unix socket"));
       },
       {{"action", "peer.reject"},
        {"reason", "lookup_failed"},
        {"error", "peer credential lookup: not a unix socket"}}},
      {"other user",
       [euid](int) -> base::Result<std::uint32_t> { return euid + 1000; },
       {{"action", "peer.reject"},
        {"reason", "mismatched_uid"},
        {"peer_uid", euid + 1000},
        {"expected_uid", euid}}},
  };
  // The log is shared by the cases and grows by one event in each, so the wait asks for one more
  // than before and the newest event belongs to the current case.
  std::size_t seen = 0;
  for (const Case& k : cases) {
    // Must be in place before connecting, because the lookup is made for the new connection.
    server_->peerUID = k.lookup;
    RawConn c = connect();
    EXPECT_FALSE(c.readValue()) << k.name;  // closed unanswered
    auto events = waitForAuditEvents(++seen);
    ASSERT_EQ(events.size(), seen) << k.name;
    EXPECT_EQ(events.back().Type, "deny");
    EXPECT_EQ(events.back().Actor, "daemon");
    EXPECT_EQ(base::Encode(events.back().Details), base::Encode(k.want)) << k.name;
  }
  server_->peerUID = realPeerUID;
  RawConn c = connect();
  c.write(R"({"method":"VELK.Ping","params":[{}],"id":0})");
  EXPECT_EQ(c.readJson()["result"]["name"], "velk");
  // Rejections that reached the log leave the audit health intact; the next test covers a
  // rejection that could not be logged.
  EXPECT_FALSE(server_->auditState->Snapshot().first);
}

TEST_F(RpcServerTest, PeerRejectWithoutLogDegradesAuditHealth) {
  server_->audit = nullptr;
  server_->peerUID = [](int) -> base::Result<std::uint32_t> { return 1u << 30; };
  RawConn c = connect();
  EXPECT_FALSE(c.readValue());
  // The client may see the close before the health flag changes, so this polls: 12000 rounds of 10
  // ms, at most about two minutes.
  for (int i = 0; i < 12000 && !server_->auditState->Snapshot().first; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(server_->auditState->Snapshot().first);
}

// Servers whose limits the test sets before serving.
class RpcServerLimitsTest : public testsupport::ServerFixture {
 protected:
  RawConn connect() { return RawConn::Connect(paths_.SocketPath); }
  // A connection the server has admitted (it answered a ping).
  RawConn admitted() {
    // A successful connect may mean only that the kernel has queued the connection. The ping's
    // reply proves that the server has accepted it and counts it.
    RawConn c = connect();
    c.write(R"({"method":"VELK.Ping","params":[{}],"id":0})");
    EXPECT_EQ(c.readJson()["result"]["name"], "velk");
    return c;
  }
};

TEST_F(RpcServerLimitsTest, ANewConnectionDisplacesTheIdlestAtTheBound) {
  server_->maxConnections = 2;
  startServing();
  Gate gate;
  hooks_.env.processes.CurrentUser = [&gate]() -> base::Result<std::string> {
    gate.pass();
    return std::string("tester");
  };
  // The busy connection is opened first and has been silent the longest. Keeping it shows that a
  // running call, and not age alone, decides which connection must go.
  RawConn busy = connect();
  busy.write(R"({"method":"VELK.OpenSession","params":[{"host_label":"slow"}],"id":1})");
  gate.waitEntered();
  RawConn idle = admitted();
  // The third connection takes the idle one's place; the busy one is kept.
  RawConn third = admitted();
  EXPECT_FALSE(idle.readValue());
  gate.open();
  EXPECT_EQ(busy.readJson()["result"]["host_label"], "slow");
  // Checks that the newcomer is still served after the held call has finished.
  third.write(R"({"method":"VELK.Ping","params":[{}],"id":3})");
  EXPECT_EQ(third.readJson()["id"], 3);
}

TEST_F(RpcServerLimitsTest, IdleConnectionsAreClosedButACallInProgressIsNotIdle) {
  // Short enough for a quick test, and set before serving starts.
  server_->connectionIdleTimeout = std::chrono::milliseconds(200);
  startServing();
  Gate gate;
  hooks_.env.processes.CurrentUser = [&gate]() -> base::Result<std::string> {
    gate.pass();
    return std::string("tester");
  };
  RawConn busy = connect();
  busy.write(R"({"method":"VELK.OpenSession","params":[{"host_label":"slow"}],"id":1})");
  gate.waitEntered();
  RawConn idle = admitted();
  EXPECT_FALSE(idle.readValue());  // closed after the idle time-out
  // The busy connection outlived the time-out: its reply still arrives, and it goes on.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  gate.open();
  EXPECT_EQ(busy.readJson()["result"]["host_label"], "slow");
  busy.write(R"({"method":"VELK.Ping","params":[{}],"id":2})");
  EXPECT_EQ(busy.readJson()["id"], 2);
}

// Running out of descriptors makes accept fail for a while; the loop waits instead of ending
// (TearDown checks that serve returned no error).
TEST_F(RpcServerLimitsTest, RunningOutOfDescriptorsKeepsServing) {
  // About a million, so that the connection bound is not reached before the descriptors run out.
  server_->maxConnections = 1 << 20;
  startServing();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<daemonclient::Fd> held;
  {
    const int used =
        static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                       std::filesystem::directory_iterator{}));
    // Copies the hard limit and lowers only the soft one, so the saved value can be restored later
    // without privileges.
    rlimit low = saved;
    // The limit holds for the whole process, so the sockets opened here and those the server
    // accepts use up the same small reserve.
    low.rlim_cur = static_cast<rlim_t>(used + 40);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Connect until this process has no descriptor left; the server's accepts fail meanwhile.
    for (;;) {
      daemonclient::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!fd.valid()) break;
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, paths_.SocketPath.c_str(), sizeof addr.sun_path - 1);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
      held.push_back(std::move(fd));
    }
  }
  ASSERT_FALSE(held.empty());
  // Closes the client ends to give descriptors back. The request below is answered only if the
  // accept loop outlived the shortage.
  held.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  RawConn c = connect();
  c.write(R"({"method":"VELK.Ping","params":[{}],"id":5})");
  EXPECT_EQ(c.readJson()["id"], 5);
}

TEST(RpcServerServeTest, AcceptFailureEndsTheLoop) {
  // A socket that was neither bound nor set to listen makes accept4 fail with "invalid argument".
  // Waiting cannot cure that, so serve returns the error, unlike when descriptors run short.
  daemonclient::Fd notListening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  paths::Paths p;
  const base::Environment env = base::Environment::System();
  // The log factory fails, yet the server is still created: it has no audit log and counts as
  // degraded from its start time.
  auto server = newRPCServer(
      p, env, []() -> base::Result<audit::LogPtr> { return base::Fail(base::Error::New("no home")); });
  EXPECT_FALSE(server->audit);
  EXPECT_EQ(server->auditState->Snapshot().second, server->startedAt);  // degraded from start
  base::Error err = server->serve(base::Background(), notListening.get());
  EXPECT_EQ(err.message(), "accept: accept4: invalid argument");
  server->stop();
  // Stopping a second time must do no harm.
  server->stop();
  EXPECT_FALSE(server->registerService());
  // The first registration on this server succeeded just above; the name is then taken and a
  // second one is refused.
  EXPECT_EQ(server->registerService().message(), "rpc: service already defined: VELK");
}

}  // namespace
}  // namespace velk::broker
