/*
 * Exercises the daemon client over Unix sockets against two kinds of peer. Scripted tests run a
 * thread that accepts one connection, reads the requests and answers with hand-written JSON, so
 * wire bytes, odd replies and broken connections can be set up exactly. The last tests talk to a
 * server started by the shared fixture and check whole session flows. Request ids count up from 0
 * on each connection, so the order of a test's calls must match the order of the reads and replies
 * in its script.
 */
#include "daemonclient/client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>

#include "support/broker_server_fixture.hpp"

namespace velk::daemonclient {
namespace {

using testsupport::Gate;
using testsupport::RawConn;

// A scripted daemon: accepts one connection and runs `script` on it.
class FakeDaemon {
 public:
  // The socket is already listening when the constructor returns, so a test can dial at once, even
  // before the thread has reached accept4.
  explicit FakeDaemon(std::function<void(RawConn&)> script)
      : dir_(testsupport::ScratchDir("vc")), path_((dir_ / "d.sock").string()) {
    auto listener = ListenUnix(path_);
    EXPECT_TRUE(listener);
    listener_ = std::move(*listener);
    thread_ = std::thread([this, script = std::move(script)] {
      RawConn conn(Fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)));
      script(conn);
    });
  }
  // Join waits for the script to return, so a test that never connects would hang here. The tests
  // declare the daemon before the client, so the client is destroyed first.
  ~FakeDaemon() {
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
  Fd listener_;
  std::thread thread_;
};

const char* kPingResult =
    R"({"name":"velk","version":"1.2.3","server_time":"2026-01-02T03:04:05Z"})";

// `result` is pasted in as raw JSON, not quoted: reply(1, "{}") gives
// {"id":1,"result":{},"error":null} and a newline.
std::string reply(int id, const std::string& result) {
  return R"({"id":)" + std::to_string(id) + R"(,"result":)" + result + R"(,"error":null})" + "\n";
}

// Uses EXPECT because ASSERT needs a function returning void. On failure it returns null, so
// callers must assert the pointer before using it.
ClientPtr dial(const std::string& path) {
  auto client = Client::Dial(base::Background(), path);
  EXPECT_TRUE(client) << (client ? "" : client.error().message());
  return client ? *client : nullptr;
}

TEST(ClientTest, RequestsOnTheWire) {
  FakeDaemon daemon([](RawConn& c) {
    // The newline that ends a request sits in a separate ordinary literal, since a raw string
    // would hold a backslash and an n instead.
    EXPECT_EQ(c.readLine(), R"({"method":"VELK.Ping","params":[{}],"id":0})"
                            "\n");
    c.write(reply(0, kPingResult));
    // The empty cause given to LockVaultWithCause is left out of the parameters, not sent as "".
    EXPECT_EQ(c.readLine(), R"({"method":"VELK.LockVault","params":[{}],"id":1})"
                            "\n");
    c.write(reply(1, R"({"revoked_count":2,"locked":true})"));
    EXPECT_EQ(c.readLine(), R"({"method":"VELK.LockVault","params":[{"cause":"a\u003cb"}],"id":2})"
                            "\n");
    c.write(reply(2, R"({"revoked_count":0,"locked":true})"));
    // Fields left unset, such as ConsumerName, do not appear. The key is sent as base64: bytes 1,
    // 2, 3 become "AQID".
    EXPECT_EQ(
        c.readLine(),
        R"({"method":"VELK.OpenSession","params":[{"host_label":"human-cli","project_root":"/r",)"
        R"("ttl_seconds":1800,"audit_hmac_key":"AQID"}],"id":3})"
        "\n");
    c.write(reply(
        3,
        R"({"session_id":"i","session_token":"t","local_user":"u","host_label":"human-cli",)"
        R"("project_root":"/r","last_seen_at":"2026-01-02T03:04:05.5Z","expires_at":"2026-01-02T03:34:05.5Z"})"));
  });
  ClientPtr client = dial(daemon.path());
  ASSERT_TRUE(client);
  auto ping = client->Ping(base::Background());
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->Name, "velk");
  EXPECT_EQ(ping->Version, "1.2.3");
  EXPECT_EQ(ping->ServerTime, base::Time::FromUnix(1767323045));
  auto locked = client->LockVaultWithCause(base::Background(), "");
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->RevokedCount, 2);
  EXPECT_TRUE(locked->Locked);
  ASSERT_TRUE(client->LockVaultWithCause(base::Background(), "a<b"));
  OpenSessionRequest request;
  request.HostLabel = "human-cli";
  request.ProjectRoot = "/r";
  request.TTLSeconds = 1800;
  request.AuditHMACKey = base::SecureBytes(std::string_view("\x01\x02\x03"));
  auto opened = client->OpenSession(base::Background(), request);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->SessionToken, "t");
  // 03:34:05.5Z is 1800 seconds after the 03:04:05 checked above, 1767323045 + 1800 = 1767324845,
  // with the half second held as 500,000,000 nanoseconds.
  EXPECT_EQ(opened->ExpiresAt, base::Time::FromUnix(1767324845, 500'000'000));
}

