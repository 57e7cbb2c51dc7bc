/*
 * Checks the approval queue and the decisions taken on it: a request for a secret is queued as
 * pending, then granted with a lease, denied with a reason, or left to expire. The approval store
 * and the broker's session store read one fake clock, so a lapse is reached by advancing it and
 * not by waiting. A grant needs an open session, so tests that expect a lease call unlock first.
 * Results are read back from the reply, the store's snapshot, the audit log and the replayed hub
 * events.
 */
#include "broker/approval_store.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "scratch_broker.hpp"

namespace velk::broker {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeClock;

// Each test starts with an empty queue and no open session, which a grant treats as a locked
// vault.
class ApprovalTest : public ::testing::Test {
 protected:
  // A ttl of 0 and the empty texts leave the choice to the store, which fills in its defaults.
  approvals::Approval queue(std::int64_t ttl = 0, std::string consumer = "codex") {
    auto a = store_.Queue({"OPENAI_API_KEY", consumer, "", "", ttl, {}});
    EXPECT_TRUE(a);
    return *a;
  }
  // ASSERT_TRUE returns from the function it stands in without a value, so it fits here only
  // because unlock is void.
  void unlock() { ASSERT_TRUE(broker_.sessions->Open("human-cli", "", 30min, false, "")); }
  // A grant that just passes: 1500 ms is exactly the hold required, and 1499 is refused. The form
  // checks edit a copy of it, so an error comes from the edit.
  daemonclient::DecideApprovalRequest grant(const approvals::Approval& a) {
    daemonclient::DecideApprovalRequest r;
    r.ApprovalID = a.ID;
    r.Decision = "grant";
    r.AuthMethod = "touch-id";
    r.HoldDurationMS = 1500;
    return r;
  }
  std::vector<audit::Event> auditEvents() { return scratch_.auditEvents(); }
  std::vector<std::string> eventNames() {
    std::vector<std::string> out;
    // "0" lies before the first event, so the replay starts at the beginning, oldest first.
    for (const auto& e : broker_.events->replaySince("0")) out.push_back(e.Name);
    return out;
  }

  // Declaration order matters: the clock and the hooks feed both stores below, and broker_ refers
  // into scratch_.
  FakeClock clock_;
  testsupport::SessionHooks hooks_;
  ApprovalStore store_{hooks_.env, clock_.fn()};
  testsupport::ScratchBroker scratch_{std::make_shared<brokerstate::SessionStore>(hooks_.env,
                                                                                   clock_.fn()),
                                      "va"};
  brokerRPC& broker_ = scratch_.broker;
};

TEST_F(ApprovalTest, QueueFillsDefaultsAndCallsBack) {
  std::vector<approvals::Approval> seen;
  store_.SetOnQueue([&](const approvals::Approval& a) { seen.push_back(a); });
  approvals::Approval a = queue();
  EXPECT_EQ(a.ID.size(), 20u);
  EXPECT_EQ(a.Status, "pending");
  EXPECT_EQ(a.RequestedScope, "session");
  EXPECT_EQ(a.RequestedTTLSeconds, 1800);
  EXPECT_EQ(a.RequesterVerifier, "local-daemon-peer");
  // The 300 s are how long the request may wait for a decision; the 1800 s above are the lifetime
  // asked for the lease.
  EXPECT_EQ(a.ExpiresAt, clock_.now.Add(300s));
  // The callback has run by the time Queue returns, with the defaults already filled in.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], a);

  // A secret ID of one space counts as missing.
  EXPECT_EQ(store_.Queue({" ", "codex", "", "", 0, {}}).error().message(), "secret_id is required");
  EXPECT_EQ(store_.Queue({"x", "", "", "", 0, {}}).error().message(),
            "requester_consumer_id is required");
}

TEST_F(ApprovalTest, DecisionFormChecks) {
  approvals::Approval a = queue();
  // With the session open, a locked vault cannot be the cause of an error below.
  unlock();
  struct Case {
    std::string name;
    std::function<void(daemonclient::DecideApprovalRequest&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"hold too short", [](auto& r) { r.HoldDurationMS = 1499; },
       "approval grant requires a 1.5s hold proof"},
      {"capital auth", [](auto& r) { r.AuthMethod = "TOUCH-ID"; },
       "approval grant requires touch-id or device-owner auth"},
      {"grant with reason", [](auto& r) { r.Reason = "no"; },
       "reason is only valid for deny decisions"},
      {"deny with ttl",
       [](auto& r) {
         // A deny may carry no ttl at all, so -5 gets this message and not one about its range.
         r.Decision = "deny";
         r.GrantedTTLS = -5;
       },
       "ttl and scope are only valid for grant decisions"},
      {"other word", [](auto& r) { r.Decision = "allow"; },
       "decision must be \"grant\" or \"deny\""},
      {"blank id", [](auto& r) { r.ApprovalID = " "; }, "approval_id is required"},
      {"unknown id", [](auto& r) { r.ApprovalID = "nope"; }, "approval not found"},
  };
  // The cases share one approval, and a refused decision must leave it pending: the padded grant
  // after the loop still reports a change.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemonclient::DecideApprovalRequest r = grant(a);
    c.edit(r);
    daemonclient::DecideApprovalResponse reply;
    EXPECT_EQ(decideApprovalTrusted(broker_, &store_, r, reply).message(), c.error);
  }
  daemonclient::DecideApprovalRequest padded = grant(a);
  // Spaces around the method are dropped, but case counts: "TOUCH-ID" was refused above.
  padded.AuthMethod = "  touch-id ";
  daemonclient::DecideApprovalResponse reply;
  // An error converts to true when it holds one, so EXPECT_FALSE means success.
  EXPECT_FALSE(decideApprovalTrusted(broker_, &store_, padded, reply));
  EXPECT_TRUE(reply.Changed);
}

