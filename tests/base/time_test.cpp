/*
 * Checks the text forms of times and durations, their parsing, and the arithmetic between them,
 * against exact strings and nanosecond values. The tests lean on one another: parsed times are
 * compared through FormatRFC3339Nano, and the truncation test takes its starting point from
 * ParseRFC3339, so a formatter failure can surface in several places. Error messages are compared
 * in full, which makes their wording part of the contract. One test concerns the clock itself, and
 * checks that replacing it in one Environment does not reach the others.
 */
#include "base/time.hpp"
#include "base/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

namespace velk::base {
namespace {

using namespace std::chrono_literals;

// Fractions lose their trailing zeros, and the point goes too when nothing is left: 123400000 ns
// prints as ".1234". Nanoseconds count forward from the second even before 1970, so second -1 with
// 500'000'000 ns is half a second before the epoch, 23:59:59.5.
TEST(Time, FormatRFC3339Nano) {
  struct Case {
    Time t;
    const char* want;
  };
  const std::vector<Case> cases = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1797182661, 123400000), "2026-12-13T17:24:21.1234Z"},
      {Time::FromUnix(1797182661, 1), "2026-12-13T17:24:21.000000001Z"},
      {Time::FromUnix(1709208000, 500'000'000), "2024-02-29T12:00:00.5Z"},
      {Time::FromUnix(-1, 500'000'000), "1969-12-31T23:59:59.5Z"},
      {Time::FromUnix(253402300799, 999'999'999), "9999-12-31T23:59:59.999999999Z"},
      {Time::FromUnix(1797182661, 100'000'000), "2026-12-13T17:24:21.1Z"},
      {Time::FromUnix(1797182661, 10), "2026-12-13T17:24:21.00000001Z"},
      // Years without four digits take the general form.
      {Time::FromUnix(253402300800, 5'000), "10000-01-01T00:00:00.000005Z"},
      {Time::FromUnix(-62198755200), "-0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(c.t), c.want);
  // The form without a fraction cuts and does not round: 999 ms past 21 seconds still prints 21.
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(1797182661, 999'000'000)), "2026-12-13T17:24:21Z");
  // The second argument is the zone offset in seconds east of UTC. It shifts the clock fields and
  // is written as the suffix, so -19800 turns 17:24:21 into 11:54:21-05:30.
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(1797182661), 2 * 3600), "2026-12-13T19:24:21+02:00");
  EXPECT_EQ(FormatRFC3339(Time::FromUnix(1797182661), -(5 * 3600 + 1800)),
            "2026-12-13T11:54:21-05:30");
}

