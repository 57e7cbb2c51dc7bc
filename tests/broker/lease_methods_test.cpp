/*
 * Drives the broker's lease revoke and list handlers against a scratch broker on a fake clock,
 * checking replies, audit records and published events. Sessions opened in the store serve as the
 * leases, so a session's ID is passed as the lease ID. The fixture keeps a cursor into the event
 * stream, and each read of event names moves it on, so a test has to drain earlier events before
 * it compares later ones. The last test needs no broker and covers ID cleanup and the JSON form of
 * a revoke request.
 */
#include "broker/lease_methods.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "scratch_broker.hpp"

namespace velk::broker {
namespace {

using namespace std::chrono_literals;

class LeaseMethodsTest : public ::testing::Test {
 protected:
  brokerstate::Session open(std::string consumer) {
    clock_.advance(1s);
    auto s = broker_.sessions->Open("agent", "", 30min, false, consumer);
    EXPECT_TRUE(s);
    return *s;
  }
  std::vector<std::string> newEventNames() {
    std::vector<std::string> out;
    auto events = broker_.events->replaySince(seen_);
    // back() on an empty vector is undefined, so an empty replay leaves the cursor where it was.
    if (!events.empty()) seen_ = events.back().ID;
    for (const auto& e : events) out.push_back(e.Name);
    return out;
  }
  std::size_t auditCount() { return scratch_.auditEvents().size(); }
  daemonclient::RevokeLeaseResponse revoke(const daemonclient::RevokeLeaseRequest& request) {
    daemonclient::RevokeLeaseResponse reply;
    base::Error err = revokeLeaseMethod(broker_, request, reply);
    EXPECT_FALSE(err) << err.message();
    return reply;
  }

  testsupport::FakeClock clock_;
  testsupport::SessionHooks hooks_;
  // Members are built in declaration order, so clock_ and hooks_ must stay above this one, and
  // broker_ below it.
  testsupport::ScratchBroker scratch_{std::make_shared<brokerstate::SessionStore>(hooks_.env,
                                                                                   clock_.fn()),
                                      "vm"};
  brokerRPC& broker_ = scratch_.broker;
  std::string seen_ = "0";
};

TEST_F(LeaseMethodsTest, RevokeByOneIdTellsThreeOutcomes) {
  brokerstate::Session a = open("codex");
  daemonclient::RevokeLeaseResponse now = revoke({a.ID, {}, "", ""});
  EXPECT_TRUE(now.Revoked);
  EXPECT_EQ(now.RevokedCount, 1);
  EXPECT_EQ(newEventNames(), (std::vector<std::string>{"audit.changed", "leases.changed",
                                                       "access.changed", "dashboard.changed"}));
  const std::size_t audited = auditCount();

  daemonclient::RevokeLeaseResponse again = revoke({a.ID, {}, "", ""});
  // The session has already ended, so Revoked stays true, while the count is 0 because this call
  // ended nothing.
  EXPECT_TRUE(again.Revoked);
  EXPECT_EQ(again.RevokedCount, 0);
  EXPECT_EQ(auditCount(), audited);
  EXPECT_TRUE(newEventNames().empty());

  daemonclient::RevokeLeaseResponse unknown = revoke({"nope", {}, "", ""});
  EXPECT_FALSE(unknown.Revoked);

  daemonclient::RevokeLeaseResponse reply;
  // Strings of spaces count as missing, so this request names no target at all.
  EXPECT_EQ(revokeLeaseMethod(broker_, {" ", {" "}, "", " "}, reply).message(),
            "lease_id is required");
}

TEST_F(LeaseMethodsTest, ListOfIdsWinsAndCountsOnce) {
  brokerstate::Session a = open("codex");
  brokerstate::Session b = open("codex");
  // Trimming and removing duplicates turns the three entries into one ID, hence the count of 1.
  daemonclient::RevokeLeaseResponse reply = revoke({b.ID, {" " + a.ID + " ", a.ID, ""}, "", ""});
  EXPECT_EQ(reply.RevokedCount, 1);
  EXPECT_TRUE(broker_.sessions->Resolve(b.Token.view()));  // lease_id was ignored
  auto events = broker_.audit->Events();
  ASSERT_TRUE(events);
  EXPECT_EQ(events->back().Details["bulk"], true);
  EXPECT_EQ(events->back().Details["reason"], "operator");
}

TEST_F(LeaseMethodsTest, AllForConsumerPublishesEvenWhenNothingEnds) {
  open("codex");
  open("codex");
  open("claude");
  EXPECT_EQ(revoke({"", {}, "rotation", "codex"}).RevokedCount, 2);
  newEventNames();
  daemonclient::RevokeLeaseResponse none = revoke({"", {}, "", "nobody"});
  EXPECT_FALSE(none.Revoked);
  // Unlike a revoke that ends a session, this one publishes no audit.changed.
  auto names = newEventNames();
  EXPECT_EQ(names,
            (std::vector<std::string>{"leases.changed", "access.changed", "dashboard.changed"}));
}

TEST_F(LeaseMethodsTest, ListPagesTheStoreView) {
  for (int i = 0; i < 3; ++i) open("codex");
  brokerstate::Session other = open("claude");
  revoke({other.ID, {}, "", ""});
  leases::Response page;
  ASSERT_FALSE(listLeasesMethod(broker_, {" codex ", "", 0, "", 2}, page));
  // Total counts the three matches before the limit of 2 cuts the page.
  EXPECT_EQ(page.Total, 3);
  EXPECT_EQ(page.Leases.size(), 2u);
  EXPECT_TRUE(page.HasMore);
  // A limit of 0 does not mean an empty page, and the reused page is refilled, not appended to.
  ASSERT_FALSE(listLeasesMethod(broker_, {"", "revoked", 0, "", 0}, page));
  ASSERT_EQ(page.Leases.size(), 1u);
  EXPECT_EQ(page.Leases[0].ID, other.ID);

  brokerRPC empty;
  EXPECT_EQ(listLeasesMethod(empty, {}, page).message(), "session store unavailable");
}

TEST(LeaseRecords, UniqueNonEmptyStrings) {
  EXPECT_EQ(uniqueNonEmptyStrings({" a ", "a", "", "b", " "}),
            (std::vector<std::string>{"a", "b"}));
  daemonclient::RevokeLeaseRequest r{"x", {"a"}, "", ""};
  EXPECT_EQ(base::Encode(ToJson(r)), "{\"lease_id\":\"x\",\"lease_ids\":[\"a\"]}");
  daemonclient::RevokeLeaseRequest back;
  // Keys match regardless of case, and a null reason is accepted.
  ASSERT_FALSE(FromJson(*base::Parse(R"({"LEASE_IDS":["q"],"reason":null})"), back));
  EXPECT_EQ(back.LeaseIDs, (std::vector<std::string>{"q"}));
}

}  // namespace
}  // namespace velk::broker
