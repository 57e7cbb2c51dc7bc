// The authorization decision table, the batch that spends once grants, and its behaviour when
// several processes race for one once grant.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "grants_fixture.hpp"

namespace velk::store {
namespace {

using std::chrono::seconds;
using testing::GrantsTest;
using testing::kBinding;
using testing::kMinute;
using testing::kSession;

// The base request of these tests. It carries the binding and session that MustLease uses by
// default, and with the "auto" policy an active lease is enough to allow it.
AccessRequest RunOf(std::string item, std::string policy = "auto") {
  AccessRequest r;
  r.Operation = "run";
  r.BindingID = kBinding;
  r.SessionToken = kSession;
  r.ItemName = std::move(item);
  r.Policy = std::move(policy);
  return r;
}

// Listing rows pass an empty item, since a listing concerns no single one.
AccessRequest Op(std::string op, std::string item = "K", std::string policy = "auto") {
  AccessRequest r = RunOf(std::move(item), std::move(policy));
  r.Operation = std::move(op);
  return r;
}

// A non-blank destination or at least one alias makes the request need a convenience grant as well
// as a lease. With neither, it is decided like a run.
AccessRequest WriteEnv(std::string dest, std::vector<std::string> aliases,
                       std::string policy = "auto") {
  AccessRequest r = Op("write-env", "K", std::move(policy));
  r.DestinationPath = std::move(dest);
  r.Aliases = std::move(aliases);
  return r;
}

// CreatingNew alone separates this from Op("capture"), which an active lease allows under "auto".
AccessRequest CaptureNew() {
  AccessRequest r = Op("capture");
  r.CreatingNew = true;
  return r;
}

// --- The table, row by row -------------------------------------------------------------------

// What a case stores before deciding.
enum class Lease { none, active, spent };
// The two window values differ only in the RelaxedByWindow flag. That flag changes the reason
// given under the "access" policy but not under "session".
enum class Secret { none, session, window, relaxedWindow, spentOnce };
enum class Convenience { none, active };

// The name begins with the number of the rule that should decide the case, so several rows may
// share a number.
struct Row {
  std::string name;
  Lease lease;
  Secret secret;
  Convenience convenience;
  AccessRequest request;
  AccessDecision want;
};

// The fields are, in order, allowed, requires prompt, reason and requirement. An allowed decision
// has an empty requirement.
AccessDecision Allow(std::string reason) { return {true, false, std::move(reason), ""}; }
// Requires prompt is set for every denial here, including the "unsupported" ones that no grant can
// satisfy.
AccessDecision Deny(std::string reason, std::string requirement) {
  return {false, true, std::move(reason), std::move(requirement)};
}

// Turns the enum values of a row into stored grants, built from the request's own item,
// destination and aliases so that their keys match what is decided.
class DecisionTableTest : public GrantsTest {
 protected:
  void Arrange(const Row& row) {
    const std::string session = kSession;
    // A spent lease has to start as a "once" lease, because it is consumed further down and a
    // session lease is not used up.
    if (row.lease != Lease::none) MustLease(row.lease == Lease::spent ? "once" : "session");
    if (row.convenience == Convenience::active) {
      ASSERT_TRUE(h().GrantConvenience(kBinding, session, row.request.DestinationPath,
                                       row.request.Aliases, "user", "session", {})
                      .has_value());
    }
    if (row.lease == Lease::spent) {
      // Consuming returns an error object that tests false on success, hence ASSERT_FALSE.
      ASSERT_FALSE(h().ConsumeProjectLease(kBinding, session));
    }
    // The lambda must return void, because a failing ASSERT macro leaves the enclosing function
    // with a plain return.
    auto grant = [&](std::string_view scope, base::Duration ttl, RelaxedByWindow relaxed) {
      ASSERT_TRUE(h().GrantSecretUse(kBinding, session, row.request.ItemName, scope, ttl, relaxed)
                      .has_value());
    };
    // Only window grants get a duration; the session and once scopes pass an empty one.
    switch (row.secret) {
      case Secret::none:
        break;
      case Secret::session:
        grant("session", {}, RelaxedByWindow::no);
        break;
      case Secret::window:
        grant("window", kMinute, RelaxedByWindow::no);
        break;
      case Secret::relaxedWindow:
        grant("window", kMinute, RelaxedByWindow::yes);
        break;
      case Secret::spentOnce:
        grant("once", {}, RelaxedByWindow::no);
        // Marks the grant as used directly in the state, which leaves the lease of the row
        // untouched. Looping over all secret grants is fine because the table is emptied between
        // rows, so it holds just this one. The empty error returned tells Mutate that the change
        // succeeded.
        ASSERT_FALSE(h().Mutate([&](State& s) {
          for (auto& [key, g] : s.secret_grants) g.UsedAt = now_;
          return base::Error{};
        }));
        break;
    }
  }
};

// Several rows store more than the rule needs, to pin down which rule wins. Row 8 has a session
// grant for K but no lease and is refused for the lease; row 4 has both and is still refused; row
// 7 gives "unsupported" even without a lease, so the operation is checked before the lease.
TEST_F(DecisionTableTest, EveryRowWithItsReasonAndRequirement) {
  const std::vector<Row> rows = {
      // 1-2: listing
      {"1 list with lease", Lease::active, Secret::none, Convenience::none, Op("list", ""),
       Allow("scoped_listing_allowed")},
      {"2 list without lease", Lease::none, Secret::none, Convenience::none, Op("list", ""),
       Deny("project_lease_required", "project_lease")},
      {"2 list after the once lease was spent", Lease::spent, Secret::none, Convenience::none,
       Op("list", ""), Deny("project_lease_required", "project_lease")},
      // 3-4: capture of a new item is never allowed
      {"3 capture new without lease", Lease::none, Secret::none, Convenience::none, CaptureNew(),
       Deny("project_lease_required", "project_lease")},
      {"4 capture new with lease", Lease::active, Secret::session, Convenience::none, CaptureNew(),
       Deny("write_grant_required", "write_grant")},
      // 5-6: write-env with a destination or references
      {"5 write-env without lease", Lease::none, Secret::none, Convenience::none,
       WriteEnv("/p/.env", {}),
       Deny("project_and_convenience_approval_required", "project_and_convenience")},
      {"5 write-env with aliases only", Lease::none, Secret::none, Convenience::none,
       WriteEnv("", {"@K"}),
       Deny("project_and_convenience_approval_required", "project_and_convenience")},
      {"6 write-env without convenience", Lease::active, Secret::none, Convenience::none,
       WriteEnv("/p/.env", {"@K"}), Deny("convenience_approval_required", "convenience")},
      {"6 passed, then decided by policy", Lease::active, Secret::none, Convenience::active,
       WriteEnv("/p/.env", {"@K"}, "access"),
       Deny("access_secret_prompt_required", "secret_grant")},
      {"6 passed, auto", Lease::active, Secret::none, Convenience::active,
       WriteEnv("/p/.env", {"@K"}), Allow("auto_secret_allowed")},
      // 7: unsupported operations, lease or not
      {"7 delete with lease", Lease::active, Secret::session, Convenience::none, Op("delete"),
       Deny("unsupported_operation", "unsupported")},
      {"7 delete without lease", Lease::none, Secret::none, Convenience::none, Op("delete"),
       Deny("unsupported_operation", "unsupported")},
      {"7 operation compared exactly", Lease::active, Secret::none, Convenience::none, Op("Run"),
       Deny("unsupported_operation", "unsupported")},
      // 8: no lease
      {"8 run without lease", Lease::none, Secret::session, Convenience::none, RunOf("K"),
       Deny("project_lease_required", "project_lease")},
      {"8 inject without lease", Lease::none, Secret::none, Convenience::none, Op("inject"),
       Deny("project_lease_required", "project_lease")},
      {"8 blank write-env is decided like run", Lease::none, Secret::none, Convenience::none,
       WriteEnv("   ", {}), Deny("project_lease_required", "project_lease")},
      {"8 unknown policy without lease", Lease::none, Secret::none, Convenience::none,
       RunOf("K", "Access"), Deny("project_lease_required", "project_lease")},
      // 9: auto
      {"9 auto", Lease::active, Secret::none, Convenience::none, RunOf("K"),
       Allow("auto_secret_allowed")},
      {"9 empty policy is auto", Lease::active, Secret::none, Convenience::none, RunOf("K", ""),
       Allow("auto_secret_allowed")},
      {"9 blank write-env with lease", Lease::active, Secret::none, Convenience::none,
       WriteEnv(" \t", {}), Allow("auto_secret_allowed")},
      {"9 capture of an existing item", Lease::active, Secret::none, Convenience::none,
       Op("capture"), Allow("auto_secret_allowed")},
      // 10-12: access
      {"10 access with relaxed window", Lease::active, Secret::relaxedWindow, Convenience::none,
       RunOf("K", "access"), Allow("access_window_override_allowed")},
      {"11 access with session grant", Lease::active, Secret::session, Convenience::none,
       RunOf("K", "access"), Allow("access_secret_allowed")},
      {"11 access with plain window grant", Lease::active, Secret::window, Convenience::none,
       RunOf("K", "access"), Allow("access_secret_allowed")},
      {"12 access without grant", Lease::active, Secret::none, Convenience::none,
       RunOf("K", "access"), Deny("access_secret_prompt_required", "secret_grant")},
      {"12 access with a spent once grant", Lease::active, Secret::spentOnce, Convenience::none,
       RunOf("K", "access"), Deny("access_secret_prompt_required", "secret_grant")},
      // 13-14: session
      {"13 session with relaxed window", Lease::active, Secret::relaxedWindow, Convenience::none,
       RunOf("K", "session"), Allow("session_secret_allowed")},
      {"13 session with session grant", Lease::active, Secret::session, Convenience::none,
       Op("inject", "K", "session"), Allow("session_secret_allowed")},
      {"14 session without grant", Lease::active, Secret::none, Convenience::none,
       RunOf("K", "session"), Deny("secret_session_grant_required", "secret_grant")},
      // 15: anything else
      {"15 policy compared exactly", Lease::active, Secret::session, Convenience::none,
       RunOf("K", "Access"), Deny("unknown_policy", "unsupported")},
      {"15 policy not trimmed", Lease::active, Secret::session, Convenience::none,
       RunOf("K", " auto"), Deny("unknown_policy", "unsupported")},
  };
  // All rows run on one fixture, one after the other, so the name in the trace is what identifies
  // a failing row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Arrange(row);
    AccessDecision got = h().Authorize(row.request);
    EXPECT_EQ(got, row.want) << "got " << base::Encode(ToJson(got));
    // For an allowed row both sides are empty; for a denial the stored requirement must come back
    // unchanged.
    EXPECT_EQ(got.RequiredAction(), row.want.Requirement);
    // Each row starts from a vault without grants.
    ASSERT_FALSE(h().Mutate([](State& s) {
      // Without this, the lease of row 1 would still be active in row 2 and turn its expected
      // denial into an allowed listing. All three maps are cleared because a row may fill each of
      // them.
      s.project_leases.clear();
      s.secret_grants.clear();
      s.convenience_grants.clear();
      return base::Error{};
    }));
  }
}

// An explicit requirement wins; only when it is empty is the action derived from the reason. The
// last case shows the precedence: "auto_secret_allowed" alone gives nothing, but together with
// "secret_grant" it gives "secret_grant". Reasons outside the mapping give an empty action.
TEST(AccessDecision_RequiredAction, FallsBackToTheReason) {
  struct Case {
    std::string reason, requirement, want;
  };
  const std::vector<Case> cases = {
      {"project_lease_required", "", "project_lease"},
      {"write_grant_required", "", "write_grant"},
      {"access_secret_prompt_required", "", "secret_grant"},
      {"secret_session_grant_required", "", "secret_grant"},
      {"convenience_approval_required", "", "convenience"},
      {"project_and_convenience_approval_required", "", "project_and_convenience"},
      {"unknown_policy", "", "unsupported"},
      {"unsupported_operation", "", "unsupported"},
      {"auto_secret_allowed", "", ""},
      {"something_else", "", ""},
      {"auto_secret_allowed", "secret_grant", "secret_grant"},
  };
  for (const Case& c : cases) {
    // The two flags stay the same in every case, so differences in the result come from the reason
    // and the requirement alone.
    AccessDecision d{false, true, c.reason, c.requirement};
    EXPECT_EQ(d.RequiredAction(), c.want) << c.reason;
  }
}

// The comparison is with the exact text, so it fixes the order of the keys as well as the absence
// of an empty requirement.
TEST(AccessDecision_Json, RequirementLeftOutWhenEmpty) {
  EXPECT_EQ(base::Encode(ToJson(AccessDecision{true, false, "auto_secret_allowed", ""})),
            R"({"allowed":true,"requires_prompt":false,"reason":"auto_secret_allowed"})");
  EXPECT_EQ(
      base::Encode(ToJson(AccessDecision{false, true, "project_lease_required", "project_lease"})),
      R"({"allowed":false,"requires_prompt":true,"reason":"project_lease_required",)"
      R"("requirement":"project_lease"})");
}

// --- The batch ---------------------------------------------------------------------------------

TEST_F(GrantsTest, BatchArgumentErrorsChangeNothing) {
  // An unspent once lease is stored first, so that a rejected batch which consumed something would
  // be noticed.
  MustLease("once");
  const std::string before = ReadVault();
  auto empty = h().AuthorizeBatchAndConsume({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "authorization batch requires at least one request");

  // Differs from the first request in the session only; the next case differs in the binding only.
  // Either difference alone rejects the whole batch with an error instead of giving decisions.
  AccessRequest other = RunOf("B");
  other.SessionToken = "another-session";
  auto mixed = h().AuthorizeBatchAndConsume({RunOf("A"), other});
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().message(),
            "authorization batch must share a project binding and session");
  AccessRequest otherBinding = RunOf("B");
  otherBinding.BindingID = "other";
  EXPECT_FALSE(h().AuthorizeBatchAndConsume({RunOf("A"), otherBinding}).has_value());

  EXPECT_EQ(ReadVault(), before);
  EXPECT_TRUE(h().projectLeaseActive(kBinding, kSession));
}

// A denial is not an error: the call succeeds and returns one decision per request, in request
// order. The batch is all or nothing only in what it spends.
TEST_F(GrantsTest, BatchWithOneDenialConsumesNothing) {
  MustLease("once");
  ASSERT_TRUE(
      h().GrantSecretUse(kBinding, kSession, "A", "once", {}, RelaxedByWindow::no).has_value());
  const std::string before = ReadVault();

  // A would be allowed and would spend both the lease and its own once grant. B has the "access"
  // policy and no grant, so its denial must keep both of them unspent.
  auto decisions = h().AuthorizeBatchAndConsume({RunOf("A"), RunOf("B", "access")});
  ASSERT_TRUE(decisions.has_value()) << decisions.error().message();
  ASSERT_EQ(decisions->size(), 2u);
  EXPECT_EQ((*decisions)[0], Allow("auto_secret_allowed"));
  EXPECT_EQ((*decisions)[1], Deny("access_secret_prompt_required", "secret_grant"));

  EXPECT_EQ(ReadVault(), before);
  EXPECT_TRUE(h().projectLeaseActive(kBinding, kSession));
  // The unchanged vault text says nothing about the handle's memory, so the loaded grant is
  // checked as well. It is the only secret grant stored, so begin() finds it.
  EXPECT_FALSE(h().state().secret_grants.begin()->second.UsedAt.has_value());
  EXPECT_TRUE(EventsOf("grant.authorize.consume").empty());
}

// By default a once lease covers the whole batch: A and B are both allowed by it, it is marked
// used a single time, and the audit event names A, the first request.
TEST_F(GrantsTest, BatchSpendsAOnceLeaseOnceForTheFirstRequest) {
  MustLease("once");
  auto decisions = h().AuthorizeBatchAndConsume({RunOf("A"), RunOf("B")});
  ASSERT_TRUE(decisions.has_value());
  EXPECT_EQ(*decisions, (std::vector<AccessDecision>{Allow("auto_secret_allowed"),
                                                     Allow("auto_secret_allowed")}));
  EXPECT_FALSE(h().projectLeaseActive(kBinding, kSession));
  // The time of use comes from the fixture's clock, so it can be compared exactly.
  EXPECT_EQ(h().ListProjectLeases()[0].UsedAt, now_);

  auto events = EventsOf("grant.authorize.consume");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Actor, "user");
  EXPECT_EQ(base::Encode(events[0].Details),
            R"({"binding_id":"b0b0b0b0b0b0b0b0b0b0b0b0","item":"A","operation":"run"})");

