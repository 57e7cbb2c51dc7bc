/*
 * Answers audit queries from the daemon's log and feeds hub events to clients as server-sent
 * events. The list and the export share `readAuditEvents`, so both fail alike when the log is
 * absent or unreadable, and both check the query before they touch the log. Verification calls the
 * chain checker directly, then records the outcome in the audit health and announces it on the
 * hub. The event route only prepares headers and a stream function; the loop that follows the hub
 * runs when the server calls that function.
 */
#include "httproutes/http_audit_routes.hpp"

#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

#include "auditlog/export.hpp"
#include "base/fd.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "broker/rpc_server.hpp"
#include "httproutes/http_route_support.hpp"
#include "httproutes/http_side.hpp"

namespace velk::httproutes {
namespace {

using httpapi::Request;
using httpapi::Response;

// Used only when the query has no limit or an empty one; an explicit 0 is kept, and the list takes
// it as the whole log.
constexpr std::int64_t kDefaultAuditLimit = 10;
constexpr std::int64_t kMaxAuditLimit = 100000;

// The detail keys whose first trimmed, non-blank text is an entry's target, in order.
constexpr std::string_view kTargetKeys[] = {
    "target",      "secret_id",  "item",       "item_name",    "name",       "lease_id",
    "approval_id", "session_id", "binding_id", "project_root", "consumer_id"};

// A missing key, a value that is not text and details that are not an object all give "", so
// callers need to test only for empty.
std::string trimmedText(const base::Json& details, std::string_view key) {
  const base::Json* v = details.is_object() ? base::Member(details, key) : nullptr;
  return v != nullptr && v->is_string() ? base::TrimSpace(v->get_ref<const std::string&>()) : "";
}

// A larger number is lowered without an error: "250000" gives 100000, "0" stays 0, and text that
// does not parse is quoted in the error.
base::Result<std::int64_t> auditLimitFromHTTP(const Request& r) {
  const std::string text = r.query("limit");
  if (text.empty()) return kDefaultAuditLimit;
  auto limit = parseNonNegativeInt(text);
  if (!limit) return base::Fail(base::NewError("invalid limit {}", base::Quote(text)));
  return std::min(*limit, kMaxAuditLimit);
}

// Every event of the daemon's log; a failed read is recorded in the audit health.
base::Result<std::vector<audit::Event>> readAuditEvents(const broker::rpcServer& server) {
  // This check also covers the callers: once the read has succeeded, `server.audit` is known to be
  // set, and the export relies on that.
  if (!server.audit) return base::Fail(broker::ErrAuditLoggerUnavailable);
  auto events = server.audit->Events();
  // Only a failed read is reported; a successful one leaves the recorded health as it was.
  if (!events && server.auditState) server.auditState->RecordAppendResult(events.error());
  return events;
}

struct exportOptions {
  base::Time from, to;  // zero: open
};

// The first failure wins, in the order format, from, to, then the order of the two bounds. An
// absent or empty parameter is no error.
base::Result<exportOptions> auditExportOptionsFromHTTP(const Request& r) {
  const std::string format = r.query("format");
  if (!format.empty() && format != "ndjson") {
    return base::Fail(base::NewError("unsupported format {}", base::Quote(format)));
  }
  exportOptions out;
  // `bound` points into `out`, so the assignment at the end of the loop fills the field itself
  // although the pair is a copy.
  for (auto [name, bound] : {std::pair{"from", &out.from}, std::pair{"to", &out.to}}) {
    const std::string text = r.query(name);
    if (text.empty()) continue;
    auto t = base::ParseRFC3339(text);
    if (!t) return base::Fail(base::NewError("invalid {} {}", name, base::Quote(text)));
    *bound = *t;
  }
  // A zero time is an open end, so the order is checked only when both bounds were given. Equal
  // bounds pass; a `to` one second before `from` is refused.
  if (!out.from.IsZero() && !out.to.IsZero() && out.to.Before(out.from)) {
    return base::Fail(base::Error::New("to must be greater than or equal to from"));
  }
  return out;
}

// Does nothing without a hub. The encoded status brings its own quotes, so "ok" gives
// {"action":"audit.verify","status":"ok"}; adding quotes here would break the JSON.
void publishVerify(const broker::rpcServer& server, std::string_view status) {
  if (!server.events) return;
  const std::string s = base::EncodeString(status);
  server.events->publish("audit.changed", "{\"action\":\"audit.verify\",\"status\":" + s + "}");
  server.events->publish("dashboard.changed", "{\"source\":\"audit.verify\",\"status\":" + s + "}");
}

// The wanted topics: every value of "topic", then of "topics", split at "," and trimmed;
// empty means every topic.
std::set<std::string, std::less<>> requestedEventTopicSet(const Request& r) {
  // "topic=a, b&topics=b,,c" gives a, b and c: blank pieces are dropped and duplicates merge. A
  // value of only "," leaves the set empty, which selects every topic.
  std::set<std::string, std::less<>> out;
  for (const char* name : {"topic", "topics"}) {
    for (const std::string& value : r.queryValues(name)) {
      for (const std::string& piece : base::Split(value, ",")) {
        if (std::string t = base::TrimSpace(piece); !t.empty()) out.insert(std::move(t));
      }
    }
  }
  return out;
}

// The whole id must be decimal digits that fit 64 bits: "12" gives 12, while "", "12a", "-1" and
// an overflowing number give nothing.
std::optional<std::uint64_t> eventNumber(std::string_view id) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v, 10);
  if (id.empty() || ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return v;
}

// The blank line at the end is what makes the client dispatch the event. Name and data each go out
// on one line, so neither may contain a line feed.
std::string runtimeSSEFrame(const brokerstate::runtimeEvent& e) {
  std::string frame = "event: " + e.Name + "\n";
  if (!e.ID.empty()) frame += "id: " + e.ID + "\n";
  frame += "data: " + e.Data + "\n\n";
  return frame;
}

// Subscribes before it announces itself, so a client that has read ": connected" misses no
// event; then replays what the client missed and follows the hub. A live event that was
// already replayed is dropped.
void streamEvents(const brokerstate::EventHubPtr& hub,
                  const std::set<std::string, std::less<>>& topics, const std::string& lastEventID,
                  httpapi::StreamWriter& out) {
  auto wanted = [&](const brokerstate::runtimeEvent& e) {
    return topics.empty() || topics.contains(e.Name);
  };
  // Without a hub the client still gets the greeting, then the stream ends.
  if (!hub) {
    (void)out.Write(": connected\n\n");
    return;
  }
  brokerstate::EventQueuePtr queue = hub->subscribe();
  // Every return below passes through here, so the hub does not keep a queue that nobody reads.
  base::ScopeExit unsubscribe([&] { hub->unsubscribe(queue); });
  (void)out.Write(": connected\n\n");
  // The results of the writes are dropped; it is the flush that tells whether to go on.
  if (out.Flush()) return;
  std::optional<std::uint64_t> lastReplayed;
  for (const brokerstate::runtimeEvent& e : hub->replaySince(lastEventID)) {
    // Taken before the topic filter, so replayed events the client did not ask for count too. The
    // last one stands for all, which relies on the replay running in ascending order.
    lastReplayed = eventNumber(e.ID);
    if (wanted(e)) (void)out.Write(runtimeSSEFrame(e));
  }
  if (out.Flush()) return;
  for (;;) {
    // Waits under the stream's context; an empty result ends the stream.
    std::optional<brokerstate::runtimeEvent> e = queue->Recv(out.context());
    if (!e) return;
    const std::optional<std::uint64_t> id = eventNumber(e->ID);
    // The queue was filling while the replay ran, so the two can overlap. With 5, 6 and 7 replayed
    // and 6, 7 and 8 queued, 6 and 7 are skipped and 8 is sent. If nothing was replayed, no event
    // is dropped here.
    if (lastReplayed && (!id || *id <= *lastReplayed)) continue;
    if (!wanted(*e)) continue;
    (void)out.Write(runtimeSSEFrame(*e));
    if (out.Flush()) return;
  }
}

}  // namespace

