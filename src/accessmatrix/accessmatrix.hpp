// The access matrix: which consumer can use which secret, and what happened lately.
//
// Rows are consumers (app launchers, coding agents and the consumers of sessions and leases),
// columns are the vault's items. `Build` turns a snapshot of the vault's metadata, the daemon's
// sessions, leases and approvals and the audit log into a filtered page of grants and one cell
// per row and column. It never sees a value: items come without theirs. `Build` is a pure
// function of its arguments and safe to call from several threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "approvals/approvals.hpp"
#include "audit/log.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "leases/leases.hpp"
#include "store/state.hpp"

namespace velk::accessmatrix {

// A live session of the daemon: its token and the consumer it belongs to.
struct Session {
  base::SecretString Token;
  std::string ConsumerID;
};

// What the matrix is built from.
struct Input {
  std::vector<store::AppConsumer> AppConsumers;
  std::vector<store::AgentConsumer> AgentConsumers;
  std::vector<store::Item> Items;  // metadata only
  std::vector<store::SecretGrant> SecretGrants;
  std::vector<store::PlaintextGrant> PlaintextGrants;
  std::vector<store::MutationGrant> MutationGrants;
  std::vector<Session> Sessions;
  std::vector<leases::Lease> Leases;
  std::vector<approvals::Approval> Approvals;
  std::vector<audit::Event> AuditEvents;
  base::Time Now;  // the moment judged at (the caller's clock)
};

// The filters and the page.
struct Query {
  std::string Range;  // "live" (default), "24h" or "all-time"
  std::string Consumer;
  std::string Secret;  // an item id or name
  std::string Scope;
  std::string Source;  // "", "policy" or "manual"
  std::optional<bool> HasActiveLease;
  std::string Cursor;      // decimal index of the first grant
  std::int64_t Limit = 0;  // below 1: 100; above 10000: 10000
};

struct Consumer {
  std::string ID;    // "id"
  std::string Name;  // "name"
  std::string Kind;  // "kind": "app", "agent" or "session"
};

struct Secret {
  std::string ID;       // "id"
  std::string Path;     // "path": the item name
  std::string Version;  // "version": the item's update time
};

struct Grant {
  std::string ConsumerID;       // "consumer_id"
  std::string SecretID;         // "secret_id"
  std::string Scope;            // "scope"
  std::string Source;           // "source": "policy" or "manual"
  std::string LastUsedAt;       // "last_used_at", omitted when empty
  std::int64_t LeaseCount = 0;  // "lease_count"
};

struct Cell {
  std::string ConsumerID;  // "consumer_id"
  std::string SecretID;    // "secret_id"
  std::string State;       // "state"
  std::string Glyph;       // "glyph"
  std::string Label;       // "label"
  // Each omitted when empty or 0.
  std::string SubText;          // "sub_text"
  std::string Scope;            // "scope"
  std::string Source;           // "source"
  std::string LastUsedAt;       // "last_used_at"
  std::int64_t LeaseCount = 0;  // "lease_count"
  std::string ApprovalID;       // "approval_id"
  std::int64_t AuditSeq = 0;    // "audit_seq"
};

struct Response {
  std::int64_t Schema = 1;          // "_schema"
  std::string Range;                // "range", omitted when empty
  std::vector<Consumer> Consumers;  // "consumers"
  std::vector<Secret> Secrets;      // "secrets"
  std::vector<Grant> Grants;        // "grants"
  std::vector<Cell> Cells;          // "cells", omitted when empty
  std::int64_t Total = 0;           // "total"
  bool HasMore = false;             // "has_more"
  std::string NextCursor;           // "next_cursor", omitted when empty
};

base::OrderedJson ToJson(const Response& v);
base::Error FromJson(const base::Json& j, Response& out);

// Errors: "source must be \"policy\" or \"manual\"", "invalid cursor %q".
base::Result<Response> Build(const Input& input, const Query& query);

// The age text of a cell: whole seconds under a minute ("59s"), whole hours from an hour
// ("25h"), else whole minutes ("1m"); a negative duration counts as 0.
std::string durationText(base::Duration d);

}  // namespace velk::accessmatrix