  // The retry is refused, and the caller can tell the once grant was spent.
  AccessDecision retry = h().Authorize(RunOf("A"));
  // To the decision, a spent lease looks the same as one that never existed. OnceGrantConsumed is
  // what tells them apart, using the required action of the denial.
  EXPECT_EQ(retry, Deny("project_lease_required", "project_lease"));
  EXPECT_TRUE(h().OnceGrantConsumed(retry.RequiredAction(), RunOf("A")));
}

// With one use per request (each entry of a write-env), a once grant serves the first request
// that uses it and the next is decided without it; the refused batch spends nothing. A session
// grant still serves every request.
TEST_F(GrantsTest, OneUsePerRequestServesAOnceGrantToOneRequestOnly) {
  // This lease and the once grant for S set up two separate shortages: first two items compete for
  // the lease, then two requests for the same item compete for the grant.
  MustLease("once");
  ASSERT_TRUE(
      h().GrantSecretUse(kBinding, kSession, "S", "once", {}, RelaxedByWindow::no).has_value());
  const std::string before = ReadVault();
  // A takes the lease, so B is decided as if there were none. In the default mode the same two
  // requests would both be allowed.
  auto twoItems =
      h().AuthorizeBatchAndConsume({RunOf("A"), RunOf("B")}, nullptr, OnceGrantUse::request);
  ASSERT_TRUE(twoItems.has_value()) << twoItems.error().message();
  EXPECT_EQ(*twoItems,
            (std::vector<AccessDecision>{Allow("auto_secret_allowed"),
                                         Deny("project_lease_required", "project_lease")}));
  EXPECT_EQ(ReadVault(), before);
  EXPECT_TRUE(h().projectLeaseActive(kBinding, kSession));
  // B was refused because A had claimed the lease within this batch, not because it was spent, so
  // it must not be reported as consumed.
  EXPECT_FALSE(h().OnceGrantConsumed("project_lease", RunOf("B")));
  EXPECT_TRUE(EventsOf("grant.authorize.consume").empty());

  // A session lease can serve any number of requests, which leaves the once grant for S as the
  // only thing that can run out.
  MustLease("session");
  // The "session" policy makes each request need the grant itself; under "auto" the second one
  // would pass on the lease alone.
  auto sameItem = h().AuthorizeBatchAndConsume({RunOf("S", "session"), RunOf("S", "session")},
                                               nullptr, OnceGrantUse::request);
  ASSERT_TRUE(sameItem.has_value());
  EXPECT_EQ((*sameItem)[1], Deny("secret_session_grant_required", "secret_grant"));
  EXPECT_FALSE(h().OnceGrantConsumed("secret_grant", RunOf("S")));

  // S appears only once now, so its grant is enough, while A and B both rely on the session lease.
  // With no denial in the batch, the grant is really spent.
  auto served = h().AuthorizeBatchAndConsume({RunOf("S", "session"), RunOf("A"), RunOf("B")},
                                             nullptr, OnceGrantUse::request);
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(*served, (std::vector<AccessDecision>{Allow("session_secret_allowed"),
                                                  Allow("auto_secret_allowed"),
                                                  Allow("auto_secret_allowed")}));
  EXPECT_TRUE(h().projectLeaseActive(kBinding, kSession));
  EXPECT_TRUE(h().OnceGrantConsumed("secret_grant", RunOf("S")));
  // One event for three requests: only the request for S spent anything, and the refused batches
  // before it left no event.
  EXPECT_EQ(EventsOf("grant.authorize.consume").size(), 1u);
}

