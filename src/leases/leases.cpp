/*
 * Turns a list of leases into one filtered, sorted page and maps leases and pages to and from
 * JSON. `List` filters and sorts copies, asks `cursorStart` where the page begins, and ends with a
 * `stableCursor` that the next call hands back. That cursor is looked up in the newly filtered
 * list, so a client should keep the same filters from page to page.
 */
#include "leases/leases.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/record.hpp"
#include "base/text.hpp"

namespace velk::leases {
namespace {

using base::Error;
using base::Json;
using base::OrderedJson;

// A decimal 64-bit integer with an optional sign and nothing else.
std::optional<std::int64_t> parseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // `from_chars` takes a minus sign but no plus, so the sign is stripped and only a minus is put
  // back: "+5" is parsed as "5", "-5" as it stands.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number beyond 64 bits gives nothing rather than a clamped value.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool keptByFilters(const Lease& lease, const std::string& consumer, const std::string& status,
                   base::Duration window, base::Time now) {
  if (!consumer.empty() && lease.ConsumerID != consumer) return false;
  if (!status.empty() && lease.Status != status) return false;
  // A zero or negative window switches this filter off. Both ends are included: a lease that
  // expires exactly at `now` is kept.
  if (window.count() > 0) {
    if (lease.Status != "active") return false;
    if (lease.ExpiresAt.Before(now) || lease.ExpiresAt.After(now.Add(window))) return false;
  }
  return true;
}

}  // namespace

Response List(const std::vector<Lease>& leases, std::string_view consumerID,
              std::string_view status, base::Duration expiringWithin, std::string_view cursor,
              std::int64_t limit, base::Time now) {
  if (limit < 1 || limit > kMaxPageSize) limit = kMaxPageSize;
  const std::string consumer = base::TrimSpace(consumerID);
  const std::string wanted = base::TrimSpace(status);

  std::vector<Lease> kept;
  for (const Lease& lease : leases) {
    if (keptByFilters(lease, consumer, wanted, expiringWithin, now)) kept.push_back(lease);
  }
  // Grant times can be equal, so the id settles ties; without it the order, and so the pages,
  // would depend on the order of the input.
  std::stable_sort(kept.begin(), kept.end(), [](const Lease& a, const Lease& b) {
    if (a.GrantedAt != b.GrantedAt) return a.GrantedAt > b.GrantedAt;
    return a.ID < b.ID;
  });

  const std::size_t total = kept.size();
  const std::size_t start = cursorStart(kept, cursor);
  // `start` is at most `total` and `limit` at most 100, so the sum can pass the end of the list,
  // which the `min` below cuts off. With 250 leases, start 200 and limit 100, `end` is 300, the
  // page holds 50 and `HasMore` is false.
  const std::size_t end = start + static_cast<std::size_t>(limit);
  Response out;
  out.Total = static_cast<std::int64_t>(total);
  out.Leases.assign(kept.begin() + static_cast<std::ptrdiff_t>(std::min(start, total)),
                    kept.begin() + static_cast<std::ptrdiff_t>(std::min(end, total)));
  out.HasMore = end < total;
  if (out.HasMore && !out.Leases.empty()) out.NextCursor = stableCursor(out.Leases.back());
  return out;
}

std::size_t cursorStart(const std::vector<Lease>& leases, std::string_view cursor) {
  const std::string trimmed = base::TrimSpace(cursor);
  if (trimmed.empty()) return 0;
  // A plain number is tried first; a stable cursor never parses as one because of its bar.
  if (auto offset = parseInt64(trimmed)) {
    if (*offset < 0) return 0;
    return std::min(static_cast<std::size_t>(*offset), leases.size());
  }
  // Splits at the first bar, so an id that itself contains a bar stays whole. A cursor with
  // nothing after the bar starts from the beginning.
  const std::size_t bar = trimmed.find('|');
  if (bar == std::string::npos || bar + 1 == trimmed.size()) return 0;
  auto nanos = parseInt64(std::string_view(trimmed).substr(0, bar));
  if (!nanos) return 0;
  const std::string_view id = std::string_view(trimmed).substr(bar + 1);
  for (std::size_t i = 0; i < leases.size(); ++i) {
    // Both the id and the grant time must match, so a lease with the same id but another grant
    // time does not count as the cursor's lease.
    if (leases[i].ID == id && leases[i].GrantedAt.UnixNano() == *nanos) return i + 1;
  }
  return 0;
}

std::string stableCursor(const Lease& lease) {
  return std::to_string(lease.GrantedAt.UnixNano()) + "|" + lease.ID;
}

// The members of each record, in order.

template <typename V, base::RecordOf<Lease> R>
void Describe(V& v, R& r) {
  v.Str("id", r.ID);
  v.Str("secret_id", r.SecretID);
  v.Str("consumer_id", r.ConsumerID);
  v.TimeText("granted_at", r.GrantedAt);
  v.TimeText("expires_at", r.ExpiresAt);
  v.TimeText("last_used_at", r.LastUsedAt);
  v.Str("scope", r.Scope);
  v.Str("status", r.Status);
}

template <typename V, base::RecordOf<Response> R>
void Describe(V& v, R& r) {
  v.RecordList("leases", r.Leases, "[]leases.Lease");
  v.Int("total", r.Total);
  v.Bool("has_more", r.HasMore);
  v.Str("next_cursor", r.NextCursor, base::Empty::omit);
}

OrderedJson ToJson(const Lease& v) { return base::WriteRecord(v); }
OrderedJson ToJson(const Response& v) { return base::WriteRecord(v); }

// A value that is neither null nor an object fails with "json: cannot unmarshal <kind> into Go
// value of type <type>"; null leaves `out` as it is.
Error FromJson(const Json& j, Lease& out) {
  return base::ReadRecordUnlessNull(j, out, "Go value of type leases.Lease");
}
Error FromJson(const Json& j, Response& out) {
  return base::ReadRecordUnlessNull(j, out, "Go value of type leases.Response");
}

}  // namespace velk::leases