TEST(ClientTest, CancelledCallLeavesTheClientUsable) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The init-capture copies `cancel` because C++17 does not let a lambda capture a structured
  // binding by name alone.
  FakeDaemon daemon([cancel = cancel](RawConn& c) {
    c.readLine();  // id 0: left unanswered for now
    // Cancelling after the request was read means the call is already waiting for its reply, not
    // refused before sending.
    cancel();
    c.readLine();  // id 1
    c.write(reply(1, kPingResult));
    c.write(reply(0, kPingResult));  // the late reply of the cancelled call
    c.readLine();                    // id 2
    c.write(reply(2, kPingResult));
  });
  ClientPtr client = dial(daemon.path());
  ASSERT_TRUE(client);
  auto cancelled = client->Ping(ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled));
  EXPECT_TRUE(client->Ping(base::Background()));
  EXPECT_TRUE(client->Ping(base::Background()));
}

TEST(ClientTest, ErrorRepliesAndStrayIds) {
  FakeDaemon daemon([](RawConn& c) {
    c.readLine();
    // An empty error string still makes the call fail and is reported as "unspecified error". No
    // newline follows, so the client must find the end of a reply from the JSON itself.
    c.write(R"({"id":0,"result":null,"error":""})");
    c.readLine();
    // Two replies share one write. Id 77 belongs to no call and is skipped; the reply for id 1
    // fails the call although it also carries a result.
    c.write(
        R"({"id":77,"result":{},"error":null} {"id":1,"result":{"name":"x"},"error":"session not found"})");
    c.readLine();
    c.write(reply(2, R"({"revoked":false})"));
    c.readLine();
    c.write(reply(3, kPingResult));
  });
  ClientPtr client = dial(daemon.path());
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Ping(base::Background()).error().message(), "unspecified error");
  EXPECT_EQ(client->ResolveSession(base::Background(), "t").error().message(), "session not found");
  // The daemon answered without an error, but "revoked":false is turned into
  // ErrSessionTokenNotFound by the client.
  base::Error revoke = client->RevokeSession(base::Background(), "t");
  EXPECT_TRUE(base::Is(revoke, ErrSessionTokenNotFound));
  EXPECT_EQ(revoke.message(), "session token not found");
  EXPECT_TRUE(client->Ping(base::Background()));
}

TEST(ClientTest, UnreadableRepliesEndTheConnection) {
  struct Case {
    std::string reply;
    std::string want;
  };
  // A null or absent error counts as success only beside a non-null result. Other non-string
  // errors are printed in a fixed style: 1000000 as 1e+06, and map keys sorted, so "a" comes
  // before "b" whatever their order in the reply.
  const std::vector<Case> cases = {
      {R"({"id":0,"result":null,"error":null})", "invalid error <nil>"},
      {R"({"id":0})", "invalid error <nil>"},
      {R"({"id":0,"result":null,"error":5})", "invalid error 5"},
      {R"({"id":0,"result":{},"error":2.5})", "invalid error 2.5"},
      {R"({"id":0,"result":{},"error":1000000})", "invalid error 1e+06"},
      {R"({"id":0,"result":{},"error":0.00001})", "invalid error 1e-05"},
      {R"({"id":0,"result":{},"error":true})", "invalid error true"},
      {R"({"id":0,"result":{},"error":{"b":[1,"x"],"a":null}})",
       "invalid error map[a:<nil> b:[1 x]]"},
      {R"({"id":"0","result":{},"error":null})",
       "json: cannot unmarshal string into field id of type uint64"},
      {R"({"id":0,"result":{"name":5},"error":null})",
       "reading body json: cannot unmarshal number into field name of type string"},
  };
  for (const Case& k : cases) {
    // Each case needs its own daemon because the bad reply ends the connection. Capturing `k` by
    // reference is fine, as the daemon joins its thread before the iteration ends.
    FakeDaemon daemon([&](RawConn& c) {
      c.readLine();
      c.write(k.reply + "\n");
      c.readValue();  // wait for the client to go
    });
    ClientPtr client = dial(daemon.path());
    ASSERT_TRUE(client);
    auto ping = client->Ping(base::Background());
    ASSERT_FALSE(ping) << k.reply;
    EXPECT_EQ(ping.error().message(), k.want) << k.reply;
    EXPECT_FALSE(client->Close());
  }
}

TEST(ClientTest, ConnectionEnds) {
  FakeDaemon daemon([](RawConn& c) {
    c.readLine();
    c.write(R"({"id":0,"res)");
    c.close();  // mid-reply
  });
  ClientPtr client = dial(daemon.path());
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Ping(base::Background()).error().message(), "unexpected EOF");
  // The first call gets the cause of the break; later calls get the general shutdown error.
  EXPECT_EQ(client->Ping(base::Background()).error().message(), "connection is shut down");
}