TEST_F(GrantsTest, BatchSpendsEveryActiveOnceGrantUnderItsKeys) {
  // Mixes scopes on purpose: the lease and the grant for B last for the session, while the grant
  // for A and the convenience grant are for one use. Only the last two may be spent.
  MustLease("session");
  ASSERT_TRUE(
      h().GrantSecretUse(kBinding, kSession, "A", "once", {}, RelaxedByWindow::no).has_value());
  ASSERT_TRUE(
      h().GrantSecretUse(kBinding, kSession, "B", "session", {}, RelaxedByWindow::no).has_value());
  ASSERT_TRUE(
      h().GrantConvenience(kBinding, kSession, "/e", {"@A"}, "user", "once", {}).has_value());

  AccessRequest write = WriteEnv("/e", {"@A"});
  // WriteEnv fills in item K. The item must be A for the request to match the once grant stored
  // above, while the destination and aliases match the convenience grant.
  write.ItemName = "A";
  auto decisions = h().AuthorizeBatchAndConsume({RunOf("B"), write});
  ASSERT_TRUE(decisions.has_value());
  EXPECT_EQ((*decisions)[1], Allow("auto_secret_allowed"));
  EXPECT_TRUE(h().projectLeaseActive(kBinding, kSession)) << "a session lease is not spent";
  EXPECT_TRUE(h().OnceGrantConsumed("secret_grant", RunOf("A")))
      << "an auto item spends its once grant too";
  EXPECT_TRUE(h().OnceGrantConsumed("convenience", write));
  // The grant for B is still a session grant, so being used does not make it count as consumed.
  EXPECT_FALSE(h().OnceGrantConsumed("secret_grant", RunOf("B")));

  auto events = EventsOf("grant.authorize.consume");
  ASSERT_EQ(events.size(), 1u) << "only the request that spent something is audited";
  // The event belongs to the second request. The run of B came first but used only session grants.
  EXPECT_EQ(base::Encode(events[0].Details),
            R"({"binding_id":"b0b0b0b0b0b0b0b0b0b0b0b0","item":"A","operation":"write-env"})");
}

