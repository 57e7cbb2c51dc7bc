/*
 * Checks the pure functions that turn audit events into what a person or script sees: filtering,
 * masking, detail text, and the timeline, table and tail layouts. Events are built in memory, and
 * the renderers write to string streams whose whole text is compared, so column widths and key
 * order are part of the contract. Filtering works on the raw details, while the rendered output
 * passes through masking first.
 */
#include "app/auditops/views.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace velk::app::auditops {
namespace {

using base::Json;

// The hash is a fixed filler and the previous hash stays empty, so these events form no valid
// chain. That is enough here because the views do not verify anything.
audit::Event event(std::int64_t seq, std::int64_t unix, std::string type, Json details,
                   std::string actor = "user") {
  audit::Event ev;
  ev.Sequence = seq;
  ev.Timestamp = base::Time::FromUnix(unix, 0);
  ev.Type = std::move(type);
  ev.Actor = std::move(actor);
  ev.Details = std::move(details);
  ev.Hash = std::string(64, 'a');
  return ev;
}

// Reduces a result to its sequence numbers, which shows both which events were kept and in what
// order.
std::vector<std::int64_t> sequences(const std::vector<audit::Event>& events) {
  std::vector<std::int64_t> out;
  for (const auto& ev : events) out.push_back(ev.Sequence);
  return out;
}

TEST(AuditViews_Filter, SelectsByDetailsBlockedAndSince) {
  const std::vector<audit::Event> events = {
      event(1, 100, "resolve", {{"reference", "@A"}, {"agent", "claude"}, {"blocked", true}}),
      event(2, 200, "resolve", {{"reference", "@a"}, {"blocked", "TRUE"}}),
      event(3, 300, "resolve", {{"reference", 7}, {"action", "run"}}),
      event(4, 400, "approve", nullptr),
  };
  struct Case {
    const char* name;
    std::string reference, agent, action;
    // Three states: unset does not filter, true and false each select a side.
    std::optional<bool> blocked;
    // A default time means no lower bound.
    base::Time since;
    std::vector<std::int64_t> want;
  };
  // The blocked filter is strict about type. Event 2 carries the text "TRUE", so asking for true
  // yields only event 1 and asking for false yields 2, 3 and 4, including event 4, which has no
  // details at all. Since is exclusive: a bound of 200 drops the event at exactly 200 and keeps 3
  // and 4.
  const std::vector<Case> cases = {
      {"no filter", "", "", "", std::nullopt, {}, {1, 2, 3, 4}},
      {"reference exact, case kept", "@A", "", "", std::nullopt, {}, {1}},
      {"non-text reference never matches", "7", "", "", std::nullopt, {}, {}},
      {"agent", "", "claude", "", std::nullopt, {}, {1}},
      {"action", "", "", "run", std::nullopt, {}, {3}},
      {"blocked true needs the boolean", "", "", "", true, {}, {1}},
      {"blocked false keeps every other event", "", "", "", false, {}, {2, 3, 4}},
      {"since is strict", "", "", "", std::nullopt, base::Time::FromUnix(200, 0), {3, 4}},
  };
  for (const Case& c : cases) {
    auto got = auditFilterEvents(events, c.reference, "", c.agent, c.action, c.blocked, c.since);
    EXPECT_EQ(sequences(got), c.want) << c.name;
  }
}

TEST(AuditViews_Redact, MasksSensitiveTopLevelKeysOnly) {
  const Json in = {{"api_token", "t"},
                   {"SecretValue", "s"},
                   {"Authorization", "Bearer x"},
                   {"reference", "@A"},
                   {"meta", {{"token", "nested"}}},
                   {"count", 2}};
  // Key names are matched without regard to case and also as part of a longer name, as in
  // api_token and SecretValue. The result is a copy, so the event's own details keep their values.
  const Json out = redactDetailsForHuman(in);
  EXPECT_EQ(out["api_token"], "[REDACTED]");
  EXPECT_EQ(out["SecretValue"], "[REDACTED]");
  EXPECT_EQ(out["Authorization"], "[REDACTED]");
  EXPECT_EQ(out["reference"], "@A");
  // Masking does not descend: a token inside a nested object is still shown.
  EXPECT_EQ(out["meta"], in["meta"]);
  EXPECT_EQ(out["count"], 2);
  EXPECT_EQ(in["api_token"], "t");
  // Missing details stay null and do not become an empty object.
  EXPECT_TRUE(redactDetailsForHuman(nullptr).is_null());
}

TEST(AuditViews_Details, TextSkipsReferenceAndBlocked) {
  const Json details = {{"reference", "@A"}, {"blocked", true}, {"b", 1.0}, {"a", "x"}};
  // Reference and blocked are left out because the layouts give them places of their own. Keys
  // come out in sorted order, and 1.0 is printed without a fraction.
  EXPECT_EQ(fmtDetails(details), "a=x b=1");
  EXPECT_EQ(fmtDetails(Json{{"n", 1e6}, {"f", 0.5}, {"l", {1, "y"}}, {"z", nullptr}}),
            "f=0.5 l=[1 y] n=1e+06 z=<nil>");
  EXPECT_EQ(fmtDetails(nullptr), "");
  // Display is looser than the filter: the text true in any case counts as blocked, but the number
  // 1 does not.
  EXPECT_TRUE(isBlocked(Json{{"blocked", "TrUe"}}));
  EXPECT_FALSE(isBlocked(Json{{"blocked", 1}}));
  EXPECT_FALSE(isBlocked(nullptr));
}

TEST(AuditViews_Layouts, TimelineSortsStablyAndTableKeepsOrder) {
  // The input is out of time order on purpose. Event 1 is 60 seconds later than the other two,
  // which share one second, so the timeline must give 2, 3, 1 with the tied pair in input order.
  const std::vector<audit::Event> events = {
      event(1, 1'800'000'060, "b.second",
            {{"reference", "@A"}, {"blocked", true}, {"b", 1}, {"a", "x"}}),
      event(2, 1'800'000'000, "a.first", {{"token", "s3cret"}}, ""),
      event(3, 1'800'000'000, "a.same-time", {{"blocked", "TRUE"}, {"project_root", "/p"}}),
  };
  std::ostringstream timeline;
  ASSERT_FALSE(auditRenderTimeline(events, timeline));
  // Columns are padded to their widest cell plus two spaces. A missing reference becomes a dash,
  // while an empty actor leaves its column blank.
  EXPECT_EQ(timeline.str(),
            "2027-01-15 08:00:00  a.first      -         token=[REDACTED]\n"
            "2027-01-15 08:00:00  a.same-time  -   user  project_root=/p BLOCKED\n"
            "2027-01-15 08:01:00  b.second     @A  user  a=x b=1 BLOCKED\n");

  std::ostringstream table;
  ASSERT_FALSE(auditRenderTable(events, table));
  // The agent column is filled from the event's actor. The project comes from project_root, which
  // also remains in the details.
  EXPECT_EQ(table.str(),
            "time                 action       ref  agent  project  blocked  details\n"
            "2027-01-15 08:01:00  b.second     @A   user   -        true     a=x b=1\n"
            "2027-01-15 08:00:00  a.first      -           -        false    token=[REDACTED]\n"
            "2027-01-15 08:00:00  a.same-time  -    user   /p       true     project_root=/p\n");

  std::ostringstream empty;
  ASSERT_FALSE(auditRenderTable({}, empty));
  // With no events the table still prints its header, sized by the titles alone, while the
  // timeline prints nothing.
  EXPECT_EQ(empty.str(), "time  action  ref  agent  project  blocked  details\n");
  std::ostringstream none;
  ASSERT_FALSE(auditRenderTimeline({}, none));
  EXPECT_EQ(none.str(), "");
}

TEST(AuditViews_Tail, JsonLinesAreMaskedEvents) {
  const std::vector<audit::Event> events = {event(1, 1'800'000'000, "t", {{"value", "v"}}),
                                            event(2, 1'800'000'001, "u", nullptr, "")};
  std::ostringstream out;
  ASSERT_FALSE(renderAuditTail(events, true, out));
  const std::string hash(64, 'a');
  // Each event is one line of JSON. The second event shows what is left out: an empty actor and
  // null details vanish, but an empty prev_hash is kept. Masking applies in this form too.
  EXPECT_EQ(out.str(),
            "{\"sequence\":1,\"timestamp\":\"2027-01-15T08:00:00Z\",\"type\":\"t\",\"actor\":"
            "\"user\",\"details\":{\"value\":\"[REDACTED]\"},\"prev_hash\":\"\",\"hash\":\"" +
                hash +
                "\"}\n"
                "{\"sequence\":2,\"timestamp\":\"2027-01-15T08:00:01Z\",\"type\":\"u\","
                "\"prev_hash\":\"\",\"hash\":\"" +
                hash + "\"}\n");
}

}  // namespace
}  // namespace velk::app::auditops
