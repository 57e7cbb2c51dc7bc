// The approvals view and the JSON form of its records.
#include "approvals/approvals.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/text.hpp"

namespace velk::approvals {

namespace {

using base::Error;
using base::Json;
using base::OrderedJson;

// A copy that reads "expired" when it is pending and `now` is past a set expiry.
Approval normalizeExpired(base::Time now, const Approval& a) {
  Approval out = a;
  if (out.Status == kStatusPending && !out.ExpiresAt.IsZero() && now.After(out.ExpiresAt)) {
    out.Status = std::string(kStatusExpired);
  }
  return out;
}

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
  if (now.IsZero()) now = base::Now();
  const std::string statusFilter = base::TrimSpace(status);
  const std::string requesterFilter = base::TrimSpace(requester);

  Response out;
  for (const Approval& a : approvals) {
    Approval view = normalizeExpired(now, a);
    if (view.Status == kStatusPending) {
      ++out.PendingCount;
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now.Sub(view.RequestedAt));
      out.OldestPendingAgeSeconds =
          std::max<std::int64_t>(out.OldestPendingAgeSeconds, age.count());
    }
    if (!statusFilter.empty() && view.Status != statusFilter) continue;
    if (!requesterFilter.empty() && view.RequesterConsumerID != requesterFilter) continue;
    out.Approvals.push_back(std::move(view));
  }
  std::stable_sort(out.Approvals.begin(), out.Approvals.end(), listedBefore);
  return out;
}

OrderedJson ToJson(const Decision& v) {
  OrderedJson j = OrderedJson::object();
  if (v.GrantedTTLSeconds != 0) j["granted_ttl_s"] = v.GrantedTTLSeconds;
  if (!v.Scope.empty()) j["scope"] = v.Scope;
  if (!v.Reason.empty()) j["reason"] = v.Reason;
  return j;
}

OrderedJson ToJson(const Approval& v) {
  OrderedJson j = OrderedJson::object();
  j["id"] = v.ID;
  j["secret_id"] = v.SecretID;
  j["requester_consumer_id"] = v.RequesterConsumerID;
  if (!v.RequesterVerifier.empty()) j["requester_verifier"] = v.RequesterVerifier;
  j["requested_scope"] = v.RequestedScope;
  j["requested_ttl_s"] = v.RequestedTTLSeconds;
  j["requested_at"] = base::FormatRFC3339Nano(v.RequestedAt);
  j["expires_at"] = base::FormatRFC3339Nano(v.ExpiresAt);
  j["status"] = v.Status;
  if (v.Decision) j["decision"] = ToJson(*v.Decision);
  if (!v.DecidedByActor.empty()) j["decided_by_actor"] = v.DecidedByActor;
  j["decided_at"] = base::FormatRFC3339Nano(v.DecidedAt);
  return j;
}

OrderedJson ToJson(const Response& v) {
  OrderedJson list = OrderedJson::array();
  for (const Approval& a : v.Approvals) list.push_back(ToJson(a));
  OrderedJson j = OrderedJson::object();
  j["approvals"] = std::move(list);
  j["pending_count"] = v.PendingCount;
  j["oldest_pending_age_s"] = v.OldestPendingAgeSeconds;
  return j;
}

Error FromJson(const Json& j, Decision& out) {
  base::MemberReader r(j, "object");
  Decision d;
  r.Int("granted_ttl_s", d.GrantedTTLSeconds);
  r.Str("scope", d.Scope);
  r.Str("reason", d.Reason);
  if (r.err) return r.err;
  out = std::move(d);
  return {};
}

Error FromJson(const Json& j, Approval& out) {
  base::MemberReader r(j, "object");
  Approval a;
  r.Str("id", a.ID);
  r.Str("secret_id", a.SecretID);
  r.Str("requester_consumer_id", a.RequesterConsumerID);
  r.Str("requester_verifier", a.RequesterVerifier);
  r.Str("requested_scope", a.RequestedScope);
  r.Int("requested_ttl_s", a.RequestedTTLSeconds);
  r.TimeText("requested_at", a.RequestedAt);
  r.TimeText("expires_at", a.ExpiresAt);
  r.Str("status", a.Status);
  if (r.err) return r.err;
  if (const Json* d = r.Find("decision")) {
    a.Decision.emplace();
    if (Error e = FromJson(*d, *a.Decision)) return e;
  }
  r.Str("decided_by_actor", a.DecidedByActor);
  r.TimeText("decided_at", a.DecidedAt);
  if (r.err) return r.err;
  out = std::move(a);
  return {};
}

Error FromJson(const Json& j, Response& out) {
  base::MemberReader r(j, "object");
  Response resp;
  if (const Json* list = r.FindArray("approvals", "array")) {
    for (const Json& item : *list) {
      Approval a;
      if (Error e = FromJson(item, a)) return e;
      resp.Approvals.push_back(std::move(a));
    }
  }
  r.Int("pending_count", resp.PendingCount);
  r.Int("oldest_pending_age_s", resp.OldestPendingAgeSeconds);
  if (r.err) return r.err;
  out = std::move(resp);
  return {};
}

}  // namespace velk::approvals