TEST_F(GrantsTest, ListingIsSpentByTheBatchButNotByAuthorize) {
  MustLease("once");
  AccessRequest list = Op("list", "");
  // Authorize only decides. Asking twice gives the same answer because nothing is marked as used;
  // the consuming call after it gives that answer once more and then spends the lease.
  EXPECT_EQ(h().Authorize(list), Allow("scoped_listing_allowed"));
  EXPECT_EQ(h().Authorize(list), Allow("scoped_listing_allowed"));
  auto decision = h().AuthorizeAndConsume(list);
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ(*decision, Allow("scoped_listing_allowed"));
  EXPECT_EQ(h().Authorize(list), Deny("project_lease_required", "project_lease"));
  auto events = EventsOf("grant.authorize.consume");
  ASSERT_EQ(events.size(), 1u);
  // The item is written even when empty, so the details have the same keys for every operation
  // shown here.
  EXPECT_EQ(base::Encode(events[0].Details),
            R"({"binding_id":"b0b0b0b0b0b0b0b0b0b0b0b0","item":"","operation":"list"})");
}

// The report needs a once grant that was actually used. The test goes through a revoked grant, an
// unspent lease and finally a spent lease.
TEST_F(GrantsTest, OnceGrantConsumedOnlyForUsedOnceRecords) {
  struct Case {
    std::string requirement;
    bool want;
  };
  MustLease("once");
  ASSERT_TRUE(
      h().GrantSecretUse(kBinding, kSession, "K", "once", {}, RelaxedByWindow::no).has_value());
  ASSERT_TRUE(h().RevokeGrantsForItem("K").has_value());
  // Revoked, not used.
  EXPECT_FALSE(h().OnceGrantConsumed("secret_grant", RunOf("K")));
  // The lease is still active at this point, so it is not consumed either.
  EXPECT_FALSE(h().OnceGrantConsumed("project_lease", RunOf("K")));

  // K has the "auto" policy, so the lease allows it although its secret grant was revoked. This
  // call spends the lease.
  ASSERT_TRUE(h().AuthorizeAndConsume(RunOf("K")).has_value());
  // The combined requirement is true on the strength of the lease alone, as no convenience grant
  // was ever stored. "secret_grant" stays false because that grant ended by revocation, and an
  // unknown or empty requirement matches nothing.
  const std::vector<Case> cases = {
      {"project_lease", true}, {"project_and_convenience", true},
      {"secret_grant", false}, {"convenience", false},
      {"unsupported", false},  {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h().OnceGrantConsumed(c.requirement, RunOf("K")), c.want) << c.requirement;
  }
  // Grants belong to a session, so another session must not learn from this one's spent lease.
  AccessRequest stranger = RunOf("K");
  stranger.SessionToken = "nobody";
  EXPECT_FALSE(h().OnceGrantConsumed("project_lease", stranger));
}

