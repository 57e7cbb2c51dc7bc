// The dashboard: six small sections (vault, leases, approvals, audit, integrations, daemon)
// that summarise the daemon's state for the status reply and the companion application.
//
// `Build` is pure: it reads only its `Input` (and the clock when the input has no time) and
// never fails. The daemon fills the input from its stores. Plain values: safe to use from
// several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace velk::dashboard {

// How far ahead a lease counts as expiring soon.
inline constexpr base::Duration kExpiringSoonHorizon = std::chrono::minutes(30);

struct Vault {
  std::string State;                         // "state": "unlocked" or "locked"
  std::optional<base::Time> LastUnlockedAt;  // "last_unlocked_at", left out when absent
  std::int64_t IdleRelockInS = 0;            // "idle_relock_in_s"

  friend bool operator==(const Vault&, const Vault&) = default;
};

struct Leases {
  std::int64_t ActiveCount = 0;   // "active_count"
  std::int64_t ExpiringSoon = 0;  // "expiring_soon"

  friend bool operator==(const Leases&, const Leases&) = default;
};

struct Approvals {
  std::int64_t PendingCount = 0;  // "pending_count"
  std::int64_t OldestAgeS = 0;    // "oldest_age_s"

  friend bool operator==(const Approvals&, const Approvals&) = default;
};

struct Audit {
  bool ChainOK = false;                      // "chain_ok"
  std::optional<base::Time> LastVerifiedAt;  // "last_verified_at", left out when absent

  friend bool operator==(const Audit&, const Audit&) = default;
};

struct Integrations {
  std::int64_t OKCount = 0;        // "ok_count"
  std::int64_t DegradedCount = 0;  // "degraded_count"
  bool Known = false;              // "known"

  friend bool operator==(const Integrations&, const Integrations&) = default;
};

struct HTTPListener {
  std::string Host;       // "host"
  std::int64_t Port = 0;  // "port"

  friend bool operator==(const HTTPListener&, const HTTPListener&) = default;
};

struct Daemon {
  std::int64_t UptimeS = 0;  // "uptime_s"
  std::string Version;       // "version"
  dashboard::HTTPListener
      HTTPListener;  // "http_listener": empty while the HTTP side is not serving
  // "http_error", left out when empty: why the HTTP side is not serving (the daemon then
  // serves its socket alone).
  std::string HTTPError;

  friend bool operator==(const Daemon&, const Daemon&) = default;
};

// The six sections.
struct Payload {
  dashboard::Vault Vault;                // "vault"
  dashboard::Leases Leases;              // "leases"
  dashboard::Approvals Approvals;        // "approvals"
  dashboard::Audit Audit;                // "audit"
  dashboard::Integrations Integrations;  // "integrations"
  dashboard::Daemon Daemon;              // "daemon"

  friend bool operator==(const Payload&, const Payload&) = default;
};

// One session as the builder needs it.
struct Session {
  base::Time OpenedAt;
  base::Time LastSeenAt;
  base::Time ExpiresAt;
};

struct Input {
  base::Time Now;  // the moment the payload describes (the caller's clock)
  base::Time StartedAt;
  std::vector<Session> Sessions;  // every live session
  // The sessions shown as leases; when absent, `Sessions` stands in.
  std::optional<std::vector<Session>> Leases;
  base::Duration IdleTTL{0};
  bool AuditDegraded = false;
  std::int64_t PendingApprovals = 0;
  std::int64_t OldestPendingAgeS = 0;
  std::int64_t IntegrationsOK = 0;
  std::int64_t IntegrationsDegraded = 0;
  bool IntegrationsKnown = false;
  std::string Version;
  std::string HTTPHost;
  std::int64_t HTTPPort = 0;
  std::string HTTPError;
  std::optional<base::Time> LastVerifiedAt;
};

// The sections for `input`:
// - leases: entries (of `Leases`, else `Sessions`), and those ending after now and within 30
//   minutes;
// - vault: "unlocked" while any session lives; the latest opening among unexpired sessions;
//   the least whole number of seconds, at least 1, left in any unexpired session's idle
//   window (0 when none);
// - approvals, audit, integrations and the HTTP listener as given; the uptime in whole seconds
//   (0 when the start lies ahead).
Payload Build(const Input& input);

// Members in declaration order.
base::OrderedJson ToJson(const Payload& v);
// The dashboard route's response: "_schema" 1, then the members of the payload.
base::OrderedJson ResponseJson(const Payload& v);
// Reads the six sections from the members of `obj` (found without regard to case; unknown
// members ignored; null reads as empty).
base::Error FromJson(const base::Json& obj, Payload& out);

}  // namespace velk::dashboard
