/*
 * Builds a broker by hand, takes a status snapshot from it and checks the fields and their JSON
 * form. The fixture supplies the paths, start time, session store and audit state, and a test then
 * opens sessions or attaches daemon state before taking the snapshot. The stores run on a fake
 * clock, so ages and expiry do not depend on real time.
 */
#include "daemonclient/status.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "broker/daemon_state.hpp"
#include "support/session_hooks.hpp"

namespace velk::daemonclient {
namespace {

using namespace std::chrono_literals;

class StatusTest : public ::testing::Test {
 protected:
  StatusTest() {
    broker_.paths.SocketPath = "/run/velk/daemon.sock";
    // The start lies 42 seconds before the fake present, which is where the expected uptime of 42
    // comes from.
    broker_.startedAt = clock_.now.Add(-42s);
    broker_.sessions = std::make_shared<brokerstate::SessionStore>(hooks_.env, clock_.fn());
    broker_.auditState = std::make_shared<brokerstate::AuditState>(clock_.fn());
  }

  // The clock and the hooks are declared before the broker and therefore destroyed after it, since
  // the stores it holds were built from them.
  testsupport::FakeClock clock_;
  testsupport::SessionHooks hooks_;
  broker::brokerRPC broker_;
};

TEST_F(StatusTest, NoSessionsIsLocked) {
  StatusResponse s = broker::statusSnapshot(broker_);
  EXPECT_EQ(s.SocketPath, "/run/velk/daemon.sock");
  EXPECT_EQ(s.PID, ::getpid());
  EXPECT_EQ(s.ActiveSessions, 0);
  EXPECT_EQ(s.Vault.State, "locked");
  EXPECT_EQ(s.Daemon.UptimeS, 42);
  EXPECT_EQ(s.AuditHealth, "ok");
  const std::string text = base::Encode(ToJson(s));
  // An empty session list is written as [], while the degradation fields are left out altogether
  // when there is nothing to report.
  EXPECT_NE(text.find("\"sessions\":[]"), std::string::npos) << text;
  EXPECT_EQ(text.find("audit_degraded_at"), std::string::npos);
  EXPECT_EQ(text.find("process_identity_degraded_reason"), std::string::npos);
  EXPECT_NE(text.find("\"http_listener\":{\"host\":\"\",\"port\":0}"), std::string::npos);
  EXPECT_NE(text.find("\"integrations\":{\"ok_count\":0,\"degraded_count\":0,\"known\":false}"),
            std::string::npos);
}

TEST_F(StatusTest, InternalSessionUnlocksWithoutALease) {
  ASSERT_TRUE(broker_.sessions->OpenInternal("http", "", 30min, false, ""));
  StatusResponse s = broker::statusSnapshot(broker_);
  EXPECT_EQ(s.Vault.State, "unlocked");
  EXPECT_EQ(s.ActiveSessions, 1);
  // The two counts differ on purpose: an internal session counts in LeasesCount but not in the
  // dashboard's active leases.
  EXPECT_EQ(s.LeasesCount, 1);
  EXPECT_EQ(s.Leases.ActiveCount, 0);
}

TEST_F(StatusTest, ReportsTheDaemonStateAndRoundTrips) {
  auto state = std::make_shared<broker::daemonState>(broker_.sessions, nullptr);
  broker_.daemon = state;
  state->setHTTP({"127.0.0.1", 8123, "HMAC secret not provisioned: keyring unavailable"});
  ASSERT_TRUE(state->approvals()->Queue({"K", "codex", "", "", 0, {}}));
  // Ten minutes lies within the half hour that Expiring30m covers, so this session is the one
  // counted there.
  ASSERT_TRUE(broker_.sessions->Open("human-cli", "", 10min, false, ""));
  broker_.auditState->RecordAppendResult(base::Error::New("disk full"));

  StatusResponse s = broker::statusSnapshot(broker_);
  EXPECT_EQ(s.ApprovalsPending, 1);
  EXPECT_EQ(s.Expiring30m, 1);
  EXPECT_EQ(s.AuditHealth, "degraded");
  EXPECT_FALSE(s.Audit.ChainOK);
  EXPECT_TRUE(s.AuditDegradedAt);
  // The socket's reply leaves the listener empty and keeps why the HTTP side does not serve.
  EXPECT_EQ(s.Daemon.HTTPListener.Port, 0);
  EXPECT_EQ(s.Daemon.HTTPError, "HMAC secret not provisioned: keyring unavailable");

  StatusResponse back;
  ASSERT_FALSE(FromJson(*base::Parse(base::Encode(ToJson(s))), back));
  // Comparing the encoded texts shows that decoding lost none of the fields that get written.
  EXPECT_EQ(base::Encode(ToJson(back)), base::Encode(ToJson(s)));
}

}  // namespace
}  // namespace velk::daemonclient