// Revoking ends the lease without a use, so a caller is not told that some earlier request spent
// it.
TEST_F(GrantsTest, RevokedOnceLeaseIsNotReportedConsumed) {
  MustLease("once");
  ASSERT_TRUE(h().RevokeAllGrants().has_value());
  EXPECT_FALSE(h().OnceGrantConsumed("project_lease", RunOf("K")));
}

TEST_F(GrantsTest, BatchDecidesOnTheFileNotOnAStaleHandle) {
  // Must be opened before the lease is stored; opened afterwards, it would load the lease and the
  // test would no longer show that the batch re-reads the file.
  Handle stale = OpenAnother();
  MustLease("once");
  // `stale` never saw the lease; the batch re-reads the file and finds it.
  auto first = stale.AuthorizeAndConsume(RunOf("K"));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->Allowed);
  // This handle still holds the lease as unspent; the batch re-reads and sees it spent.
  EXPECT_TRUE(h().Authorize(RunOf("K")).Allowed);
  // Authorize just allowed the same request from memory. The consuming call has to refuse it, or
  // one lease would serve two handles.
  auto second = h().AuthorizeAndConsume(RunOf("K"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, Deny("project_lease_required", "project_lease"));
}

// --- Two processes, one once grant -------------------------------------------------------------

// Forks one child per body, holds them at a gate so they start together, and gives their exit
// codes in order.
std::vector<int> RaceInChildren(const std::vector<std::function<int()>>& bodies) {
  // Nothing is ever written to this pipe. A read on it blocks while any process holds the write
  // end open and returns at end of file once the last one is closed.
  int gate[2];
  // An empty result can never equal the two codes the caller expects, so a failed setup fails the
  // test.
  if (::pipe(gate) != 0) return {};
  std::vector<pid_t> kids;
  for (const auto& body : bodies) {
    pid_t pid = ::fork();
    // The child first closes its own copy of the write end; otherwise that copy would keep the
    // pipe open and its read would never return. It leaves through _exit, so it neither continues
    // the parent's test loop nor runs the exit handlers inherited from the parent.
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // returns when the parent closes the gate's other end
      ::_exit(body());
    }
    // A failed fork is kept as -1 so that the codes still line up with the bodies. The parent
    // opens the gate only after this loop, when all children exist.
    kids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<int> codes;
  for (pid_t pid : kids) {
    int status = 0;
    // The pid > 0 check must come first, since waitpid(-1) would wait for any child and take
    // another one's status. A failed fork, a failed wait and a child killed by a signal all give
    // -1, which is none of the racing codes.
    codes.push_back(pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)
                        ? WEXITSTATUS(status)
                        : -1);
  }
  return codes;
}

