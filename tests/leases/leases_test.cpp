/*
 * Checks the lease list: its order, filters, page sizes and cursors, and the JSON form of a
 * response. The tests build leases in memory around one fixed instant and pass that instant to
 * List as the current time, so results do not depend on the real clock. Paging feeds the cursor of
 * one response into the next call, over the same list of leases.
 */
#include "leases/leases.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velk::leases {
namespace {

const base::Time kNow = base::Time::FromUnix(1'800'000'000);

// Both offsets are seconds from kNow, so the expiry does not move with the grant time. A negative
// grant offset means granted earlier, and a negative expiry offset means already expired.
Lease lease(std::string id, std::int64_t grantedOffsetS, std::string status = "active",
            std::string consumer = "codex", std::int64_t expiresInS = 1800) {
  Lease l;
  l.ID = std::move(id);
  l.SecretID = "/repo";
  l.ConsumerID = std::move(consumer);
  l.GrantedAt = kNow.Add(std::chrono::seconds(grantedOffsetS));
  l.ExpiresAt = kNow.Add(std::chrono::seconds(expiresInS));
  l.LastUsedAt = l.GrantedAt;
  l.Scope = "project";
  l.Status = std::move(status);
  return l;
}

// Lease i is granted i seconds before kNow, so newest first is also the order of the numbers:
// position 100 holds "id0100".
std::vector<Lease> manyLeases(int n) {
  std::vector<Lease> out;
  for (int i = 0; i < n; ++i) out.push_back(lease(fmt::format("id{:04}", i), -i));
  return out;
}

std::vector<std::string> ids(const Response& r) {
  std::vector<std::string> out;
  for (const Lease& l : r.Leases) out.push_back(l.ID);
  return out;
}

TEST(LeasesList, FollowsStableCursorsThroughEveryPage) {
  const auto all = manyLeases(250);
  std::vector<std::size_t> sizes;
  std::string cursor;
  std::vector<std::string> seen;
  // The bound ends the test with a failure if a cursor never advances, instead of looping forever.
  // With 250 leases and pages of 100, three rounds are enough.
  for (int guard = 0; guard < 10; ++guard) {
    Response page = List(all, "", "", {}, cursor, 0, kNow);
    EXPECT_EQ(page.Total, 250);
    sizes.push_back(page.Leases.size());
    for (auto& id : ids(page)) seen.push_back(id);
    if (!page.HasMore) {
      EXPECT_TRUE(page.NextCursor.empty());
      break;
    }
    EXPECT_EQ(page.NextCursor, stableCursor(page.Leases.back()));
    cursor = page.NextCursor;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  ASSERT_EQ(seen.size(), 250u);
  EXPECT_EQ(seen.front(), "id0000");  // newest first
  EXPECT_EQ(seen.back(), "id0249");
}

TEST(LeasesList, PageSizeAndCursorForms) {
  const auto all = manyLeases(250);
  struct Case {
    std::string name;
    std::string cursor;
    std::int64_t limit;
    std::size_t size;
    std::string first;
    bool hasMore;
  };
  // A plain number is an offset, and one past the end gives an empty last page. A cursor with a
  // bar needs a number before it and a known lease id after it; "x|id0003" names a real lease and
  // still restarts. Unusable cursors start at the first page, and limits outside 1 to 100 give
  // 100.
  const std::vector<Case> cases = {
      {"limit above the cap", "", 500, 100, "id0000", true},
      {"zero limit", "", 0, 100, "id0000", true},
      {"negative limit", "", -3, 100, "id0000", true},
      {"small limit", "", 7, 7, "id0000", true},
      {"offset", "100", 0, 100, "id0100", true},
      {"signed offset", "+100", 0, 100, "id0100", true},
      {"negative offset", "-1", 0, 100, "id0000", true},
      {"offset past the end", "9999", 0, 0, "", false},
      {"nothing after the bar", "123|", 0, 100, "id0000", true},
      {"not a number before the bar", "x|id0003", 0, 100, "id0000", true},
      {"unknown lease", "1|nope", 0, 100, "id0000", true},
      {"blank", "   ", 0, 100, "id0000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response page = List(all, "", "", {}, c.cursor, c.limit, kNow);
    EXPECT_EQ(page.Leases.size(), c.size);
    EXPECT_EQ(page.HasMore, c.hasMore);
    // An empty expected id stands for an empty page, on which front() must not be called.
    if (!c.first.empty()) {
      ASSERT_FALSE(page.Leases.empty());
      EXPECT_EQ(page.Leases.front().ID, c.first);
    }
  }
}

TEST(LeasesList, StableCursorOfARemovedLeaseRestarts) {
  auto all = manyLeases(5);
  const std::string cursor = stableCursor(all[2]);
  // The cursor marks the last lease already seen, so the page begins after id0002. Once that lease
  // is gone its place is unknown, and the list starts again with all four left.
  EXPECT_EQ(ids(List(all, "", "", {}, cursor, 0, kNow)),
            (std::vector<std::string>{"id0003", "id0004"}));
  all.erase(all.begin() + 2);
  EXPECT_EQ(List(all, "", "", {}, cursor, 0, kNow).Leases.size(), 4u);
}

TEST(LeasesList, SameGrantTimeOrdersById) {
  // The lease "z" is granted five seconds later and comes first; the three equal ones follow by
  // ascending id, not in input order.
  std::vector<Lease> all = {lease("b", 0), lease("c", 0), lease("a", 0), lease("z", 5)};
  EXPECT_EQ(ids(List(all, "", "", {}, "", 0, kNow)),
            (std::vector<std::string>{"z", "a", "b", "c"}));
}

TEST(LeasesList, Filters) {
  // With a window of 1800 seconds the limit itself counts: "edge" at 1800 is in, "late" at 1801 is
  // out. "past" has already expired and "gone" is revoked, so neither is listed as expiring.
  std::vector<Lease> all = {
      lease("soon", 0, "active", "codex", 600),   lease("edge", -1, "active", "codex", 1800),
      lease("late", -2, "active", "codex", 1801), lease("past", -3, "active", "codex", -1),
      lease("gone", -4, "revoked", "codex", 60),  lease("other", -5, "active", "Codex", 60),
  };
  struct Case {
    std::string name;
    std::string consumer, status;
    std::int64_t windowS;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"expiring within 30 minutes", "", "", 1800, {"soon", "edge", "other"}},
      {"status", "", " revoked ", 0, {"gone"}},
      {"consumer exact and case-sensitive", " Codex ", "", 0, {"other"}},
      {"no filters", "", "", 0, {"soon", "edge", "late", "past", "gone", "other"}},
      {"negative window is no window",
       "",
       "",
       -5,
       {"soon", "edge", "late", "past", "gone", "other"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response page = List(all, c.consumer, c.status, std::chrono::seconds(c.windowS), "", 0, kNow);
    EXPECT_EQ(ids(page), c.want);
    // The total counts the leases left after filtering, not the whole input.
    EXPECT_EQ(page.Total, static_cast<std::int64_t>(c.want.size()));
  }
}

TEST(LeasesJson, RoundTripAndShape) {
  Response r;
  r.Leases = {lease("a", 0)};
  r.Total = 1;
  std::string text = base::Encode(ToJson(r));
  EXPECT_EQ(text,
            "{\"leases\":[{\"id\":\"a\",\"secret_id\":\"/repo\",\"consumer_id\":\"codex\","
            "\"granted_at\":\"2027-01-15T08:00:00Z\",\"expires_at\":\"2027-01-15T08:30:00Z\","
            "\"last_used_at\":\"2027-01-15T08:00:00Z\",\"scope\":\"project\","
            "\"status\":\"active\"}],\"total\":1,\"has_more\":false}");
  Response back;
  // FromJson returns an error value, which is false on success.
  ASSERT_FALSE(FromJson(*base::Parse(text), back));
  EXPECT_EQ(back, r);
  // An empty response still has its "leases" array, and the cursor key is left out when there is
  // no next page.
  EXPECT_EQ(base::Encode(ToJson(Response{})), "{\"leases\":[],\"total\":0,\"has_more\":false}");
}

}  // namespace
}  // namespace velk::leases