// The object keeps insertion order, so the order of these assignments is the order in the reply.
// `details` goes out as a string holding JSON text, not as a nested object.
base::OrderedJson ToJson(const AuditEntry& v) {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = v.ID;
  j["sequence"] = v.Sequence;
  j["timestamp"] = base::FormatRFC3339Nano(v.Timestamp);
  j["type"] = v.Type;
  j["action"] = v.Action;
  if (!v.Actor.empty()) j["actor"] = v.Actor;
  if (!v.Target.empty()) j["target"] = v.Target;
  if (!v.Details.empty()) j["details"] = v.Details;
  if (!v.Hash.empty()) j["hash"] = v.Hash;
  return j;
}

// Details of {"action":" read ","target":"  ","item":"db"} give the action "read" and the target
// "db", since a blank value does not stop the search.
AuditEntry auditEntryFromEvent(const audit::Event& event) {
  AuditEntry entry;
  entry.ID = std::to_string(event.Sequence);
  entry.Sequence = event.Sequence;
  entry.Timestamp = event.Timestamp;
  entry.Type = event.Type;
  entry.Action = trimmedText(event.Details, "action");
  if (entry.Action.empty()) entry.Action = event.Type;
  entry.Actor = event.Actor;
  for (std::string_view key : kTargetKeys) {
    entry.Target = trimmedText(event.Details, key);
    if (!entry.Target.empty()) break;
  }
  if (event.Details.is_object() && !event.Details.empty()) {
    // Details that cannot be encoded are left empty and so omitted from the reply; the entry
    // itself is still listed.
    if (auto text = base::EncodeChecked(event.Details)) entry.Details = std::move(*text);
  }
  entry.Hash = event.Hash;
  return entry;
}

