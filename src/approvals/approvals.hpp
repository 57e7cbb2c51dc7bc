// Approval requests and the one read-only view of a queue of them.
//
// An approval is a consumer's request for access to one secret, waiting for the local
// operator. The daemon keeps the queue; this package defines the record, its JSON form, and
// `List`: expired requests shown as expired, optional filters, a fixed order, and the numbers a
// dashboard shows. Plain values and pure functions: safe to use from several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace velk::approvals {

inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusExpired = "expired";

// The details of a decision; each member left out of the JSON when empty or 0.
struct Decision {
  std::int64_t GrantedTTLSeconds = 0;  // "granted_ttl_s"
  std::string Scope;                   // "scope"
  std::string Reason;                  // "reason"

  friend bool operator==(const Decision&, const Decision&) = default;
};

struct Approval {
  std::string ID;                               // "id"
  std::string SecretID;                         // "secret_id"
  std::string RequesterConsumerID;              // "requester_consumer_id"
  std::string RequesterVerifier;                // "requester_verifier", left out when empty
  std::string RequestedScope;                   // "requested_scope"
  std::int64_t RequestedTTLSeconds = 0;         // "requested_ttl_s"
  base::Time RequestedAt;                       // "requested_at"
  base::Time ExpiresAt;                         // "expires_at": the zero time means never
  std::string Status;                           // "status"
  std::optional<approvals::Decision> Decision;  // "decision", left out when absent
  std::string DecidedByActor;                   // "decided_by_actor", left out when empty
  base::Time DecidedAt;                         // "decided_at": the zero time while undecided

  friend bool operator==(const Approval&, const Approval&) = default;
};

// One listing: the kept approvals in order, and the numbers over the whole queue.
struct Response {
  std::vector<Approval> Approvals;           // "approvals"
  std::int64_t PendingCount = 0;             // "pending_count"
  std::int64_t OldestPendingAgeSeconds = 0;  // "oldest_pending_age_s"

  friend bool operator==(const Response&, const Response&) = default;
};

// The view of `approvals` at `now` (the caller's clock): copies in which a
// pending request past its expiry reads "expired"; kept when the trimmed filters are empty or
// equal the status and the requester exactly; pending first, then by request time, then by id.
// The pending count and the age in whole seconds of the oldest pending request (at least 0)
// cover every approval, whatever the filters.
Response List(const std::vector<Approval>& approvals, std::string_view status,
              std::string_view requester, base::Time now);

// Members in declaration order.
base::OrderedJson ToJson(const Decision& v);
base::OrderedJson ToJson(const Approval& v);
base::OrderedJson ToJson(const Response& v);

// Reads the JSON forms: members found without regard to case, unknown members ignored, null
// reads as empty. `out` is overwritten on success and unspecified on failure.
base::Error FromJson(const base::Json& j, Decision& out);
base::Error FromJson(const base::Json& j, Approval& out);
base::Error FromJson(const base::Json& j, Response& out);

}  // namespace velk::approvals
