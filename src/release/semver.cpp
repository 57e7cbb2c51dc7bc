/*
 * Parses release version texts into records, orders them, and decides whether one version may
 * replace another. CheckUpgrade drives the rest: it parses both texts, checks the target's
 * characters, and then compares the two records. Comparison goes through the core numbers first
 * and reaches the pre-release identifiers only when those are equal. Nothing is shared between
 * calls, and failures come back as error values.
 */
#include "release/semver.hpp"

#include <charconv>
#include <optional>
#include <vector>

#include "base/quote.hpp"
#include "base/text.hpp"
#include "release/artifacts.hpp"

namespace velk::release {
namespace {

// A decimal number that fits 64 bits; the text of the conversion error otherwise.
base::Result<std::uint64_t> parseNumber(std::string_view part) {
  // An empty part comes from texts such as "1..3", whose middle component has no digits.
  if (part.empty()) return base::Fail(base::Error::New("invalid syntax"));
  for (char c : part) {
    if (c < '0' || c > '9') return base::Fail(base::Error::New("invalid syntax"));
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Too many digits get their own message: 18446744073709551615 is accepted, and
  // 18446744073709551616 is out of range.
  if (ec == std::errc::result_out_of_range) {
    return base::Fail(base::Error::New("value out of range"));
  }
  if (ec != std::errc() || end != part.data() + part.size()) {
    return base::Fail(base::Error::New("invalid syntax"));
  }
  return value;
}

// A signed decimal identifier ("+" or "-" allowed in front), or nothing.
std::optional<std::int64_t> numericIdentifier(std::string_view id) {
  // The sign is taken off by hand because std::from_chars does not accept a leading "+".
  std::string_view digits = id;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Text after the digits, or a value beyond 64 bits, means "not numeric", so comparePrerelease
  // then orders the identifier as text.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return negative ? -value : value;
}

// std::string_view and std::string comparisons may return any magnitude, while callers expect
// exactly -1, 0 or 1.
int sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

bool isVersionChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '+' || c == '-';
}

}  // namespace

base::Result<SemVer> ParseSemVer(std::string_view s) {
  std::string trimmed = base::TrimSpace(s);
  std::string_view t = trimmed;
  if (!t.empty() && t.front() == 'v') t.remove_prefix(1);
  if (t.empty()) return base::Fail(base::Errorf(ErrInvalidVersion, "{}: empty", ErrInvalidVersion));
  // Build metadata goes first, since it may itself hold a "-": "1.2.3+a-b" has no pre-release
  // part.
  if (size_t plus = t.find('+'); plus != std::string_view::npos) t = t.substr(0, plus);
  SemVer v;
  // The first "-" divides the text, so "1.2.3-rc-1" gives the core "1.2.3" and the pre-release
  // "rc-1".
  if (size_t dash = t.find('-'); dash != std::string_view::npos) {
    v.Prerelease = std::string(t.substr(dash + 1));
    t = t.substr(0, dash);
  }
  std::vector<std::string> parts = base::Split(t, ".");
  if (parts.size() != 3) {
    return base::Fail(base::Errorf(ErrInvalidVersion, "{}: {} must have MAJOR.MINOR.PATCH",
                                   ErrInvalidVersion, base::Quote(s)));
  }
  // The order matches the text, and the component number in the error counts from 0.
  std::uint64_t* fields[] = {&v.Major, &v.Minor, &v.Patch};
  for (size_t i = 0; i < 3; ++i) {
    auto n = parseNumber(parts[i]);
    if (!n) {
      return base::Fail(base::Errorf(ErrInvalidVersion, "{}: {} component {}: parsing {}: {}",
                                     ErrInvalidVersion, base::Quote(s), i, base::Quote(parts[i]),
                                     n.error()));
    }
    *fields[i] = *n;
  }
  return v;
}

int comparePrerelease(std::string_view x, std::string_view y) {
  std::vector<std::string> a = base::Split(x, ".");
  std::vector<std::string> b = base::Split(y, ".");
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) continue;
    auto na = numericIdentifier(a[i]);
    auto nb = numericIdentifier(b[i]);
    // Compared as numbers, "rc.2" comes before "rc.10"; as text it would come after. Different
    // spellings of one number, such as "1" and "01", tie and leave the decision to the next
    // identifier.
    if (na && nb) {
      if (*na == *nb) continue;
      return *na < *nb ? -1 : 1;
    }
    // A numeric identifier ranks below a textual one, so "1.0.0-1" is lower than "1.0.0-rc".
    if (na) return -1;
    if (nb) return 1;
    return sign(a[i].compare(b[i]));
  }
  // All shared identifiers tied, so the longer list is higher: "rc" is lower than "rc.1".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int SemVer::Compare(const SemVer& o) const {
  const std::uint64_t mine[] = {Major, Minor, Patch};
  const std::uint64_t theirs[] = {o.Major, o.Minor, o.Patch};
  for (size_t i = 0; i < 3; ++i) {
    if (mine[i] != theirs[i]) return mine[i] < theirs[i] ? -1 : 1;
  }
  if (Prerelease == o.Prerelease) return 0;
  // With equal core numbers a release outranks its pre-releases: "1.0.0" is higher than
  // "1.0.0-rc.1".
  if (Prerelease.empty()) return 1;
  if (o.Prerelease.empty()) return -1;
  return comparePrerelease(Prerelease, o.Prerelease);
}

std::string SemVer::String() const {
  std::string out = fmt::format("{}.{}.{}", Major, Minor, Patch);
  if (!Prerelease.empty()) out += "-" + Prerelease;
  return out;
}

base::Error CheckUpgrade(std::string_view current, std::string_view target) {
  auto cur = ParseSemVer(current);
  if (!cur) return base::Errorf(cur.error(), "current version: {}", cur.error());
  auto tgt = ParseSemVer(target);
  if (!tgt) return base::Errorf(tgt.error(), "target version: {}", tgt.error());
  // Parsing accepts any character after the first "-" and discards what follows "+", so
  // "1.2.3-a/b" gets this far and is refused here for its "/".
  std::string text = base::TrimSpace(target);
  for (char c : text) {
    if (!isVersionChar(c)) {
      return base::Errorf(ErrInvalidVersion,
                          "target version: {}: {} may hold only letters, digits, \".\", \"+\" "
                          "and \"-\"",
                          ErrInvalidVersion, base::Quote(target));
    }
  }
  int c = cur->Compare(*tgt);
  if (c == 0) {
    return base::Errorf(ErrDowngrade, "{}: already at {}", ErrDowngrade, tgt->String());
  }
  if (c > 0) {
    return base::Errorf(ErrDowngrade, "{}: {} is older than installed {}", ErrDowngrade,
                        tgt->String(), cur->String());
  }
  return {};
}

}  // namespace velk::release
