/*
 * Tests how Build turns stored items, bindings, grants, leases, approvals and audit events into an
 * access matrix of consumers and secrets, and how the Response converts to and from JSON. The
 * Build cases make an Input in memory with its clock fixed at kNow, so ages and remaining times
 * come out exact. The JSON cases fill a Response by hand and compare whole texts, which pins
 * member order and omissions. The last case covers the short duration text that a pending cell
 * shows.
 */
#include "accessmatrix/accessmatrix.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velk::accessmatrix {
namespace {

// 2027-01-15T08:00:00Z, the same moment the JSON cases below spell out as text.
const base::Time kNow = base::Time::FromUnix(1800000000);

store::Item item(std::string id, std::string name) {
  store::Item it;
  it.ID = std::move(id);
  it.Name = std::move(name);
  it.UpdatedAt = kNow;
  return it;
}

// `secret` may be an item's name or its ID; Build_Cells passes both forms and expects them to
// reach the same secret.
leases::Lease lease(std::string consumer, std::string secret, base::Duration left) {
  leases::Lease l;
  // Built before the next line moves `consumer` away.
  l.ID = "l-" + consumer;
  l.ConsumerID = std::move(consumer);
  l.SecretID = std::move(secret);
  l.Scope = "session";
  l.Status = "active";
  l.LastUsedAt = kNow;
  l.ExpiresAt = kNow.Add(left);
  return l;
}

Input baseInput() {
  Input in;
  in.Now = kNow;
  // Listed against name order on purpose of the sort check: Build_Grants expects A_KEY first.
  in.Items = {item("i2", "B_KEY"), item("i1", "A_KEY")};
  return in;
}

TEST(Build_EmptyVault, GivesEmptyListsAndTheLiveRange) {
  Input in;
  in.Now = kNow;
  auto r = Build(in, {});
  ASSERT_TRUE(r);
  // Empty consumers, secrets and grants are written as [], while cells and next_cursor are left
  // out.
  EXPECT_EQ(base::Encode(ToJson(*r)),
            R"({"_schema":1,"range":"live","consumers":[],"secrets":[],"grants":[],)"
            R"("total":0,"has_more":false})");
}

TEST(Build_Range, IsNormalised) {
  // Case and outer spaces do not matter, and an unknown word falls back to "live" without an
  // error. An unknown Source, by contrast, is refused in Build_Paging.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {" 24H ", "24h"}, {"all-time", "all-time"}, {"week", "live"}, {"", "live"}}) {
    Query q;
    q.Range = in;
    EXPECT_EQ(Build(baseInput(), q)->Range, want) << in;
  }
}

TEST(Build_Grants, ComeFromBindingsGrantsAndLeases) {
  Input in = baseInput();
  store::AppConsumer app;
  app.Name = " deployer ";
  // GONE names no item in the vault, so this binding must give no grant.
  app.Bindings = std::vector<store::AppBinding>{{"A_KEY", "env", "A"}, {"GONE", "env", "G"}};
  in.AppConsumers = {app};
  // Ties the token "tok" to agent-x; the plaintext grant below carries only the token, and its
  // consumer is found through this session.
  in.Sessions = {{"tok", "agent-x"}};
  store::PlaintextGrant pg;
  pg.SessionToken = "tok";
  pg.ItemName = "B_KEY";
  pg.Scope = "once";
  pg.Action = "reveal";
  in.PlaintextGrants = {pg};
  // No session has the token "other", so this grant has no consumer and must disappear, although
  // its item exists.
  store::SecretGrant unknownToken;
  unknownToken.SessionToken = "other";
  unknownToken.ItemName = "A_KEY";
  unknownToken.Scope = "session";
  in.SecretGrants = {unknownToken};

  auto r = Build(in, {});
  ASSERT_TRUE(r);
  // Two of the four candidates remain: the A_KEY binding and the plaintext grant.
  ASSERT_EQ(r->Grants.size(), 2u);
  EXPECT_EQ(r->Grants[0].ConsumerID, "agent-x");
  EXPECT_EQ(r->Grants[0].SecretID, "i2");
  // A plaintext grant's scope and action are joined with a colon: "once" and "reveal".
  EXPECT_EQ(r->Grants[0].Scope, "once:reveal");
  EXPECT_EQ(r->Grants[1].ConsumerID, "deployer");
  EXPECT_EQ(r->Grants[1].Scope, "read");
  EXPECT_EQ(r->Grants[1].Source, "policy");
  ASSERT_EQ(r->Secrets.size(), 2u);
  EXPECT_EQ(r->Secrets[0].Path, "A_KEY");  // sorted by path
  // Without an active lease every cell stays "never" in the live range.
  for (const Cell& c : r->Cells) EXPECT_EQ(c.State, "never") << c.ConsumerID << c.SecretID;
}