// The offset is subtracted to reach UTC: 00:30 at -05:30 becomes 06:00. Fraction digits after the
// ninth are dropped, not rounded and not refused.
TEST(Time, ParseRFC3339Accepts) {
  struct Case {
    const char* text;
    const char* wantUTC;
  };
  const std::vector<Case> cases = {
      {"2026-12-13T17:24:21.1234Z", "2026-12-13T17:24:21.1234Z"},
      {"2026-12-13T17:24:21Z", "2026-12-13T17:24:21Z"},
      {"2026-12-13T19:24:21+02:00", "2026-12-13T17:24:21Z"},
      {"2026-12-13T00:30:00.5-05:30", "2026-12-13T06:00:00.5Z"},
      {"2026-12-13T17:24:21.1234567891234Z", "2026-12-13T17:24:21.123456789Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.wantUTC) << c.text;
  }
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  // The text of the first instant of year 1 gives back the default Time, so a zero time survives
  // being written and read.
  EXPECT_TRUE(zero->IsZero());
}

// Two kinds of message occur. Text that does not fit the layout names the unread rest and the
// layout element it failed on: "2026-1-13" stops at "1-13T17:24:21Z" because a month needs two
// digits. Text that fits but holds an impossible value names the field. The day is checked against
// its month and year, so 29 February fails for 2025, and second 60 is refused.
TEST(Time, ParseRFC3339Rejects) {
  struct Case {
    const char* text;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2026-12-13 17:24:21Z",
       R"(parsing time "2026-12-13 17:24:21Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 17:24:21Z" as "T")"},
      {"2026-12-13T17:24:21",
       R"(parsing time "2026-12-13T17:24:21" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-12-13T17:24:21+0200",
       R"(parsing time "2026-12-13T17:24:21+0200" as "2006-01-02T15:04:05Z07:00": cannot parse "+0200" as "Z07:00")"},
      {"2026-1-13T17:24:21Z",
       R"(parsing time "2026-1-13T17:24:21Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-13T17:24:21Z" as "01")"},
      {"2026-12-13T17:24:21Zjunk",
       R"(parsing time "2026-12-13T17:24:21Zjunk": extra text: "junk")"},
      {"2026-13-01T00:00:00Z", R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
      {"2025-02-29T00:00:00Z", R"(parsing time "2025-02-29T00:00:00Z": day out of range)"},
      {"2026-12-13T24:00:00Z", R"(parsing time "2026-12-13T24:00:00Z": hour out of range)"},
      {"2026-12-13T17:24:60Z", R"(parsing time "2026-12-13T17:24:60Z": second out of range)"},
      {"2026-12-13T17:24:21.Z",
       R"(parsing time "2026-12-13T17:24:21.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2026-12-13T17:24:21.5xZ",
       R"(parsing time "2026-12-13T17:24:21.5xZ" as "2006-01-02T15:04:05Z07:00": cannot parse "xZ" as "Z07:00")"},
      {"2026-00-13T17:24:21Z", R"(parsing time "2026-00-13T17:24:21Z": month out of range)"},
      {"2026-04-31T17:24:21.5Z", R"(parsing time "2026-04-31T17:24:21.5Z": day out of range)"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().message(), c.want);
  }
}

TEST(Time, Arithmetic) {
  // Starting at 100.9 s makes the additions below cross a second: 900 ms + 200 ms carries into
  // second 101, and -950 ms borrows to give 99.95 s.
  const Time t = Time::FromUnix(100, 900'000'000);
  EXPECT_EQ(t.Add(200ms), Time::FromUnix(101, 100'000'000));
  EXPECT_EQ(t.Add(-1s), Time::FromUnix(99, 900'000'000));
  EXPECT_EQ(t.Add(-950ms), Time::FromUnix(99, 950'000'000));
  // Nanoseconds outside 0 to 999'999'999 are normalized on construction, so equal instants have
  // equal fields.
  EXPECT_EQ(Time::FromUnix(5, -1), Time::FromUnix(4, 999'999'999));
  EXPECT_EQ(t.Add(1500ms).Sub(t), 1500ms);
  EXPECT_EQ(t.Sub(t.Add(1500ms)), -1500ms);
  // A Duration counts nanoseconds in 64 bits, about 292 years either way. These two times lie tens
  // of thousands of years apart, so Sub stops at the limit and does not wrap round.
  EXPECT_EQ(Time::FromUnix(1LL << 40).Sub(Time{}), Duration::max());
  EXPECT_EQ(Time{}.Sub(Time::FromUnix(1LL << 40)), Duration::min());
  EXPECT_TRUE(t.Before(t.Add(1ns)));
  EXPECT_TRUE(t.Add(1ns).After(t));
  EXPECT_FALSE(t.After(t));
  EXPECT_EQ(t.UnixNano(), 100'900'000'000);
  EXPECT_EQ(t.UnixMilli(), 100'900);
  EXPECT_EQ(t.Unix(), 100);
  // Going below zero rounds the second down: -1 ns is second -1 plus 999'999'999 ns.
  EXPECT_EQ(Time::FromUnixNano(-1), Time::FromUnix(-1, 999'999'999));
  EXPECT_TRUE(Time{}.IsZero());
  // The zero Time is year 1, so the Unix epoch is an ordinary, set time.
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

// Truncating goes back to a multiple of the step, so 24h gives midnight UTC. A zero or negative
// step has no multiples to go back to and leaves the time unchanged.
TEST(Time, Truncate) {
  const Time t = *ParseRFC3339("2026-12-13T17:24:21.987654321Z");
  struct Case {
    Duration d;
    const char* want;
  };
  const std::vector<Case> cases = {
      {0s, "2026-12-13T17:24:21.987654321Z"}, {-1s, "2026-12-13T17:24:21.987654321Z"},
      {1us, "2026-12-13T17:24:21.987654Z"},   {1s, "2026-12-13T17:24:21Z"},
      {1h, "2026-12-13T17:00:00Z"},           {24h, "2026-12-13T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(t.Truncate(c.d)), c.want);
}

TEST(Time, ReplacingOneEnvironmentsClockLeavesTheRealClockAlone) {
  // The two clocks are read one after the other and compared in whole seconds, so a small
  // difference is allowed for.
  const auto closeToReal = [](Time t) { return std::llabs(t.Unix() - ::time(nullptr)) <= 2; };
  Environment fake = Environment::System();
  fake.clock.Now = [] { return Time::FromUnix(42); };
  EXPECT_EQ(fake.clock.Now(), Time::FromUnix(42));
  EXPECT_TRUE(closeToReal(Now()));
  EXPECT_TRUE(closeToReal(Time::Now()));
  // A newly obtained system environment must still carry the real clock, which shows that the
  // assignment above changed just the one object.
  EXPECT_TRUE(closeToReal(Environment::System().clock.Now()));
}

// Below a second the largest fitting unit is used with a fraction. From a minute up, the smaller
// units are written even when zero, so 15 minutes is "15m0s". Duration::min() has no positive
// counterpart in 64 bits, so its magnitude cannot come from plain negation; its last digit is 8
// where max has 7.
TEST(Duration, Format) {
  struct Case {
    Duration d;
    const char* want;
  };
  const std::vector<Case> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {1500ns, "1.5µs"},
      {2200us, "2.2ms"},
      {500ms, "500ms"},
      {3300ms, "3.3s"},
      {45s, "45s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {15min, "15m0s"},
      {1h + 30min, "1h30m0s"},
      {-1min, "-1m0s"},
      {-1500ns, "-1.5µs"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Parts are added up in whatever order they come, and a sign applies to the whole sum. A bare zero
// needs no unit. Both the micro sign (C2 B5) and the Greek mu (CE BC) are taken for microseconds.
// Fraction digits beyond what 64 bits can hold must not overflow: the long run of 3s still gives
// exactly 20 minutes.
TEST(Duration, ParseAccepts) {
  struct Case {
    const char* text;
    Duration want;
  };
  const std::vector<Case> cases = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\xC2\xB5s", 12us},
      {"12\xCE\xBCs", 12us},
      {"13ms", 13ms},
      {"15m", 15min},
      {"1.5h", 90min},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0.3333333333333333333h", 20min},
      {"9223372036854775807ns", Duration::max()},
      {"9223372036854775.807us", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.want.count()) << c.text;
  }
}

// The limits are not symmetric: 9223372036854775808ns is refused, though the same number with a
// minus sign is Duration::min() and is accepted above. Messages quote the input with non-ASCII
// bytes as lower-case hex escapes, so they stay printable.
TEST(Duration, ParseRejects) {
  struct Case {
    const char* text;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"1\xC2\xB5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\xFF"
       "5s",
       R"(time: invalid duration "\xff5s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().message(), c.want);
  }
}

// The extremes matter most here: for Duration::min() the hours, minutes and seconds add up to a
// magnitude one above the positive limit, so the range may be judged only with the sign in view.
TEST(Duration, FormatThenParseRoundTrips) {
  const std::vector<Duration> cases = {1ns,      999ns,    1500us,          90min,
                                       1h + 1ns, -3h - 7s, Duration::max(), Duration::min()};
  for (Duration d : cases) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back) << FormatDuration(d);
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace velk::base