// Exit codes of a racing child.
constexpr int kSpent = 0, kRefused = 1, kFailed = 2;

// For each way of spending a once grant, two children race with separate handles on the same
// vault. Exactly one must succeed, and the other must be refused in the regular way, not fail with
// some other error.
TEST_F(GrantsTest, TwoProcessesNeverBothSpendOneOnceGrant) {
  // The parent runs arrange to store a fresh once grant for the session. Each child runs spend and
  // turns the outcome into its exit code, the only thing that gets back to the parent.
  struct Case {
    std::string name;
    std::function<void(GrantsTest&, std::string_view session)> arrange;
    std::function<int(Handle&, std::string_view session)> spend;
  };
  const std::vector<Case> cases = {
      {"authorize under a once lease",
       [](GrantsTest& t, std::string_view s) { t.MustLease("once", {}, s); },
       [](Handle& h, std::string_view s) {
         // RunOf fills in the fixture's default session, so it has to be replaced by the session
         // of this round, which holds the lease.
         AccessRequest r = RunOf("K");
         r.SessionToken = std::string(s);
         auto d = h.AuthorizeAndConsume(r);
         // An error is kept apart from a denial: losing the race is an expected decision, while a
         // batch that could not run at all must fail the test.
         if (!d) return kFailed;
         return d->Allowed ? kSpent : kRefused;
       }},
      {"plaintext reveal",
       [](GrantsTest& t, std::string_view s) {
         ASSERT_TRUE(t.h().GrantPlaintextUse(s, "K", "reveal", "user", "once", {}).has_value());
       },
       [](Handle& h, std::string_view s) {
         base::Error err = h.ConsumePlaintextGrant(s, "K", "reveal");
         if (!err) return kSpent;
         // Only this particular error means that the other child came first; any other error
         // counts as a failure.
         return base::Is(err, ErrOnceGrantNotConsumed) ? kRefused : kFailed;
       }},
      {"project lease by name",
       [](GrantsTest& t, std::string_view s) { t.MustLease("once", {}, s); },
       [](Handle& h, std::string_view s) {
         base::Error err = h.ConsumeProjectLease(kBinding, s);
         if (!err) return kSpent;
         return base::Is(err, ErrOnceGrantNotConsumed) ? kRefused : kFailed;
       }},
  };
  // The children may not overlap closely in a given round, so each case is repeated.
  constexpr int kRounds = 4;
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      // Every round gets its own session, such as "plaintext reveal/2", so grants spent in earlier
      // rounds cannot affect it.
      const std::string session = c.name + "/" + std::to_string(round);
      c.arrange(*this, session);
      // Each child uses a handle opened before the grant was spent anywhere.
      Handle a = OpenAnother();
      Handle b = OpenAnother();
      std::vector<int> codes = RaceInChildren(
          {[&] { return c.spend(a, session); }, [&] { return c.spend(b, session); }});
      // Either child may win, so the order is removed before comparing. One winner and one refusal
      // give {0, 1}; a double spend would give {0, 0}, and a crashed child would put -1 in front.
      std::sort(codes.begin(), codes.end());
      EXPECT_EQ(codes, (std::vector<int>{kSpent, kRefused})) << c.name << " round " << round;
    }
  }
}

}  // namespace
}  // namespace velk::store
