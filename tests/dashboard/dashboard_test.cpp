/*
 * Feeds hand-made inputs to Build and checks the payload it derives, then the payload's JSON form.
 * Times are given as offsets from one fixed moment, so the boundaries are exact and the real clock
 * plays no part. A test starts from baseInput, which has no sessions, and changes what it needs
 * before calling Build. The JSON tests pin the exact text, the way back and the message for a
 * section of the wrong type.
 */
#include "dashboard/dashboard.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velk::dashboard {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const base::Time kNow = base::Time::FromUnix(1'800'000'000);

base::Time at(base::Duration offset) { return kNow.Add(offset); }

// The arguments are offsets from the fixed present: negative ones lie in the past, so a negative
// expiry makes a session that has ended.
Session session(base::Duration opened, base::Duration lastSeen, base::Duration expires) {
  return Session{at(opened), at(lastSeen), at(expires)};
}

Input baseInput() {
  Input in;
  in.Now = kNow;
  in.StartedAt = at(-seconds(90));
  in.IdleTTL = seconds(600);
  in.Version = "1.2.3";
  return in;
}

TEST(DashboardBuild, NoSessionsIsLocked) {
  Payload p = Build(baseInput());
  EXPECT_EQ(p.Vault.State, "locked");
  EXPECT_FALSE(p.Vault.LastUnlockedAt);
  EXPECT_EQ(p.Vault.IdleRelockInS, 0);
  EXPECT_EQ(p.Leases.ActiveCount, 0);
  EXPECT_EQ(p.Daemon.UptimeS, 90);
  EXPECT_EQ(p.Daemon.Version, "1.2.3");
  EXPECT_TRUE(p.Audit.ChainOK);
}

TEST(DashboardBuild, InternalSessionUnlocksWithoutLeases) {
  Input in = baseInput();
  in.Sessions = {session(-seconds(10), -seconds(10), seconds(100))};
  // An empty list of leases is not the same as leaving it unset. Unset, the sessions themselves
  // are counted as leases, as the test of the expiry boundaries relies on.
  in.Leases = std::vector<Session>{};
  Payload p = Build(in);
  EXPECT_EQ(p.Vault.State, "unlocked");
  EXPECT_EQ(p.Leases.ActiveCount, 0);
  EXPECT_EQ(p.Leases.ExpiringSoon, 0);
}

TEST(DashboardBuild, IdleRelockTakesTheLeastWholeSecondOfAtLeastOne) {
  Input in = baseInput();
  in.Sessions = {
      session(-seconds(600), -milliseconds(599'500), seconds(60)),  // 0.5 s left: not kept
      session(-seconds(30), -seconds(300), seconds(60)),            // 300 s left
      session(-seconds(20), -milliseconds(400'500), seconds(60)),   // 199.5 s: 199
      session(-seconds(5), -seconds(1), -seconds(1)),               // expired: ignored
  };
  Payload p = Build(in);
  // Time left is the idle limit of 600 seconds minus the time since the session was last seen.
  // That gives 0.5, 300 and 199.5 for the live sessions; the first is under a second and dropped,
  // and the smallest of the rest is cut down to 199.
  EXPECT_EQ(p.Vault.IdleRelockInS, 199);
  ASSERT_TRUE(p.Vault.LastUnlockedAt);
  // The latest opening among the unexpired sessions counts. The expired one opened later, five
  // seconds ago, and must not win.
  EXPECT_EQ(*p.Vault.LastUnlockedAt, at(-seconds(20)));
}

TEST(DashboardBuild, ExpiringSoonBoundaries) {
  Input in = baseInput();
  in.Sessions = {
      session(-seconds(1), -seconds(1), seconds(1800)),  // exactly 30 minutes: counts
      session(-seconds(1), -seconds(1), seconds(1801)),  // one second later: does not
      session(-seconds(1), -seconds(1), seconds(0)),     // ends now: does not
  };
  Payload p = Build(in);
  EXPECT_EQ(p.Leases.ExpiringSoon, 1);
  // The active count takes in the session that ends right now, although it is not expiring soon.
  EXPECT_EQ(p.Leases.ActiveCount, 3);
}

TEST(DashboardBuild, FutureStartGivesZeroUptime) {
  Input in = baseInput();
  // A start in the future, as after a clock was set back, must not give a negative uptime.
  in.StartedAt = at(seconds(5));
  EXPECT_EQ(Build(in).Daemon.UptimeS, 0);
}

TEST(DashboardJson, ShapeAndRoundTrip) {
  Input in = baseInput();
  in.AuditDegraded = true;
  in.HTTPError = "HMAC secret not provisioned: keyring convenience unlock unavailable";
  in.PendingApprovals = 2;
  in.OldestPendingAgeS = 7;
  Payload p = Build(in);
  const std::string text = base::Encode(ToJson(p));
  // Comparing the whole text fixes the member order too, and shows that the time of the last
  // unlock is left out when there is none.
  EXPECT_EQ(text,
            "{\"vault\":{\"state\":\"locked\",\"idle_relock_in_s\":0},"
            "\"leases\":{\"active_count\":0,\"expiring_soon\":0},"
            "\"approvals\":{\"pending_count\":2,\"oldest_age_s\":7},"
            "\"audit\":{\"chain_ok\":false},"
            "\"integrations\":{\"ok_count\":0,\"degraded_count\":0,\"known\":false},"
            "\"daemon\":{\"uptime_s\":90,\"version\":\"1.2.3\","
            "\"http_listener\":{\"host\":\"\",\"port\":0},"
            "\"http_error\":\"HMAC secret not provisioned: keyring convenience unlock "
            "unavailable\"}}");
  Payload back;
  ASSERT_FALSE(FromJson(*base::Parse(text), back));
  EXPECT_EQ(back, p);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix: the
  // schema number comes before the sections.
  EXPECT_EQ(base::Encode(ResponseJson(p)).rfind("{\"_schema\":1,\"vault\":", 0), 0u);
}

TEST(DashboardJson, WrongSectionTypeIsAnError) {
  Payload out;
  base::Error err = FromJson(*base::Parse(R"({"vault":[]})"), out);
  EXPECT_EQ(err.message(),
            "json: cannot unmarshal array into field vault of type Go value of type "
            "dashboard.Vault");
}

}  // namespace
}  // namespace velk::dashboard
