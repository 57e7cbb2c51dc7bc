/*
 * Converts instants and durations to and from text and does the arithmetic between them. An
 * instant is a count of seconds since 1970-01-01 plus nanoseconds, which FromUnix brings into
 * 0..999999999. Calendar dates pass through day counts: civilFromDays serves the formatters and
 * daysFromCivil the parsers. ParseRFC3339 first tries the strict UTC form, then falls back to a
 * step-by-step parser that also words the errors. Duration text is written backwards into a
 * buffer, and parsed as a sum of number and unit pairs held as an unsigned magnitude.
 */
#include "base/time.hpp"

#include <fmt/format.h>
#include <time.h>

#include <array>
#include <cstring>
#include <limits>
#include <optional>

namespace velk::base {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Rounds towards minus infinity where / rounds towards zero, so that instants before 1970 land on
// the right day: floorDiv(-1, 86400) is -1, not 0. For a positive b the remainder a - q * b is
// then never negative.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t clampToInt64(__int128 v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

struct Civil {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Proleptic Gregorian calendar conversions, counted in days from 1970-01-01.
Civil civilFromDays(std::int64_t z) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day is the last day of a
  // year, so one formula covers the month lengths.
  z += 719468;
  // An era is 400 years, or 146097 days, after which the calendar repeats. The adjustment for
  // negative z makes the division round down, keeping doe in 0..146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far, so that dividing by 365 gives the year of the era,
  // 0..399. For 1970-01-01 z is 719468, era 4, doe 135080, yoe 369 and doy 306.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March here, 0..11. A doy of 306 gives mp 10, which is January 1; January and
  // February belong to the next calendar year, so the year is 369 + 1600 + 1 = 1970.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Inverse of civilFromDays, with the same March-based years: 2000-03-01 has era 5 and doe 0,
// giving 5 * 146097 - 719468 = 11017. It validates nothing, so the parsers check month and day
// first.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool isLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int month, std::int64_t year) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[static_cast<size_t>(month - 1)];
}

// Writes `v` (0 <= v < 10^n) as exactly n decimal digits at `p`.
void putDigits(char* p, std::int64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

constexpr size_t kDateTimeSize = 19;  // "2006-01-02T15:04:05"

// Writes the date and clock part of the instant `sec` seconds after the epoch into `buf` (19
// bytes) when its year has four digits; false (nothing written) otherwise. Every stored time is
// one of these: the vault holds several per item, and formatting them through the general
// formatter was most of the cost of writing a large state.
bool putDateTime(char* buf, std::int64_t sec) {
  // Floor division keeps secOfDay in 0..86399 for negative sec too: -1 is day -1 with 86399
  // seconds, written as 1969-12-31T23:59:59.
  const std::int64_t days = floorDiv(sec, kSecondsPerDay);
  const std::int64_t secOfDay = sec - days * kSecondsPerDay;
  const Civil c = civilFromDays(days);
  // Has to precede the writes: putDigits would silently drop the leading digits of a longer year.
  if (c.year < 0 || c.year > 9999) return false;
  putDigits(buf, c.year, 4);
  buf[4] = '-';
  putDigits(buf + 5, c.month, 2);
  buf[7] = '-';
  putDigits(buf + 8, c.day, 2);
  buf[10] = 'T';
  putDigits(buf + 11, secOfDay / 3600, 2);
  buf[13] = ':';
  putDigits(buf + 14, secOfDay / 60 % 60, 2);
  buf[16] = ':';
  putDigits(buf + 17, secOfDay % 60, 2);
  return true;
}

// The date and clock part "2006-01-02T15:04:05" of the instant `sec` seconds after the epoch.
std::string formatDateTime(std::int64_t sec) {
  char buf[kDateTimeSize];
  if (putDateTime(buf, sec)) return std::string(buf, sizeof buf);
  const std::int64_t days = floorDiv(sec, kSecondsPerDay);
  const std::int64_t secOfDay = sec - days * kSecondsPerDay;
  const Civil c = civilFromDays(days);
  const std::string year =
      c.year < 0 ? fmt::format("-{:04d}", -c.year) : fmt::format("{:04d}", c.year);
  return fmt::format("{}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, c.month, c.day, secOfDay / 3600,
                     secOfDay / 60 % 60, secOfDay % 60);
}

// How time errors quote text: ASCII as is (with `"` and `\` escaped), every other byte as \xNN.
std::string timeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

// ---- Durations ----

// Writes the fraction v / 10^prec (".25") before `end`, without trailing zeros and without the
// point when the fraction is zero; returns the new start and v / 10^prec.
std::pair<size_t, std::uint64_t> fmtFrac(char* buf, size_t w, std::uint64_t v, int prec) {
  // Digits come out lowest first, and print stays false until one is non-zero, which drops
  // trailing zeros. With v 1500000 and prec 6, five zeros are skipped, "5" and "." are written and
  // 1 is returned as the whole part.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

// Writes v so that it ends just before w and returns the new start. Zero needs its own case
// because the loop would write nothing.
size_t fmtInt(char* buf, size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// The magnitude of the most negative duration, one more than the largest int64 value; positive
// results are therefore held to one less.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

// Digits at the start of s; false on overflow past 2^63.
bool leadingInt(std::string_view& s, std::uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before multiplying, so that x * 10 plus a digit cannot wrap around 64 bits.
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Digits after a point: their value and 10^(digits kept); digits past what fits are ignored.
void leadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Further digits are still consumed, so that the unit is found after them, but x and scale
    // stay as they are.
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Returns 0 for an unknown unit. The two escaped spellings are the micro sign and the Greek letter
// mu, which look alike but differ in bytes.
std::uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

}  // namespace

Time Time::FromUnix(std::int64_t sec, std::int64_t nsec) {
  // carry is negative for negative nsec, so FromUnix(0, -1) is {-1, 999999999}.
  const std::int64_t carry = floorDiv(nsec, kNanosPerSecond);
  return Time{sec + carry, static_cast<std::int32_t>(nsec - carry * kNanosPerSecond)};
}

Time Time::FromUnixNano(std::int64_t nsec) { return FromUnix(0, nsec); }

Time Time::Now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec);
}

std::int64_t Time::UnixMilli() const { return sec * 1000 + nsec / 1'000'000; }

std::int64_t Time::UnixNano() const {
  // Counted in 128 bits because nanoseconds outgrow int64 for years past 2262 or before 1677.
  return clampToInt64(static_cast<__int128>(sec) * kNanosPerSecond + nsec);
}

Time Time::Add(Duration d) const {
  const std::int64_t ns = d.count();
  // Splitting d first keeps the nanosecond sum small; FromUnix borrows from the seconds when it is
  // negative.
  return FromUnix(sec + ns / kNanosPerSecond, std::int64_t{nsec} + ns % kNanosPerSecond);
}

Duration Time::Sub(const Time& other) const {
  // The nanosecond difference may be negative and then lowers the total: {5, 0} minus {3,
  // 500000000} is 1.5 seconds.
  const __int128 diff =
      static_cast<__int128>(sec - other.sec) * kNanosPerSecond + (nsec - other.nsec);
  return Duration(clampToInt64(diff));
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  // Multiples of d are counted from kZeroUnix, not from 1970, which decides where the boundaries
  // fall.
  const __int128 sinceZero = static_cast<__int128>(sec - kZeroUnix) * kNanosPerSecond + nsec;
  __int128 rem = sinceZero % d.count();
  // % takes the sign of the dividend. Adding d makes the step go back in time: 3 before the origin
  // with d 10 gives rem 7 and lands on 10 before it.
  if (rem < 0) rem += d.count();
  return Add(Duration(-static_cast<std::int64_t>(rem)));
}

std::string FormatRFC3339Nano(Time t) {
  // The fraction: nine digits without their trailing zeros (0 < nsec < 10^9 in a normalised
  // time), none for a whole second; then the zone.
  char tail[12];
  size_t n = 0;
  if (t.nsec != 0) {
    tail[n++] = '.';
    // Leading zeros carry the place value: 5000 becomes 000005000 and then .000005.
    putDigits(tail + n, t.nsec, 9);
    n += 9;
    while (tail[n - 1] == '0') --n;
  }
  tail[n++] = 'Z';
  char buf[kDateTimeSize + sizeof tail];
  if (!putDateTime(buf, t.sec)) return formatDateTime(t.sec).append(tail, n);
  std::memcpy(buf + kDateTimeSize, tail, n);
  return std::string(buf, kDateTimeSize + n);
}

std::string FormatRFC3339(Time t, int utcOffsetSeconds) {
  // The clock shown is the instant shifted by the offset, with the fraction of a second left out.
  // An offset of -12600 ends the text in -03:30.
  std::string out = formatDateTime(t.sec + utcOffsetSeconds);
  if (utcOffsetSeconds == 0) return out + "Z";
  const int abs = utcOffsetSeconds < 0 ? -utcOffsetSeconds : utcOffsetSeconds;
  return fmt::format("{}{}{:02d}:{:02d}", out, utcOffsetSeconds < 0 ? '-' : '+', abs / 3600,
                     abs / 60 % 60);
}

namespace {

// The form every stored time has, "2006-01-02T15:04:05[.digits]Z" with values in range, read
// without the general parser's steps; anything else is left to it (nullopt), which also words
// every error.
std::optional<Time> parseCanonicalUTC(std::string_view text) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (text.size() < kShape.size() + 1 || text.back() != 'Z') return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char c = text[i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return std::nullopt;
  }
  const auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  // The month tests must come before daysIn, which uses month to index its table.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59 || day < 1 ||
      day > daysIn(month, year)) {
    return std::nullopt;
  }
  std::int64_t nsec = 0;
  const std::string_view frac = text.substr(kShape.size(), text.size() - kShape.size() - 1);
  if (!frac.empty()) {
    if (frac.size() < 2 || frac[0] != '.') return std::nullopt;
    std::int64_t scale = kNanosPerSecond;
    for (size_t i = 1; i < frac.size(); ++i) {
      const char c = frac[i];
      if (c < '0' || c > '9') return std::nullopt;
      if (scale > 1) {  // digits past nanoseconds are dropped
        scale /= 10;
        nsec += (c - '0') * scale;
      }
    }
  }
  const std::int64_t local =
      daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return Time::FromUnix(local, nsec);
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view text) {
  if (auto t = parseCanonicalUTC(text)) return *t;
  static constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
  std::string_view rest = text;
  // rest is what remains unread, so the message quotes the text from the failing element on; elem
  // is the matching piece of kLayout.
  auto cannot = [&](std::string_view elem) {
    return Fail(NewError("parsing time {} as {}: cannot parse {} as {}", timeQuote(text),
                         timeQuote(kLayout), timeQuote(rest), timeQuote(elem)));
  };
  auto outOfRange = [&](std::string_view what) {
    return Fail(NewError("parsing time {}: {} out of range", timeQuote(text), what));
  };
  // Moves rest only on success, so an error quotes the whole element.
  auto digits = [&](size_t n, int& value) {
    if (rest.size() < n) return false;
    value = 0;
    for (size_t i = 0; i < n; ++i) {
      if (rest[i] < '0' || rest[i] > '9') return false;
      value = value * 10 + (rest[i] - '0');
    }
    rest.remove_prefix(n);
    return true;
  };
  auto literal = [&](char c) {
    if (rest.empty() || rest[0] != c) return false;
    rest.remove_prefix(1);
    return true;
  };

  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(4, year)) return cannot("2006");
  if (!literal('-')) return cannot("-");
  if (!digits(2, month)) return cannot("01");
  if (month < 1 || month > 12) return outOfRange("month");
  if (!literal('-')) return cannot("-");
  if (!digits(2, day)) return cannot("02");
  if (!literal('T')) return cannot("T");
  if (!digits(2, hour)) return cannot("15");
  if (hour > 23) return outOfRange("hour");
  if (!literal(':')) return cannot(":");
  if (!digits(2, minute)) return cannot("04");
  if (minute > 59) return outOfRange("minute");
  if (!literal(':')) return cannot(":");
  if (!digits(2, second)) return cannot("05");
  if (second > 59) return outOfRange("second");

