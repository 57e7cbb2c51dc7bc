// Leases: the operator's view of the daemon's broker sessions, and their paged listing.
//
// Every session that is not internal shows as one lease, active while the session lives and
// kept with status "revoked" or "expired" afterwards. `List` filters, orders and pages any
// list of leases; it never touches the session store. Plain values and pure functions: safe to
// use from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace velk::leases {

// The largest page, and the page size when none (or one below 1) is asked for.
inline constexpr std::int64_t kMaxPageSize = 100;

// One lease; every member is always written.
struct Lease {
  std::string ID;          // "id": the session's id
  std::string SecretID;    // "secret_id"
  std::string ConsumerID;  // "consumer_id"
  base::Time GrantedAt;    // "granted_at"
  base::Time ExpiresAt;    // "expires_at"
  base::Time LastUsedAt;   // "last_used_at"
  std::string Scope;       // "scope"
  std::string Status;      // "status": "active", "revoked" or "expired"

  friend bool operator==(const Lease&, const Lease&) = default;
};

// One page of a listing.
struct Response {
  std::vector<Lease> Leases;  // "leases": always written, [] when empty
  std::int64_t Total = 0;     // "total": leases that pass the filters, over all pages
  bool HasMore = false;       // "has_more"
  std::string NextCursor;     // "next_cursor": left out when empty (set only with has_more)

  friend bool operator==(const Response&, const Response&) = default;
};

// The page of `leases` at `cursor`:
// - kept: the trimmed `consumerID` and `status` must match exactly when not empty; a positive
//   `expiringWithin` keeps only active leases ending in [now, now + expiringWithin];
// - ordered: newer `GrantedAt` first, then by id in byte order (stable);
// - paged: from `cursorStart`, at most `limit` leases (below 1 means 100, above 100 counts
//   as 100); the next cursor is the stable cursor of the page's last lease when more follow.
// `now` is the moment judged at (the caller's clock).
Response List(const std::vector<Lease>& leases, std::string_view consumerID,
              std::string_view status, base::Duration expiringWithin, std::string_view cursor,
              std::int64_t limit, base::Time now);

// Where a page starts in the filtered, sorted list: an offset cursor (a decimal integer,
// negative giving 0, capped at the list's size), or a stable cursor "<granted_at ns>|<id>"
// giving the position just after that lease. Anything else, or a lease no longer in the list,
// starts at 0.
std::size_t cursorStart(const std::vector<Lease>& leases, std::string_view cursor);

// `GrantedAt` in nanoseconds since 1970 in decimal, "|", then the id.
std::string stableCursor(const Lease& lease);

// Members in declaration order.
base::OrderedJson ToJson(const Lease& v);
base::OrderedJson ToJson(const Response& v);
// Members found without regard to case, unknown ones ignored, null read as empty.
base::Error FromJson(const base::Json& j, Lease& out);
base::Error FromJson(const base::Json& j, Response& out);

}  // namespace velk::leases