TEST(Build_Paging, ServesPagesAndRefusesBadCursors) {
  Input in;
  in.Now = kNow;
  store::AppConsumer app;
  app.Name = "app";
  // Given an empty vector first, because the loop's push_back reaches through Bindings.
  app.Bindings = std::vector<store::AppBinding>{};
  for (int i = 0; i < 250; ++i) {
    char name[16];
    // Zero padding makes text order equal number order, K000 to K249; the four characters and the
    // NUL fit the buffer.
    std::snprintf(name, sizeof name, "K%03d", i);
    in.Items.push_back(item("id" + std::string(name), name));
    app.Bindings->push_back({name, "env", name});
  }
  in.AppConsumers = {app};

  auto first = Build(in, {});
  ASSERT_TRUE(first);
  // Without a limit a page holds 100 grants, and the cursor is the offset of the next one as
  // decimal text. Total counts all 250, not just the page.
  EXPECT_EQ(first->Grants.size(), 100u);
  EXPECT_TRUE(first->HasMore);
  EXPECT_EQ(first->NextCursor, "100");
  EXPECT_EQ(first->Total, 250);

  Query q;
  q.Cursor = "200";
  auto last = Build(in, q);
  EXPECT_EQ(last->Grants.size(), 50u);
  EXPECT_FALSE(last->HasMore);
  EXPECT_EQ(last->NextCursor, "");
  q.Cursor = "999";
  // An offset past the end is valid and gives an empty page; only text that is not a non-negative
  // whole number is refused below.
  EXPECT_TRUE(Build(in, q)->Grants.empty());
  q.Cursor = "";
  q.Limit = 20000;
  EXPECT_EQ(Build(in, q)->Grants.size(), 250u);
  for (const char* bad : {"-1", "x", "1.5"}) {
    q.Cursor = bad;
    auto r = Build(in, q);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("invalid cursor \"") + bad + "\"");
  }
  Query source;
  source.Source = "audit";
  EXPECT_EQ(Build(in, source).error().message(), "source must be \"policy\" or \"manual\"");
}

TEST(Build_Cells, PendingBeatsLiveGrantBeatsAudit) {
  Input in = baseInput();
  // c2 and c3 sit on either side of the expiry boundary, with 59 and 60 seconds left. c1 has ten
  // minutes left on the secret that the approval below also names.
  in.Leases = {lease("c1", "A_KEY", std::chrono::minutes(10)),
               lease("c2", "i2", std::chrono::seconds(59)),
               lease("c3", "i1", std::chrono::seconds(60))};
  approvals::Approval a;
  a.ID = "ap1";
  a.Status = "pending";
  a.SecretID = "i1";
  a.RequesterConsumerID = "c1";
  a.RequestedScope = "once";
  // 90 seconds before kNow, which the pending cell shows truncated as "1m".
  a.RequestedAt = kNow.Add(-std::chrono::seconds(90));
  in.Approvals = {a};
  audit::Event e;
  e.Sequence = 7;
  e.Type = "approve";
  e.Timestamp = kNow;
  // c3 has a lease on i1 but none on i2, so the audit outcome alone decides the c3/i2 cell.
  e.Details = base::Json{{"consumer_id", "c3"}, {"item_id", "i2"}, {"outcome", "denied"}};
  in.AuditEvents = {e};

  Query q;
  q.Range = "24h";
  auto r = Build(in, q);
  ASSERT_TRUE(r);
  // Captures `r` by reference, so after the second Build below it searches the new result. A
  // missing cell gives a default Cell, whose state fails the comparison instead of crashing the
  // test.
  auto cell = [&](std::string consumer, std::string secret) {
    for (const Cell& c : r->Cells) {
      if (c.ConsumerID == consumer && c.SecretID == secret) return c;
    }
    return Cell{};
  };
  // c1 holds an active lease on i1 as well, so this shows the pending approval winning over it.
  EXPECT_EQ(cell("c1", "i1").State, "pending");
  EXPECT_EQ(cell("c1", "i1").SubText, "1m");
  EXPECT_EQ(cell("c1", "i1").ApprovalID, "ap1");
  EXPECT_EQ(cell("c2", "i2").State, "expiring");
  EXPECT_EQ(cell("c3", "i1").State, "session");  // 60 s left is not expiring
  EXPECT_EQ(cell("c3", "i2").State, "denied");
  EXPECT_EQ(cell("c3", "i2").AuditSeq, 7);
  EXPECT_EQ(cell("c2", "i1").State, "never");
  q.Range = "live";
  r = Build(in, q);
  // The same event no longer counts: audit history fills cells in the 24h range but not in the
  // live one.
  EXPECT_EQ(cell("c3", "i2").State, "never");
}

