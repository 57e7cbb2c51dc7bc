/*
 * Checks how AuditState tells that the audit log is in trouble. It keeps a verification failure
 * and an append failure apart, and Snapshot joins them into one flag with the earlier of the two
 * times. Each is cleared by success of its own kind, so the state is healthy again only when both
 * are gone. Times come from the caller or from the clock function, which the tests move by hand.
 */
#include "brokerstate/audit_health.hpp"

#include <gtest/gtest.h>

#include "support/session_hooks.hpp"

namespace velk::brokerstate {
namespace {

using namespace std::chrono_literals;

TEST(AuditStateTest, DegradationTimesAndRecovery) {
  testsupport::FakeClock clock;
  AuditState state(clock.fn());
  EXPECT_EQ(state.Snapshot(), std::make_pair(false, std::optional<base::Time>()));
  EXPECT_FALSE(state.LastVerifiedAt());

  const base::Time t1 = clock.now;
  state.MarkVerifyFailedAt(t1);
  clock.advance(5s);
  const base::Time t2 = clock.now;
  // Takes no time argument, so the failure is stamped from the clock, at t2.
  state.RecordAppendResult(base::Error::New("disk full"));
  clock.advance(5s);
  state.RecordAppendResult(base::Error::New("disk full"));  // the first failure's time stays
  EXPECT_EQ(state.Snapshot(), std::make_pair(true, std::optional(t1)));

  state.MarkVerifiedAt(clock.now);
  // Verification has recovered, so its t1 is gone and the append failure's t2 shows.
  EXPECT_EQ(state.Snapshot(), std::make_pair(true, std::optional(t2)));
  EXPECT_EQ(state.LastVerifiedAt(), clock.now);

  state.RecordAppendResult({});
  EXPECT_EQ(state.Snapshot(), std::make_pair(false, std::optional<base::Time>()));
}

TEST(AuditStateTest, MarkDegradedAtReplaces) {
  testsupport::FakeClock clock;
  AuditState state(clock.fn());
  state.MarkDegradedAt(base::Time::FromUnix(200));
  state.MarkDegradedAt(base::Time::FromUnix(100));
  EXPECT_EQ(state.Snapshot().second, base::Time::FromUnix(100));
  state.MarkVerifiedAt(base::Time::FromUnix(300));  // leaves the append degradation alone
  EXPECT_EQ(state.Snapshot().second, base::Time::FromUnix(100));
}

TEST(AuditStateTest, EarliestTime) {
  // An absent time means no failure, so it must not win over one that is present.
  const std::optional<base::Time> none, a = base::Time::FromUnix(1), b = base::Time::FromUnix(2);
  EXPECT_EQ(earliestTime(none, none), none);
  EXPECT_EQ(earliestTime(none, b), b);
  EXPECT_EQ(earliestTime(a, none), a);
  EXPECT_EQ(earliestTime(a, b), a);
  EXPECT_EQ(earliestTime(b, a), a);
}

}  // namespace
}  // namespace velk::brokerstate
