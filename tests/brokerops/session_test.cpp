// Daemon sessions for commands, against a daemon server running in this process.
#include "brokerops/session.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "broker/rpc_server.hpp"
#include "broker_fixture.hpp"
#include "daemonclient/client.hpp"
#include "daemonclient/socket.hpp"

namespace velk::brokerops {
namespace {

// Reaches the server of the fixture; counts the daemon checks.
class TestConnector : public Connector {
 public:
  explicit TestConnector(std::string socket) : socket_(std::move(socket)) {}
  // Dials afresh on each call, so a session that is found again was found by its token and not by
  // a connection left open.
  base::Result<std::shared_ptr<daemonclient::Client>> Connect(const base::Context& ctx) override {
    return daemonclient::Client::Dial(ctx, socket_);
  }
  // Starts nothing, since the fixture already runs the server. It hands back daemonErr, which is
  // empty unless a test sets it.
  base::Error EnsureDaemon(const base::Context&) override {
    ++ensured;
    return daemonErr;
  }
  int ensured = 0;
  base::Error daemonErr;

 private:
  std::string socket_;
};

class SessionTest : public testing::BrokerTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(paths_.RuntimeDir);
    server_ = broker::newRPCServer(paths_, env_);
    // Listening begins before the serving thread starts, so a test may dial at once: a connection
    // waits in the socket's queue until it is accepted.
    auto listener = daemonclient::ListenUnix(paths_.SocketPath);
    ASSERT_TRUE(listener) << listener.error().message();
    listener_ = std::move(*listener);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    // The server's error on shutdown is of no interest to these tests.
    serving_ = std::thread([this, ctx = ctx] { (void)server_->serve(ctx, listener_.get()); });
  }
  void TearDown() override {
    // Cancel before joining: serve runs until its context ends, and the join would otherwise wait
    // for ever.
    cancel_();
    serving_.join();
    // The fixture's hooks are restored after this: no connection thread may call them then.
    EXPECT_TRUE(testsupport::WaitSoleOwner(server_)) << "connection threads still running";
  }

  // Shared with the connection threads while they run. TearDown waits until this is the only owner
  // left, which shows that they are done.
  std::shared_ptr<broker::rpcServer> server_;
  daemonclient::Fd listener_;
  base::CancelFunc cancel_;
  std::thread serving_;
};

TEST_F(SessionTest, OpensThenReusesForTheSameRoot) {
  TestConnector conn(paths_.SocketPath);
  auto ctx = base::Background();
  // A token of blanks counts as none, so a session is opened instead of looked up.
  auto opened = EnsureSession(ctx, conn, project_, "   ", "human-cli", env_);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->Token.size(), 64u);
  EXPECT_EQ(opened->Session.HostLabel, "human-cli");
  EXPECT_EQ(opened->Session.ProjectRoot, project_);
  EXPECT_TRUE(opened->Session.OpenedAt.IsZero());
  // The reply leaves OpenedAt unset, so the lifetime is measured from LastSeenAt.
  EXPECT_EQ(opened->Session.ExpiresAt.Sub(opened->Session.LastSeenAt), std::chrono::minutes(30));
  EXPECT_EQ(conn.ensured, 1);

  // The same directory in another spelling: the roots have to be brought to one form before they
  // are compared, or "/." would count as a mismatch.
  auto reused = EnsureSession(ctx, conn, project_ + "/.", opened->Token.view(), "human-cli", env_);
  ASSERT_TRUE(reused) << reused.error().message();
  EXPECT_EQ(reused->Token, opened->Token);
  EXPECT_EQ(reused->Session.ID, opened->Session.ID);
  // The server records the opening in its own home's audit log, not in the environment's.
  EXPECT_NE(ReadOr(paths_.AuditPath).find("\"action\":\"session.open\""), std::string::npos);
}

TEST_F(SessionTest, RefusesOtherRootsAndUnknownTokens) {
  TestConnector conn(paths_.SocketPath);
  auto ctx = base::Background();
  auto opened = EnsureSession(ctx, conn, project_, "", "human-cli", env_);
  ASSERT_TRUE(opened) << opened.error().message();

  // The token is good and root_ is the parent of project_, but a session serves just the root it
  // was opened for.
  auto mismatch = EnsureSession(ctx, conn, root_, opened->Token.view(), "human-cli", env_);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "session project root mismatch: have " + project_ + " want " + root_);

  auto unknown = EnsureSession(ctx, conn, project_, "not-a-token", "human-cli", env_);
  ASSERT_FALSE(unknown);
  // rfind from position 0 tests for a prefix; the rest of the text is left open.
  EXPECT_EQ(unknown.error().message().rfind("resolve session: ", 0), 0u)
      << unknown.error().message();
}

TEST_F(SessionTest, DaemonErrorsComeBackUnchanged) {
  TestConnector conn(paths_.SocketPath);
  // The server is up and would answer, so the refusal can come only from the daemon check.
  conn.daemonErr = base::Error::New("velk daemon unreachable: connection refused");
  auto res = EnsureSession(base::Background(), conn, project_, "", "human-cli", env_);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "velk daemon unreachable: connection refused");
}

}  // namespace
}  // namespace velk::brokerops