  std::int64_t nsec = 0;
  // A point with no digit after it stays in rest and fails as a bad zone.
  if (rest.size() >= 2 && rest[0] == '.' && rest[1] >= '0' && rest[1] <= '9') {
    rest.remove_prefix(1);
    std::int64_t scale = kNanosPerSecond;
    while (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') {
      if (scale > 1) {  // digits past nanoseconds are dropped
        // Each digit is worth a tenth of the one before: .25 adds 2 * 100000000 and 5 * 10000000.
        scale /= 10;
        nsec += (rest[0] - '0') * scale;
      }
      rest.remove_prefix(1);
    }
  }

  int offset = 0;
  if (literal('Z')) {
  } else if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    // Kept for the error text, because the steps below may consume part of the offset before
    // failing.
    const std::string_view zone = rest;
    const int sign = rest[0] == '-' ? -1 : 1;
    rest.remove_prefix(1);
    int oh = 0, om = 0;
    if (!digits(2, oh) || !literal(':') || !digits(2, om)) {
      rest = zone;
      return cannot("Z07:00");
    }
    if (oh > 23 || om > 59) return outOfRange("time zone offset");
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return cannot("Z07:00");
  }
  if (!rest.empty()) {
    return Fail(NewError("parsing time {}: extra text: {}", timeQuote(text), timeQuote(rest)));
  }
  // Checked last, so malformed text is reported ahead of a day the month does not have.
  if (day < 1 || day > daysIn(month, year)) return outOfRange("day");

  const std::int64_t local =
      daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // An offset east of UTC is ahead of it, hence the subtraction: 12:00:00+02:00 is 10:00:00 UTC.
  return Time::FromUnix(local - offset, nsec);
}