TEST_F(ApprovalTest, GrantOpensAClampedLeaseOnce) {
  // One ask on each side of 1800 s: 600 is granted in full, 3600 is cut to 1800.
  approvals::Approval shortAsk = queue(600);
  approvals::Approval longAsk = queue(3600);
  unlock();
  daemonclient::DecideApprovalResponse first;
  ASSERT_FALSE(decideApprovalTrusted(broker_, &store_, grant(shortAsk), first));
  EXPECT_TRUE(first.Changed);
  ASSERT_FALSE(first.LeaseID.empty());
  EXPECT_EQ(first.Approval.Status, "granted");
  EXPECT_EQ(first.Approval.Decision->GrantedTTLSeconds, 600);
  EXPECT_EQ(first.Approval.DecidedByActor, "cli");

  daemonclient::DecideApprovalResponse clamped;
  ASSERT_FALSE(decideApprovalTrusted(broker_, &store_, grant(longAsk), clamped));
  EXPECT_EQ(clamped.Approval.Decision->GrantedTTLSeconds, 1800);

  // Without this flag a snapshot that lacks the lease would pass, as no check in the loop would
  // run.
  bool found = false;
  for (const brokerstate::Lease& l : broker_.sessions->LeaseSnapshot()) {
    if (l.ID != first.LeaseID) continue;
    found = true;
    EXPECT_EQ(l.SecretID, "OPENAI_API_KEY");
    EXPECT_EQ(l.ConsumerID, "codex");
    EXPECT_EQ(l.Scope, "session");
    EXPECT_EQ(l.ExpiresAt, clock_.now.Add(600s));
  }
  EXPECT_TRUE(found);

  // Granting a decided approval again succeeds but does nothing: no second lease and no audit
  // event.
  const std::size_t eventsBefore = auditEvents().size();
  daemonclient::DecideApprovalResponse again;
  ASSERT_FALSE(decideApprovalTrusted(broker_, &store_, grant(shortAsk), again));
  EXPECT_FALSE(again.Changed);
  EXPECT_TRUE(again.LeaseID.empty());
  EXPECT_EQ(again.Approval.Status, "granted");
  EXPECT_EQ(auditEvents().size(), eventsBefore);

  auto events = auditEvents();
  ASSERT_FALSE(events.empty());
  // The newest event is that of the clamped grant, since the repeat added none; hence 1800 and not
  // 600.
  EXPECT_EQ(events.back().Type, "approve");
  EXPECT_EQ(events.back().Details["action"], "approval.decide");
  EXPECT_EQ(events.back().Details["granted_ttl_s"], 1800);
  EXPECT_EQ(events.back().Details["auth_method"], "touch-id");
  auto names = eventNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "leases.changed"), names.end());
  EXPECT_EQ(names.back(), "dashboard.changed");
}

