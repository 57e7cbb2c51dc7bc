// Read-only views of the audit log for people and scripts: the detail filter, the masking of
// sensitive detail values, the timeline and table layouts and one-event-per-line JSON.
//
// Stateless free functions; any thread may call them, one writer at a time. Nothing here
// writes the audit log, and every view shows masked details only.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "audit/log.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace velk::app::auditops {

inline constexpr std::string_view kRedactedText = "[REDACTED]";

// The events that pass every given filter, in input order. Text filters (empty = none) match
// the detail of the same name byte for byte and only when it is text; `blocked` matches the
// detail "blocked" read as a JSON boolean (anything else counts as false); a non-zero `since`
// keeps events strictly later than it.
std::vector<audit::Event> auditFilterEvents(const std::vector<audit::Event>& events,
                                            std::string_view reference,
                                            std::string_view projectRoot, std::string_view agent,
                                            std::string_view action, std::optional<bool> blocked,
                                            base::Time since);

// A copy of the details with every top-level key that names a secret-like field ("token",
// "secret", "value", ...) holding "[REDACTED]". Null stays null.
base::Json redactDetailsForHuman(const base::Json& details);

// Whether the event shows as blocked: "blocked" is the boolean true or the text "true" in any
// case.
bool isBlocked(const base::Json& details);

// "key=value" items of every key but "reference" and "blocked", sorted and joined by blanks.
std::string fmtDetails(const base::Json& details);

// The timeline (sorted by time, stable; no header) and the table (input order, with a header).
// Both give the first write error.
base::Error auditRenderTimeline(const std::vector<audit::Event>& events, std::ostream& out);
base::Error auditRenderTable(const std::vector<audit::Event>& events, std::ostream& out);

// One compact JSON event per line with `asJSON`, else the timeline.
base::Error renderAuditTail(const std::vector<audit::Event>& events, bool asJSON,
                            std::ostream& out);

}  // namespace velk::app::auditops
