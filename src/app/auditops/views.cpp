/*
 * Turns audit events into text for people and scripts: a filter picks events by their details and
 * time, and the renderers lay the picked ones out. Each renderer first makes a masked copy of an
 * event's details and builds its output from that copy alone, so a new view has to start from
 * `redactDetailsForHuman` too. The timeline and the table turn the copy into tab-separated rows,
 * which are aligned in memory and written in one go. The JSON form encodes and writes event by
 * event instead. No state is kept between calls.
 */
#include "app/auditops/views.hpp"

#include <algorithm>
#include <array>

#include "base/json.hpp"
#include "base/tabwriter.hpp"
#include "base/text.hpp"

namespace velk::app::auditops {
namespace {

using base::Error;
using base::Json;

// Entries must be lower case, because the key is lowered before the search and a capital here
// would never match. A short entry covers the longer ones that contain it: "value" alone already
// catches "secret_value" and "env_value".
constexpr std::array<std::string_view, 8> kSensitiveFragments = {
    "value",     "secret_value", "plaintext",     "secret",
    "env_value", "token",        "authorization", "credential"};

// Matches a fragment anywhere in the key, so "API_Token" is lowered to "api_token" and hit by
// "token", and a harmless "token_count" is masked as well.
bool isSensitiveKey(std::string_view key) {
  const std::string lower = base::ToLower(key);
  return std::any_of(kSensitiveFragments.begin(), kSensitiveFragments.end(),
                     [&lower](std::string_view f) { return lower.find(f) != std::string::npos; });
}

// The detail `key` when it is text.
const std::string* textDetail(const Json& details, const std::string& key) {
  if (!details.is_object()) return nullptr;
  auto it = details.find(key);
  if (it == details.end() || !it->is_string()) return nullptr;
  // The pointer leads into `details` itself, so it is good only while that object lives unchanged;
  // the callers here compare or copy the text at once.
  return it->get_ptr<const std::string*>();
}

// With a wanted text, an event whose detail is missing or not text fails; with an empty one, such
// an event passes.
bool textFilterPasses(const Json& details, const std::string& key, std::string_view want) {
  if (want.empty()) return true;
  const std::string* got = textDetail(details, key);
  return got != nullptr && *got == want;
}

// Stricter than `isBlocked`: the text "true" counts as false here, so an event holding it passes a
// filter for unblocked events although the views mark it as blocked.
bool blockedBoolean(const Json& details) {
  if (!details.is_object()) return false;
  auto it = details.find("blocked");
  return it != details.end() && it->is_boolean() && it->get<bool>();
}

// 2026-05-10 14:03:09 (UTC, no fraction, no zone).
std::string humanTime(base::Time t) {
  // The first 19 characters run up to the seconds, as in "2026-05-10T14:03:09"; position 10 is the
  // "T" that becomes a blank.
  std::string s = base::FormatRFC3339Nano(t).substr(0, 19);
  if (s.size() > 10) s[10] = ' ';
  return s;
}

std::string textOrDash(const Json& masked, const std::string& key) {
  const std::string* v = textDetail(masked, key);
  return v != nullptr && !v->empty() ? *v : "-";
}

Error writeAll(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing before the check lets a failure of buffered output show up here rather than after
  // success was reported.
  out.flush();
  if (!out) return Error::New("write: short write");
  return {};
}

// Aligns the rows (cells split by tabs, two blanks of padding) and writes them.
Error writeAligned(std::ostream& out, const std::vector<std::string>& rows) {
  std::string buf;
  base::TabWriter tw(buf, 0, 8, 2, ' ');
  for (const std::string& row : rows) tw.Write(row);
  tw.Flush();
  return writeAll(out, buf);
}

}  // namespace

std::vector<audit::Event> auditFilterEvents(const std::vector<audit::Event>& events,
                                            std::string_view reference,
                                            std::string_view projectRoot, std::string_view agent,
                                            std::string_view action, std::optional<bool> blocked,
                                            base::Time since) {
  std::vector<audit::Event> out;
  for (const audit::Event& ev : events) {
    if (!textFilterPasses(ev.Details, "reference", reference)) continue;
    if (!textFilterPasses(ev.Details, "project_root", projectRoot)) continue;
    if (!textFilterPasses(ev.Details, "agent", agent)) continue;
    if (!textFilterPasses(ev.Details, "action", action)) continue;
    // Without a value both kinds pass; with false, events that have no "blocked" detail are kept
    // too.
    if (blocked.has_value() && blockedBoolean(ev.Details) != *blocked) continue;
    if (!since.IsZero() && !ev.Timestamp.After(since)) continue;
    out.push_back(ev);
  }
  return out;
}

Json redactDetailsForHuman(const Json& details) {
  if (!details.is_object()) return details;
  Json out = Json::object();
  for (auto it = details.begin(); it != details.end(); ++it) {
    // The value is replaced whole whatever its type, so a number or a nested object under a
    // matching key becomes the same text.
    out[it.key()] = isSensitiveKey(it.key()) ? Json(std::string(kRedactedText)) : *it;
  }
  return out;
}

bool isBlocked(const Json& details) {
  if (!details.is_object()) return false;
  auto it = details.find("blocked");
  if (it == details.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  return it->is_string() && base::EqualFold(it->get<std::string>(), "true");
}

std::string fmtDetails(const Json& details) {
  if (!details.is_object()) return "";
  std::vector<std::string> items;
  for (auto it = details.begin(); it != details.end(); ++it) {
    const std::string lower = base::ToLower(it.key());
    // Left out because the callers show these two on their own: the reference in its own cell, the
    // blocked state as a marker or a column.
    if (lower == "reference" || lower == "blocked") continue;
    items.push_back(it.key() + "=" + base::FormatValue(*it));
  }
  std::sort(items.begin(), items.end());
  return base::Join(items, " ");
}

Error auditRenderTimeline(const std::vector<audit::Event>& events, std::ostream& out) {
  // Pointers are sorted instead of events, which spares copying them and leaves the caller's
  // vector in its order.
  std::vector<const audit::Event*> sorted;
  sorted.reserve(events.size());
  for (const audit::Event& ev : events) sorted.push_back(&ev);
  std::stable_sort(sorted.begin(), sorted.end(), [](const audit::Event* a, const audit::Event* b) {
    return a->Timestamp.Before(b->Timestamp);
  });
  std::vector<std::string> rows;
  for (const audit::Event* ev : sorted) {
    const Json masked = redactDetailsForHuman(ev->Details);
    std::string tail = fmtDetails(masked);
    if (isBlocked(masked)) tail += " BLOCKED";
    // Trimming matters when there are no other details: the tail is then " BLOCKED" and would
    // start with a blank.
    rows.push_back(humanTime(ev->Timestamp) + "\t" + ev->Type + "\t" +
                   textOrDash(masked, "reference") + "\t" + ev->Actor + "\t" +
                   base::TrimSpace(tail) + "\n");
  }
  return writeAligned(out, rows);
}

Error auditRenderTable(const std::vector<audit::Event>& events, std::ostream& out) {
  std::vector<std::string> rows = {"time\taction\tref\tagent\tproject\tblocked\tdetails\n"};
  for (const audit::Event& ev : events) {
    const Json masked = redactDetailsForHuman(ev.Details);
    std::string details = fmtDetails(masked);
    if (details.empty()) details = "-";
    rows.push_back(humanTime(ev.Timestamp) + "\t" + ev.Type + "\t" +
                   textOrDash(masked, "reference") + "\t" + ev.Actor + "\t" +
                   textOrDash(masked, "project_root") + "\t" +
                   (isBlocked(masked) ? "true" : "false") + "\t" + details + "\n");
  }
  return writeAligned(out, rows);
}

Error renderAuditTail(const std::vector<audit::Event>& events, bool asJSON, std::ostream& out) {
  if (!asJSON) return auditRenderTimeline(events, out);
  for (const audit::Event& ev : events) {
    audit::Event shown = ev;
    if (!shown.Details.is_null()) shown.Details = redactDetailsForHuman(shown.Details);
    auto line = audit::EncodeEvent(shown);
    if (!line) return line.error();
    // Each line is flushed by itself, so when a later event fails to encode or write, the lines
    // before it are already out.
    if (Error err = writeAll(out, *line + "\n")) return err;
  }
  return {};
}

}  // namespace velk::app::auditops