TEST_F(ApprovalTest, GrantWhileLockedLeavesItPending) {
  approvals::Approval a = queue();
  daemonclient::DecideApprovalResponse reply;
  // If the approval were marked granted before the lease failed to open, it could not be retried:
  // a repeated grant gives no lease.
  base::Error err = decideApprovalTrusted(broker_, &store_, grant(a), reply);
  EXPECT_TRUE(base::Is(err, errVaultLocked));
  EXPECT_EQ(store_.Snapshot().front().Status, "pending");
  EXPECT_TRUE(broker_.sessions->LeaseSnapshot().empty());
}

TEST_F(ApprovalTest, DenyRecordsTheReason) {
  approvals::Approval a = queue();
  // A deny needs no hold, no auth method and no open session.
  daemonclient::DecideApprovalRequest r;
  r.ApprovalID = a.ID;
  // Decision and reason are trimmed, and the trimmed reason is what the approval and the audit
  // event keep.
  r.Decision = " deny ";
  r.Reason = " not now ";
  r.Actor = "app";
  daemonclient::DecideApprovalResponse reply;
  ASSERT_FALSE(decideApprovalTrusted(broker_, &store_, r, reply));
  EXPECT_EQ(reply.Approval.Status, "denied");
  EXPECT_EQ(reply.Approval.Decision->Reason, "not now");
  EXPECT_EQ(reply.Approval.DecidedByActor, "app");
  auto events = auditEvents();
  // Just one event: queueing alone is not audited.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "deny");
  EXPECT_EQ(events[0].Details["reason"], "not now");
}

TEST_F(ApprovalTest, LapsedApprovalsExpire) {
  approvals::Approval a = queue();
  clock_.advance(301s);
  auto prepared = store_.PrepareDecision(a.ID);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(), "approval expired");
  // The error carries the approval itself, so a caller can show its new state without a second
  // lookup.
  const auto* carried = base::As<approvals::Approval>(prepared.error());
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(carried->Status, "expired");
  EXPECT_EQ(store_.Snapshot().front().Status, "expired");
}

// The daemon's status, the dashboard and the listing judge the queue at the store's own time,
// the same moment that lapses its approvals.
TEST_F(ApprovalTest, StatsAndListingAreTakenOnTheStoresClock) {
  queue(0, "codex");
  clock_.advance(90s);
  // The pair is the number of pending approvals and the age in seconds of the oldest.
  EXPECT_EQ(approvalStats(&store_), std::make_pair(std::int64_t{1}, std::int64_t{90}));
  approvals::Response listed;
  ASSERT_FALSE(listApprovalsTrusted(&store_, {}, listed));
  EXPECT_EQ(listed.OldestPendingAgeSeconds, 90);
  clock_.advance(211s);  // past the queue lifetime of 300 s
  ASSERT_FALSE(listApprovalsTrusted(&store_, {}, listed));
  ASSERT_EQ(listed.Approvals.size(), 1u);
  EXPECT_EQ(listed.Approvals[0].Status, "expired");
  // An expired approval no longer counts, so both numbers fall back to 0.
  EXPECT_EQ(approvalStats(&store_), std::make_pair(std::int64_t{0}, std::int64_t{0}));
}

TEST_F(ApprovalTest, ListingAndStats) {
  // Without a store the stats are zeros, while the listing below reports an error.
  EXPECT_EQ(approvalStats(nullptr), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  EXPECT_EQ(approvalStats(&store_), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  queue(0, "codex");
  queue(0, "claude");
  approvals::Response listed;
  ASSERT_FALSE(listApprovalsTrusted(&store_, {"pending", "claude"}, listed));
  ASSERT_EQ(listed.Approvals.size(), 1u);
  // The filter narrows the list to one entry, but the count still covers the whole queue.
  EXPECT_EQ(listed.PendingCount, 2);
  EXPECT_EQ(listApprovalsTrusted(nullptr, {}, listed).message(), "approval store unavailable");

  approvals::Response none;
  daemonclient::DecideApprovalResponse noDecision;
  EXPECT_TRUE(base::Is(ListApprovalsOverSocket({}, none), errApprovalPathUntrusted));
  EXPECT_EQ(DecideApprovalOverSocket({}, noDecision).message(),
            "approval operations require the trusted local app or HTTP path");
}

}  // namespace
}  // namespace velk::broker