void handleAuditList(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  const std::shared_ptr<broker::rpcServer>& server = side->server;
  std::ostream* log = side->steps.errorLog;
  auto limit = auditLimitFromHTTP(r);
  if (!limit) {
    return writeRedactedHTTPError(log, w, 400, "bad_request", "Bad request", limit.error());
  }
  auto events = readAuditEvents(*server);
  if (!events) {
    return writeRedactedHTTPError(log, w, 500, "audit_list_failed", "Audit list failed",
                                  events.error());
  }
  const auto total = static_cast<std::int64_t>(events->size());
  // With 3 events, a limit of 10 or 0 takes 3 and a limit of 2 takes 2, so the index below stays
  // within the log.
  const std::int64_t take = *limit == 0 || *limit > total ? total : *limit;
  base::OrderedJson entries = base::OrderedJson::array();
  for (std::int64_t i = 0; i < take; ++i) {
    // Walks back from the end to put the newest first: with 5 events and 2 to take, the indexes
    // are 4 and 3.
    entries.push_back(ToJson(auditEntryFromEvent((*events)[total - 1 - i])));
  }
  base::OrderedJson reply = base::OrderedJson::object();
  reply["_schema"] = 1;
  reply["entries"] = std::move(entries);
  writeJSON(w, reply);
}

// The export is built whole before the answer starts, so every failure is still a clean 500.
void handleAuditExport(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  const std::shared_ptr<broker::rpcServer>& server = side->server;
  std::ostream* log = side->steps.errorLog;
  const base::SecureBytes& key = side->key;
  auto options = auditExportOptionsFromHTTP(r);
  if (!options) {
    return writeRedactedHTTPError(log, w, 400, "bad_request", "Bad request", options.error());
  }
  auto events = readAuditEvents(*server);
  if (!events) {
    return writeRedactedHTTPError(log, w, 500, "audit_export_failed", "Audit export failed",
                                  events.error());
  }
  const base::SecureBytes trailerKey = key.size() > 0 ? key : server->audit->HMACKey();
  std::string body;
  // The sink may be called many times and reports success with an empty error. If the export
  // fails, the partial text is discarded with `body`.
  auto exported = auditlog::ExportNDJSON(
      [&body](std::string_view data) {
        body.append(data);
        return base::Error();
      },
      *events, trailerKey, options->from, options->to);
  if (!exported) {
    return writeRedactedHTTPError(log, w, 500, "audit_export_failed", "Audit export failed",
                                  exported.error());
  }
  w.status = 200;
  w.setHeader("Content-Type", "application/x-ndjson");
  w.body = std::move(body);
}

void handleAuditVerify(const std::shared_ptr<httpSide>& side, Request&, Response& w) {
  const std::shared_ptr<broker::rpcServer>& server = side->server;
  std::ostream* log = side->steps.errorLog;
  const base::Environment& env = server->env();
  const base::Time now = env.clock.Now();
  // Starts as a failure, so a daemon without an audit log takes the same error path as a
  // verification that could not run.
  base::Result<auditlog::VerifyResult> verified = base::Fail(broker::ErrAuditLoggerUnavailable);
  if (server->audit) {
    verified = auditlog::Verify(server->audit.get(), now);
    if (!verified && server->auditState) {
      server->auditState->RecordAppendResult(verified.error());
    }
  }
  // Only a check that could not run is a 500. A broken chain is a finding: it is answered with 200
  // and "ok" false, though subscribers see "failed" in both cases.
  if (!verified) {
    publishVerify(*server, "failed");
    return writeRedactedHTTPError(log, w, 500, "audit_verify_failed", "Audit verify failed",
                                  verified.error());
  }
  if (server->auditState) {
    if (verified->OK) {
      server->auditState->MarkVerifiedAt(now);
    } else {
      server->auditState->MarkVerifyFailedAt(env.clock.Now());
    }
  }
  publishVerify(*server, verified->OK ? "ok" : "failed");
  base::OrderedJson reply = base::OrderedJson::object();
  reply["_schema"] = 1;
  reply["chain_ok"] = verified->OK;
  reply["last_verified_at"] = base::FormatRFC3339Nano(now);
  reply["total_entries"] = verified->TotalEntries;
  if (verified->FirstCorruptionAt) reply["first_corruption_at"] = *verified->FirstCorruptionAt;
  if (!verified->Error.empty()) reply["error"] = verified->Error;
  // `ok` and `checked_count` repeat `chain_ok` and `total_entries` under second names; change each
  // pair together.
  reply["ok"] = verified->OK;
  reply["checked_count"] = verified->TotalEntries;
  writeJSON(w, reply);
}

void handleEvents(const std::shared_ptr<httpSide>& side, Request& r, Response& w) {
  const std::shared_ptr<broker::rpcServer>& server = side->server;
  w.status = 200;
  w.setHeader("Content-Type", "text/event-stream");
  w.setHeader("Cache-Control", "no-cache");
  w.setHeader("Connection", "keep-alive");
  // Asks reverse proxies that honour this header not to buffer, which would hold events back.
  w.setHeader("X-Accel-Buffering", "no");
  // The function outlives this call, so it owns its topics, last event id and hub pointer and must
  // not refer to `r`.
  w.stream = [hub = server->events, topics = requestedEventTopicSet(r),
              last = r.header("Last-Event-ID")](httpapi::StreamWriter& out) {
    streamEvents(hub, topics, last, out);
  };
}

}  // namespace velk::httproutes