TEST(Response_Json, RoundTripsEveryMemberAndOmitsTheEmptyOnes) {
  Response full;
  full.Range = "24h";
  full.Consumers = {{"c1", "deployer", "app"}};
  full.Secrets = {{"i1", "A_KEY", "2027-01-15T08:00:00Z"}};
  // The second grant has no last use and no leases: last_used_at is left out, but lease_count
  // stays as 0. In the second cell a lease_count of 0 is left out.
  full.Grants = {{"c1", "i1", "session", "manual", "2027-01-15T08:00:00Z", 2},
                 {"c1", "i1", "once", "policy", "", 0}};
  Cell cell{"c1", "i1", "live", "*", "live grant"};
  cell.SubText = "2 leases";
  cell.Scope = "session";
  cell.Source = "manual";
  cell.LastUsedAt = "2027-01-15T08:00:00Z";
  cell.LeaseCount = 2;
  cell.ApprovalID = "a1";
  cell.AuditSeq = 9;
  full.Cells = {cell, Cell{"c1", "i2", "never", ".", "never"}};
  full.Total = 2;
  full.HasMore = true;
  full.NextCursor = "2";
  const std::string text = base::Encode(ToJson(full));
  EXPECT_EQ(text,
            R"({"_schema":1,"range":"24h","consumers":[{"id":"c1","name":"deployer","kind":"app"}],)"
            R"("secrets":[{"id":"i1","path":"A_KEY","version":"2027-01-15T08:00:00Z"}],)"
            R"("grants":[{"consumer_id":"c1","secret_id":"i1","scope":"session","source":"manual",)"
            R"("last_used_at":"2027-01-15T08:00:00Z","lease_count":2},)"
            R"({"consumer_id":"c1","secret_id":"i1","scope":"once","source":"policy","lease_count":0}],)"
            R"("cells":[{"consumer_id":"c1","secret_id":"i1","state":"live","glyph":"*",)"
            R"("label":"live grant","sub_text":"2 leases","scope":"session","source":"manual",)"
            R"("last_used_at":"2027-01-15T08:00:00Z","lease_count":2,"approval_id":"a1",)"
            R"("audit_seq":9},{"consumer_id":"c1","secret_id":"i2","state":"never","glyph":".",)"
            R"("label":"never"}],"total":2,"has_more":true,"next_cursor":"2"})");
  Response back;
  ASSERT_FALSE(FromJson(*base::Parse(text), back));
  // Encoding the decoded value again shows that no member was lost, without comparing the structs
  // field by field.
  EXPECT_EQ(base::Encode(ToJson(back)), text);

  Response fromNull;
  // A value other than the default, so the check below can see that a JSON null resets the
  // Response.
  fromNull.Total = 5;
  ASSERT_FALSE(FromJson(nullptr, fromNull));
  EXPECT_EQ(fromNull.Schema, 1);
  EXPECT_EQ(fromNull.Total, 0);
}

TEST(Response_Json, RefusesMembersOfTheWrongKind) {
  // A member of the wrong kind is reported with its field name, a wrong list element only with the
  // type "accessmatrix.record". The text "2" is not converted to a number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([])", "json: cannot unmarshal array into accessmatrix.Response"},
      {R"({"consumers":{}})",
       "json: cannot unmarshal object into field consumers of type []accessmatrix.record"},
      {R"({"secrets":[null]})", "json: cannot unmarshal null into accessmatrix.record"},
      {R"({"grants":["x"]})", "json: cannot unmarshal string into accessmatrix.record"},
      {R"({"cells":[{"lease_count":"2"}]})",
       "json: cannot unmarshal string into field lease_count of type int64"},
  };
  for (const auto& [text, want] : cases) {
    Response out;
    base::Error err = FromJson(*base::Parse(text), out);
    EXPECT_EQ(err.message(), want) << text;
  }
}

TEST(DurationText, TruncatesToOneUnit) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Nothing is rounded up: 59.9 seconds stay "59s", and 3599 seconds, one short of an hour, are
  // "59m".
  EXPECT_EQ(durationText(milliseconds(59900)), "59s");
  EXPECT_EQ(durationText(seconds(61)), "1m");
  EXPECT_EQ(durationText(seconds(3599)), "59m");
  EXPECT_EQ(durationText(seconds(10740)), "2h");
  // Hours are the largest unit, so 90000 seconds give "25h" and not a day; below, a negative
  // duration is held at zero.
  EXPECT_EQ(durationText(seconds(90000)), "25h");
  EXPECT_EQ(durationText(seconds(-5)), "0s");
}

}  // namespace
}  // namespace velk::accessmatrix
