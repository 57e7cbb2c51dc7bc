// The daemon's HTTP routes over the audit log and the event hub: the list of recent entries
// (`/v1/audit`), the NDJSON export with its integrity trailer (`/v1/audit/export`), the
// verification of the whole chain (`/v1/audit/verify`) and the stream of server-sent events
// (`/v1/events`).
//
// The routes keep no state of their own; they read the log without a lock while others append
// and record failed reads and verification outcomes in the daemon's audit health. An event
// stream is a long-lived request: its handler is the only reader of its hub queue. Safe to
// serve from the HTTP server's threads at once.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audit/log.hpp"
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "httpapi/http.hpp"

namespace velk::broker {
class rpcServer;
}  // namespace velk::broker

namespace velk::httproutes {

// One audit event as the API shows it.
struct AuditEntry {
  std::string ID;             // "id": the sequence number in decimal
  std::int64_t Sequence = 0;  // "sequence"
  base::Time Timestamp;       // "timestamp"
  std::string Type;           // "type"
  std::string Action;         // "action": the details' action, else the type
  std::string Actor;          // "actor", omitted when empty
  std::string Target;         // "target", omitted when empty
  std::string Details;        // "details": the details as JSON text, omitted when empty
  std::string Hash;           // "hash", omitted when empty
};

base::OrderedJson ToJson(const AuditEntry& v);

// The entry of one event: the action is the details' trimmed non-blank "action" text, else
// the type; the target the first trimmed non-blank text among the details' target, secret_id,
// item, item_name, name, lease_id, approval_id, session_id, binding_id, project_root and
// consumer_id.
AuditEntry auditEntryFromEvent(const audit::Event& event);

struct httpSide;

// GET /v1/audit: the newest entries.
void handleAuditList(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                     httpapi::Response& w);
// GET /v1/audit/export: the NDJSON export, its trailer signed with the side's key (the audit
// log's own key when the side has none).
void handleAuditExport(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                       httpapi::Response& w);
// GET and POST /v1/audit/verify.
void handleAuditVerify(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                       httpapi::Response& w);
// GET /v1/events: the stream of server-sent events.
void handleEvents(const std::shared_ptr<httpSide>& side, httpapi::Request& r, httpapi::Response& w);

}  // namespace velk::httproutes
