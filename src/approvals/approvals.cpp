// The approvals view and the JSON form of its records.
#include "approvals/approvals.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "base/text.hpp"

namespace velk::approvals {

namespace {

using base::Empty;
using base::Error;
using base::Json;
using base::OrderedJson;

// A copy that reads "expired" when it is pending and `now` is past a set expiry.
Approval normalizeExpired(base::Time now, const Approval& a) {
  // List takes the queue as const, so the expiry shows only in this copy; the caller's record
  // keeps its status.
  Approval out = a;
  // The comparison is strict: a request that expires at 12:00:00 is still pending at exactly
  // 12:00:00 and reads expired just after it. Other statuses pass unchanged, even when their
  // expiry is past.
  if (out.Status == kStatusPending && !out.ExpiresAt.IsZero() && now.After(out.ExpiresAt)) {
    out.Status = std::string(kStatusExpired);
  }
  return out;
}

// List sorts copies whose expiry is already applied. Pending against not pending decides first, so
// a pending request from 10:05 precedes an expired one from 10:00; the remaining statuses rank
// alike and fall through to time and id.
bool listedBefore(const Approval& a, const Approval& b) {
  const bool aPending = a.Status == kStatusPending;
  const bool bPending = b.Status == kStatusPending;
  if (aPending != bPending) return aPending;
  if (a.RequestedAt != b.RequestedAt) return a.RequestedAt < b.RequestedAt;
  return a.ID < b.ID;
}

}  // namespace

Response List(const std::vector<Approval>& approvals, std::string_view status,
              std::string_view requester, base::Time now) {
  const std::string statusFilter = base::TrimSpace(status);
  const std::string requesterFilter = base::TrimSpace(requester);

  Response out;
  for (const Approval& a : approvals) {
    Approval view = normalizeExpired(now, a);
    // Counting comes before the filters below, so a filter leaves the totals of the queue
    // unchanged. A request that has just turned expired in `view` no longer counts.
    if (view.Status == kStatusPending) {
      ++out.PendingCount;
      // The cast drops the fraction: 89.9 seconds gives 89. A request time later than `now` gives
      // a negative age, which the maximum with the starting 0 discards.
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now.Sub(view.RequestedAt));
      out.OldestPendingAgeSeconds =
          std::max<std::int64_t>(out.OldestPendingAgeSeconds, age.count());
    }
    // The filter sees the status after expiry, so "expired" also finds requests still stored as
    // pending.
    if (!statusFilter.empty() && view.Status != statusFilter) continue;
    if (!requesterFilter.empty() && view.RequesterConsumerID != requesterFilter) continue;
    out.Approvals.push_back(std::move(view));
  }
  std::stable_sort(out.Approvals.begin(), out.Approvals.end(), listedBefore);
  return out;
}

// The members of each record, in order.

template <typename V, base::RecordOf<Decision> R>
void Describe(V& v, R& r) {
  v.Int("granted_ttl_s", r.GrantedTTLSeconds, Empty::omit);
  v.Str("scope", r.Scope, Empty::omit);
  v.Str("reason", r.Reason, Empty::omit);
}

template <typename V, base::RecordOf<Approval> R>
void Describe(V& v, R& r) {
  v.Str("id", r.ID);
  v.Str("secret_id", r.SecretID);
  v.Str("requester_consumer_id", r.RequesterConsumerID);
  v.Str("requester_verifier", r.RequesterVerifier, Empty::omit);
  v.Str("requested_scope", r.RequestedScope);
  v.Int("requested_ttl_s", r.RequestedTTLSeconds);
  v.TimeText("requested_at", r.RequestedAt);
  v.TimeText("expires_at", r.ExpiresAt);
  v.Str("status", r.Status);
  v.Record("decision", r.Decision);
  v.Str("decided_by_actor", r.DecidedByActor, Empty::omit);
  v.TimeText("decided_at", r.DecidedAt);
}

template <typename V, base::RecordOf<Response> R>
void Describe(V& v, R& r) {
  v.RecordList("approvals", r.Approvals, "array");
  v.Int("pending_count", r.PendingCount);
  v.Int("oldest_pending_age_s", r.OldestPendingAgeSeconds);
}

// Writing and reading share the Describe member lists above, so a key renamed there changes both
// directions.
OrderedJson ToJson(const Decision& v) { return base::WriteRecord(v); }
OrderedJson ToJson(const Approval& v) { return base::WriteRecord(v); }
OrderedJson ToJson(const Response& v) { return base::WriteRecord(v); }
Error FromJson(const Json& j, Decision& out) { return base::ReadRecord(j, out, "object"); }
Error FromJson(const Json& j, Approval& out) { return base::ReadRecord(j, out, "object"); }
Error FromJson(const Json& j, Response& out) { return base::ReadRecord(j, out, "object"); }

}  // namespace velk::approvals
