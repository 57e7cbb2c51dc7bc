/*
 * Runs List over hand-built approval queues at one fixed instant, then checks the JSON encoding
 * and decoding of the same types. Pending builds each entry by its age relative to kNow, so a test
 * states how old a request is and the expiry follows from that. IDs reduces a response to short
 * strings, which lets one comparison check selection, order and status together. Because kNow is
 * passed to List as an argument, the expected ages and expiries don't depend on the wall clock.
 */
#include "approvals/approvals.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

namespace velk::approvals {
namespace {

using std::chrono::seconds;

// This instant is 2027-01-15T08:00:00Z, the text the JSON test expects for a request of age zero.
const base::Time kNow = base::Time::FromUnix(1'800'000'000);

Approval Pending(std::string id, base::Duration age, std::string requester = "agent-a") {
  Approval a;
  a.ID = std::move(id);
  a.SecretID = "OPENAI_API_KEY";
  a.RequesterConsumerID = std::move(requester);
  a.RequestedScope = "session";
  a.RequestedTTLSeconds = 1800;
  a.RequestedAt = kNow.Add(-age);
  // Expiry is 300 seconds after the request, so age 300 expires exactly at kNow and age 301 one
  // second before it. Tests that need another expiry overwrite the field afterwards.
  a.ExpiresAt = a.RequestedAt.Add(seconds(300));
  a.Status = "pending";
  return a;
}

std::vector<std::string> IDs(const Response& r) {
  std::vector<std::string> ids;
  for (const Approval& a : r.Approvals) ids.push_back(a.ID + ":" + a.Status);
  return ids;
}

TEST(ApprovalsList_Expiry, PendingTurnsExpiredOnlyAfterItsExpiryInstant) {
  Approval atExpiry = Pending("a", seconds(300));  // expires exactly now
  Approval lapsed = Pending("b", seconds(301));    // expired one second ago
  Approval never = Pending("c", seconds(10'000));
  // A zero expiry means no expiry: the entry stays pending at 10,000 seconds old and sets the
  // oldest pending age.
  never.ExpiresAt = base::Time{};

  Response r = List({atExpiry, lapsed, never}, "", "", kNow);
  EXPECT_EQ(IDs(r), (std::vector<std::string>{"c:pending", "a:pending", "b:expired"}));
  EXPECT_EQ(r.PendingCount, 2);
  EXPECT_EQ(r.OldestPendingAgeSeconds, 10'000);
}

TEST(ApprovalsList_Filters, SelectWithoutChangingTheCounts) {
  Approval lapsed = Pending("b", seconds(400), "agent-b");
  Approval granted = Pending("g", seconds(50));
  granted.Status = "granted";
  // Only "a" counts as pending here, since "b" is 400 seconds old and past its 300-second
  // lifetime. That is why each case below expects a count of 1 and an age of 30, even when the
  // filter selects nothing.
  std::vector<Approval> queue = {Pending("a", seconds(30)), lapsed, granted};

  struct Case {
    std::string name, status, requester;
    std::vector<std::string> want;
  };
  // The status filter is matched against the status after expiry is applied, so "expired" finds an
  // entry stored as "pending". Surrounding whitespace is dropped, but letter case counts.
  const std::vector<Case> cases = {
      {"no filter", "", "", {"a:pending", "b:expired", "g:granted"}},
      {"blank filters are no filters", "  \t", " ", {"a:pending", "b:expired", "g:granted"}},
      {"expired finds the lapsed pending one", "expired", "", {"b:expired"}},
      {"pending no longer finds it", "pending", "", {"a:pending"}},
      {"trimmed status", " granted ", "", {"g:granted"}},
      {"requester", "", "agent-b", {"b:expired"}},
      {"case-sensitive", "Pending", "", {}},
      {"both", "pending", "agent-b", {}},
  };
  for (const Case& c : cases) {
    Response r = List(queue, c.status, c.requester, kNow);
    EXPECT_EQ(IDs(r), c.want) << c.name;
    EXPECT_EQ(r.PendingCount, 1) << c.name;
    EXPECT_EQ(r.OldestPendingAgeSeconds, 30) << c.name;
  }
}

TEST(ApprovalsList_Order, PendingFirstThenRequestTimeThenID) {
  Approval z = Pending("z", seconds(20));
  // Same request time as "z", so only the ID can decide that "y" comes first.
  Approval y = Pending("y", seconds(20));
  Approval older = Pending("x", seconds(40));
  // At 100 seconds this is the oldest request, yet it must follow the pending ones: status is
  // compared before time.
  Approval denied = Pending("d", seconds(100));
  denied.Status = "denied";
  Approval deniedLater = Pending("e", seconds(10));
  deniedLater.Status = "denied";

  Response r = List({deniedLater, z, denied, y, older}, "", "", kNow);
  EXPECT_EQ(IDs(r), (std::vector<std::string>{"x:pending", "y:pending", "z:pending", "d:denied",
                                              "e:denied"}));
}

TEST(ApprovalsList_Ages, FutureRequestsDoNotGoBelowZeroAndNoPendingGivesZeros) {
  // A negative age puts the request 90 seconds after kNow. It still counts as pending, but its age
  // is reported as 0 instead of -90.
  Approval future = Pending("f", -seconds(90));
  Response r = List({future}, "", "", kNow);
  EXPECT_EQ(r.PendingCount, 1);
  EXPECT_EQ(r.OldestPendingAgeSeconds, 0);

  // Ages are cut to whole seconds, not rounded: 2999 ms gives 2.
  Approval partial = Pending("p", std::chrono::milliseconds(2999));
  EXPECT_EQ(List({partial}, "", "", kNow).OldestPendingAgeSeconds, 2);

  Approval granted = Pending("g", seconds(5));
  granted.Status = "granted";
  Response none = List({granted}, "", "", kNow);
  EXPECT_EQ(none.PendingCount, 0);
  EXPECT_EQ(none.OldestPendingAgeSeconds, 0);
}

TEST(ApprovalsList_Input, GivenListIsLeftUnchanged) {
  std::vector<Approval> queue = {Pending("b", seconds(400)), Pending("a", seconds(1))};
  const std::vector<Approval> before = queue;
  (void)List(queue, "", "", kNow);
  EXPECT_EQ(queue, before);
}

TEST(ApprovalsJson, ExactBytesAndRoundTrip) {
  Approval undecided = Pending("0123456789abcdef0123", seconds(0));
  // Compares the full text, so key order matters too. An unset verifier, decision and deciding
  // actor are left out, while an unset decision time is still written as year 1.
  EXPECT_EQ(base::Encode(ToJson(undecided)),
            R"({"id":"0123456789abcdef0123","secret_id":"OPENAI_API_KEY",)"
            R"("requester_consumer_id":"agent-a","requested_scope":"session",)"
            R"("requested_ttl_s":1800,"requested_at":"2027-01-15T08:00:00Z",)"
            R"("expires_at":"2027-01-15T08:05:00Z","status":"pending",)"
            R"("decided_at":"0001-01-01T00:00:00Z"})");

  Approval decided = undecided;
  decided.RequesterVerifier = "local-daemon-peer";
  decided.Status = "granted";
  decided.Decision = Decision{600, "window", ""};
  decided.DecidedByActor = "cli";
  // The half second checks that fractions are written without trailing zeros, as "01.5Z".
  decided.DecidedAt = kNow.Add(std::chrono::milliseconds(1500));
  const std::string text = base::Encode(ToJson(decided));
  EXPECT_NE(text.find(R"("requester_verifier":"local-daemon-peer","requested_scope")"),
            std::string::npos);
  EXPECT_NE(text.find(R"("status":"granted","decision":{"granted_ttl_s":600,"scope":"window"},)"
                      R"("decided_by_actor":"cli","decided_at":"2027-01-15T08:00:01.5Z"})"),
            std::string::npos)
      << text;

  // The 42 matches neither entry's age, so the round trip also shows that the totals are carried
  // as given and not recomputed.
  Response resp{{decided, undecided}, 1, 42};
  auto parsed = base::Parse(base::Encode(ToJson(resp)));
  ASSERT_TRUE(parsed.has_value());
  Response back;
  // FromJson returns something that tests true on failure, so false means success.
  ASSERT_FALSE(FromJson(*parsed, back));
  EXPECT_EQ(back, resp);

  EXPECT_EQ(base::Encode(ToJson(Response{})),
            R"({"approvals":[],"pending_count":0,"oldest_pending_age_s":0})");
}

TEST(ApprovalsJson, DecodingErrors) {
  Approval a;
  // The text is valid JSON and parses; the failure has to come from FromJson, which rejects a
  // fraction for an integer field.
  auto bad = base::Parse(R"({"requested_ttl_s":1.5})");
  ASSERT_TRUE(bad.has_value());
  EXPECT_TRUE(FromJson(*bad, a));
  auto badTime = base::Parse(R"({"requested_at":"yesterday"})");
  ASSERT_TRUE(badTime.has_value());
  EXPECT_TRUE(FromJson(*badTime, a));
  // The upper-case "ID" still fills the field written as "id", and null is accepted for both an
  // optional object and a time.
  auto nulls = base::Parse(R"({"ID":"x","decision":null,"expires_at":null})");
  ASSERT_TRUE(nulls.has_value());
  ASSERT_FALSE(FromJson(*nulls, a));
  EXPECT_EQ(a.ID, "x");
  EXPECT_FALSE(a.Decision.has_value());
  EXPECT_TRUE(a.ExpiresAt.IsZero());
}

}  // namespace
}  // namespace velk::approvals
