// Instants and durations.
//
// `Time` is an instant in UTC with nanosecond precision that can hold year 1: the
// default-constructed value is the zero time 0001-01-01T00:00:00Z. `Duration` is a count of
// nanoseconds. `Now()` reads the machine's real-time clock: it is the system environment's
// `clock.Now` step (environment.hpp), and code below `main` reads the clock of the environment
// it was handed, which a test may replace.
// Values are plain data; everything here is safe to use from several threads.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velk::base {

using Duration = std::chrono::nanoseconds;

struct Time {
  // Seconds from 1970-01-01T00:00:00Z of the zero time, 0001-01-01T00:00:00Z.
  static constexpr std::int64_t kZeroUnix = -62135596800;

  std::int64_t sec = kZeroUnix;  // seconds since the Unix epoch
  std::int32_t nsec = 0;         // 0 .. 999'999'999

  // The machine's real-time clock.
  static Time Now();
  // The instant `sec` seconds and `nsec` nanoseconds after the Unix epoch (nsec may be any
  // value; it is carried into seconds).
  static Time FromUnix(std::int64_t sec, std::int64_t nsec = 0);
  static Time FromUnixNano(std::int64_t nsec);

  bool IsZero() const { return sec == kZeroUnix && nsec == 0; }
  std::int64_t Unix() const { return sec; }
  std::int64_t UnixMilli() const;
  // Nanoseconds since the epoch; outside about years 1678..2262 the result saturates.
  std::int64_t UnixNano() const;

  Time Add(Duration d) const;
  // this - other, saturating at the limits of Duration.
  Duration Sub(const Time& other) const;
  bool Before(const Time& other) const { return *this < other; }
  bool After(const Time& other) const { return *this > other; }
  bool Equal(const Time& other) const { return *this == other; }
  // Rounds down to a multiple of d counted from the zero time; d <= 0 returns the time as is.
  Time Truncate(Duration d) const;

  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time&, const Time&) = default;
};

inline Time Now() { return Time::Now(); }

// "2026-12-13T17:24:21.1234Z": UTC, the fraction with trailing zeros dropped, no point when
// the fraction is zero.
std::string FormatRFC3339Nano(Time t);
// "2026-12-13T17:24:21Z", or with a zone such as "+02:00" when utcOffsetSeconds is not 0
// (the clock time is then shown in that zone).
std::string FormatRFC3339(Time t, int utcOffsetSeconds = 0);
// Accepts RFC 3339 with an optional fraction of up to nine digits and "Z" or a "+hh:mm" /
// "-hh:mm" offset. Errors read like `parsing time "x" as "2006-01-02T15:04:05Z07:00": ...`.
Result<Time> ParseRFC3339(std::string_view text);

// "1h30m0s", "15m0s", "45s", "500ms", "1.5µs", "0s", "-1m0s".
std::string FormatDuration(Duration d);
// "1h30m", "1.5h", "300ms", "10us", "10µs", "-2m", "0"; errors `time: invalid duration "x"`,
// `time: unknown unit "x" in duration "y"`, `time: missing unit in duration "1"`.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace velk::base