TEST(ClientTest, CloseFailsPendingCalls) {
  // Declared before the daemon so that both promises outlive the thread using them.
  std::promise<void> received, closed;
  FakeDaemon daemon([&](RawConn& c) {
    c.readLine();
    received.set_value();
    // Holds the daemon's end open, so the pending call fails because of Close and not because the
    // peer hung up.
    closed.get_future().wait();
  });
  ClientPtr client = dial(daemon.path());
  ASSERT_TRUE(client);
  auto pending = std::async(std::launch::async, [&] { return client->Ping(base::Background()); });
  received.get_future().wait();
  EXPECT_FALSE(client->Close());
  auto result = pending.get();
  // Must come before the ASSERT below: an early return would leave the script waiting and the
  // daemon's destructor stuck in join.
  closed.set_value();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), ErrShutdown));
  EXPECT_EQ(client->Ping(base::Background()).error().message(), "connection is shut down");
  // The first Close returned no error; a second one reports ErrShutdown.
  EXPECT_TRUE(base::Is(client->Close(), ErrShutdown));
}

TEST(ClientTest, DialErrors) {
  auto dir = testsupport::ScratchDir("vc");
  const std::string missing = (dir / "none.sock").string();
  auto client = Client::Dial(base::Background(), missing);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(),
            "dial unix " + missing + ": connect: no such file or directory");
  EXPECT_TRUE(base::Is(client.error(), base::ErrNotExist));

  // The path is still missing, so this shows that a cancelled context is reported in preference to
  // the connect error.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  client = Client::Dial(ctx, missing);
  ASSERT_FALSE(client);
  EXPECT_TRUE(base::Is(client.error(), base::ErrCanceled));
  std::filesystem::remove_all(dir);
}

class ClientServerTest : public testsupport::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    startServing();
  }
};

TEST_F(ClientServerTest, SessionRoundTrip) {
  ClientPtr client = dial(paths_.SocketPath);
  ASSERT_TRUE(client);
  OpenSessionRequest request;
  request.HostLabel = "human-cli";
  request.TTLSeconds = 1800;
  // The surrounding spaces are expected to be gone from the name in the reply.
  request.ConsumerName = " codex ";
  auto opened = client->OpenSession(base::Background(), request);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->ConsumerName, "codex");
  EXPECT_EQ(opened->LocalUser, "tester");

  auto resolved = client->ResolveSession(base::Background(), opened->SessionToken.view());
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->Session.ID, opened->SessionID);
  EXPECT_EQ(resolved->Session.ExpiresAt, opened->ExpiresAt);

  EXPECT_FALSE(client->RevokeSession(base::Background(), opened->SessionToken.view()));
  EXPECT_TRUE(base::Is(client->RevokeSession(base::Background(), opened->SessionToken.view()),
                       ErrSessionTokenNotFound));
  EXPECT_EQ(
      client->ResolveSession(base::Background(), opened->SessionToken.view()).error().message(),
      "session not found");

  // The first session is already revoked, so revoking all counts just this new one, and the lock
  // that follows finds 0 left.
  ASSERT_TRUE(client->OpenSession(base::Background(), request));
  auto all = client->RevokeAllSessions(base::Background());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->RevokedCount, 1);
  auto locked = client->LockVault(base::Background());
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->RevokedCount, 0);
  EXPECT_TRUE(locked->Locked);

  // An unknown method fails that call alone; the Ping after it shows the connection still works.
  auto unknown = client->call(base::Background(), "VELK.Nope", base::OrderedJson::object());
  EXPECT_EQ(unknown.error().message(), "rpc: can't find method VELK.Nope");
  EXPECT_TRUE(client->Ping(base::Background()));
}

TEST_F(ClientServerTest, SlowAndFastCallsShareOneClient) {
  Gate gate;
  // Opening a session asks for the current user, so the gate holds that request inside the server
  // while Ping passes by.
  hooks_.env.processes.CurrentUser = [&gate]() -> base::Result<std::string> {
    gate.pass();
    return std::string("tester");
  };
  ClientPtr client = dial(paths_.SocketPath);
  ASSERT_TRUE(client);
  OpenSessionRequest request;
  request.HostLabel = "slow";
  auto slow = std::async(std::launch::async,
                         [&] { return client->OpenSession(base::Background(), request); });
  gate.waitEntered();
  // EXPECT, not ASSERT: returning here would leave the gate shut while the destructor of the
  // std::async future waits for the slow call.
  EXPECT_TRUE(client->Ping(base::Background()));  // completes while the slow call is held
  gate.open();
  EXPECT_TRUE(slow.get());
}

}  // namespace
}  // namespace velk::daemonclient