std::string FormatDuration(Duration d) {
  // Filled from the end, with w at the first used byte. The longest result,
  // -2562047h47m16.854775808s, has 25 characters.
  char buf[32];
  size_t w = sizeof buf;
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  // Negated as unsigned, since the magnitude of the most negative value, 2^63, has no int64 form.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);

  if (u < static_cast<std::uint64_t>(kNanosPerSecond)) {
    // Below one second: the largest unit that keeps a leading digit ("1.5µs", "500ms").
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // µ, U+00B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::tie(w, u) = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Leaves the whole seconds in u, which the steps below divide down: 5400.5 seconds gives
    // 1h30m0.5s. Smaller units are written even when zero, so one hour is 1h0m0s.
    std::tie(w, u) = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  auto invalid = [&] { return Fail(NewError("time: invalid duration {}", timeQuote(text))); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    const size_t before = s.size();
    std::uint64_t v = 0;
    if (!leadingInt(s, v)) return invalid();
    const bool pre = s.size() != before;

    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t fracBefore = s.size();
      leadingFraction(s, f, scale);
      post = s.size() != fracBefore;
    }
    // Digits on one side of the point are enough, so .5s and 1.s pass and a lone point does not.
    if (!pre && !post) return invalid();

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Fail(NewError("time: missing unit in duration {}", timeQuote(text)));
    // The unit runs to the next digit or point, so groups need no separator: 1h30m reads as 1h,
    // then 30m.
    const std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    const std::uint64_t unit = unitNanos(unitText);
    if (unit == 0) {
      return Fail(
          NewError("time: unknown unit {} in duration {}", timeQuote(unitText), timeQuote(text)));
    }
    if (v > kMaxMagnitude / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For 1.5h f is 5 and scale 10, which adds 5 * 360000000000 to the 3600000000000 of the
      // whole hour.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    total += v;
    if (total > kMaxMagnitude) return invalid();
  }
  // A total of 2^63 is allowed here, as it negates to the smallest int64 value.
  if (neg) return Duration(static_cast<std::int64_t>(~total + 1));
  if (total > kMaxMagnitude - 1) return invalid();
  return Duration(static_cast<std::int64_t>(total));
}

}  // namespace velk::base
