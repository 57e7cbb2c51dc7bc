/*
 * Condenses the daemon's sessions, counters and health flags into six dashboard sections and
 * converts these to and from JSON. `Build` does all the deriving, measuring against the one `Now`
 * of its input; the JSON functions only carry the finished values. Reading passes a single
 * `SectionReader` from section to section, so the first error survives to the end and is the one
 * returned. The member names in `ToJson` and `FromJson` must stay in step, since nothing ties them
 * together.
 */
#include "dashboard/dashboard.hpp"

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"

namespace velk::dashboard {
namespace {

using base::Error;
using base::Json;
using base::OrderedJson;

// The cast truncates toward zero: 59.9 seconds give 59, and both 0.9 and -0.9 give 0.
std::int64_t wholeSeconds(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

OrderedJson timeJson(base::Time t) { return base::FormatRFC3339Nano(t); }

// The section `key` of `parent`; an absent or null section reads as one without members.
const Json& sectionOf(const Json& parent, std::string_view key) {
  // Static because the function returns a reference, which must stay valid after the call.
  static const Json empty = Json::object();
  const Json* member = base::Member(parent, key);
  return member != nullptr && !member->is_null() ? *member : empty;
}

// Reads the members of one section object, keeping the first error. A section that is not an
// object fails with a type error naming its section record. A reader made with `Next` or `Sub`
// after a failure keeps that failure and reads nothing.
class SectionReader : public base::MemberReader {
 public:
  SectionReader(const Json& parent, std::string_view key, std::string_view type,
                Error before = {})
      : MemberReader(sectionOf(parent, key)) {
    // An earlier error takes precedence over a wrong type in this section, which is how the first
    // failure is kept.
    if (before) {
      err = std::move(before);
    } else if (!object().is_object()) {
      err = base::UnmarshalTypeError(base::KindName(object()),
                                     "Go value of type dashboard." + std::string(type),
                                     std::string(key));
    }
  }

  // The reader of the section `key` of `parent` (`Next`) or of this section (`Sub`).
  SectionReader Next(const Json& parent, std::string_view key, std::string_view type) const {
    return SectionReader(parent, key, type, err);
  }
  SectionReader Sub(std::string_view key, std::string_view type) const {
    return Next(object(), key, type);
  }
};

}  // namespace

Payload Build(const Input& input) {
  const base::Time now = input.Now;
  const base::Time horizon = now.Add(kExpiringSoonHorizon);
  // Only an absent lease list falls back to the sessions; one that is present but empty is used as
  // it is and gives zero leases.
  const std::vector<Session>& leases = input.Leases ? *input.Leases : input.Sessions;

  Payload out;
  for (const Session& s : leases) {
    // The window excludes now and includes its end: at 12:00, leases ending at 12:01 and 12:30
    // count, while those ending at 12:00 or 12:31 do not.
    if (s.ExpiresAt.After(now) && !s.ExpiresAt.After(horizon)) ++out.Leases.ExpiringSoon;
  }
  out.Leases.ActiveCount = static_cast<std::int64_t>(leases.size());

  std::optional<std::int64_t> leastIdle;
  for (const Session& s : input.Sessions) {
    // Expired sessions affect neither the last unlock time nor the idle countdown.
    if (!s.ExpiresAt.After(now)) continue;
    if (!out.Vault.LastUnlockedAt || s.OpenedAt.After(*out.Vault.LastUnlockedAt)) {
      out.Vault.LastUnlockedAt = s.OpenedAt;
    }
    // Seconds until the idle window closes: last seen at 11:50 with a 15 minute TTL, at 12:00,
    // leaves 300. Less than one whole second is passed over, so it cannot hide a longer remainder
    // in another session.
    const std::int64_t left = wholeSeconds(s.LastSeenAt.Add(input.IdleTTL).Sub(now));
    if (left >= 1 && (!leastIdle || left < *leastIdle)) leastIdle = left;
  }
  out.Vault.IdleRelockInS = leastIdle.value_or(0);
  // The state depends on the list alone, without the expiry test above, so a list holding only
  // expired sessions reads as "unlocked" with no last unlock time.
  out.Vault.State = input.Sessions.empty() ? "locked" : "unlocked";

  out.Approvals = {input.PendingApprovals, input.OldestPendingAgeS};
  // The flag is inverted here: a degraded audit becomes `ChainOK` false.
  out.Audit = {!input.AuditDegraded, input.LastVerifiedAt};
  out.Integrations = {input.IntegrationsOK, input.IntegrationsDegraded, input.IntegrationsKnown};
  // A start time ahead of now, as after a clock change, would give a negative uptime; it is
  // clamped to 0.
  out.Daemon.UptimeS = std::max<std::int64_t>(0, wholeSeconds(now.Sub(input.StartedAt)));
  out.Daemon.Version = input.Version;
  out.Daemon.HTTPListener = {input.HTTPHost, input.HTTPPort};
  out.Daemon.HTTPError = input.HTTPError;
  return out;
}

OrderedJson ToJson(const Payload& v) {
  OrderedJson vault = OrderedJson::object();
  vault["state"] = v.Vault.State;
  if (v.Vault.LastUnlockedAt) vault["last_unlocked_at"] = timeJson(*v.Vault.LastUnlockedAt);
  vault["idle_relock_in_s"] = v.Vault.IdleRelockInS;

  OrderedJson leases = OrderedJson::object();
  leases["active_count"] = v.Leases.ActiveCount;
  leases["expiring_soon"] = v.Leases.ExpiringSoon;

  OrderedJson approvals = OrderedJson::object();
  approvals["pending_count"] = v.Approvals.PendingCount;
  approvals["oldest_age_s"] = v.Approvals.OldestAgeS;

  OrderedJson audit = OrderedJson::object();
  audit["chain_ok"] = v.Audit.ChainOK;
  if (v.Audit.LastVerifiedAt) audit["last_verified_at"] = timeJson(*v.Audit.LastVerifiedAt);

  OrderedJson integrations = OrderedJson::object();
  integrations["ok_count"] = v.Integrations.OKCount;
  integrations["degraded_count"] = v.Integrations.DegradedCount;
  integrations["known"] = v.Integrations.Known;

  OrderedJson listener = OrderedJson::object();
  listener["host"] = v.Daemon.HTTPListener.Host;
  listener["port"] = v.Daemon.HTTPListener.Port;
  OrderedJson daemon = OrderedJson::object();
  daemon["uptime_s"] = v.Daemon.UptimeS;
  daemon["version"] = v.Daemon.Version;
  daemon["http_listener"] = std::move(listener);
  // Left out when empty, so a reader can take the member's presence as a sign that the HTTP side
  // has an error.
  if (!v.Daemon.HTTPError.empty()) daemon["http_error"] = v.Daemon.HTTPError;

  OrderedJson j = OrderedJson::object();
  j["vault"] = std::move(vault);
  j["leases"] = std::move(leases);
  j["approvals"] = std::move(approvals);
  j["audit"] = std::move(audit);
  j["integrations"] = std::move(integrations);
  j["daemon"] = std::move(daemon);
  return j;
}

OrderedJson ResponseJson(const Payload& v) {
  OrderedJson j = OrderedJson::object();
  // Set before the merge because the ordered object keeps insertion order, which puts the schema
  // number first.
  j["_schema"] = 1;
  OrderedJson payload = ToJson(v);
  for (auto& [key, value] : payload.items()) j[key] = std::move(value);
  return j;
}

Error FromJson(const Json& obj, Payload& out) {
  // Null is let through and reads as an object without sections; other non-objects, such as an
  // array, are refused here.
  if (!obj.is_null() && !obj.is_object()) {
    return base::UnmarshalTypeError(base::KindName(obj), "Go value of type dashboard.Payload");
  }

  SectionReader section(obj, "vault", "Vault");
  section.Str("state", out.Vault.State);
  section.TimeText("last_unlocked_at", out.Vault.LastUnlockedAt);
  section.Int("idle_relock_in_s", out.Vault.IdleRelockInS);

  // `Next` hands the error so far to the new reader, so the calls need no check in between. After
  // a failure, sections already read stay in `out`.
  section = section.Next(obj, "leases", "Leases");
  section.Int("active_count", out.Leases.ActiveCount);
  section.Int("expiring_soon", out.Leases.ExpiringSoon);

  section = section.Next(obj, "approvals", "Approvals");
  section.Int("pending_count", out.Approvals.PendingCount);
  section.Int("oldest_age_s", out.Approvals.OldestAgeS);

  section = section.Next(obj, "audit", "Audit");
  section.Bool("chain_ok", out.Audit.ChainOK);
  section.TimeText("last_verified_at", out.Audit.LastVerifiedAt);

  section = section.Next(obj, "integrations", "Integrations");
  section.Int("ok_count", out.Integrations.OKCount);
  section.Int("degraded_count", out.Integrations.DegradedCount);
  section.Bool("known", out.Integrations.Known);

  section = section.Next(obj, "daemon", "Daemon");
  section.Int("uptime_s", out.Daemon.UptimeS);
  section.Str("version", out.Daemon.Version);
  section.Str("http_error", out.Daemon.HTTPError);
  // The listener is nested in the daemon section, so this comes after the other daemon members:
  // from here on `section` looks names up in the listener object.
  section = section.Sub("http_listener", "HTTPListener");
  section.Str("host", out.Daemon.HTTPListener.Host);
  section.Int("port", out.Daemon.HTTPListener.Port);
  return section.err;
}

}  // namespace velk::dashboard
