// Batch authorization of references, single items and captures against a real vault.
#include "brokerops/authorize.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "broker_fixture.hpp"
#include "brokerops/authorization_error.hpp"

namespace velk::brokerops {
namespace {

using namespace std::chrono_literals;
using testing::kSession;

class AuthorizeTest : public testing::BrokerTest {
 protected:
  // Runs AuthorizeReferences with the fixture's handle, project and current binding_, so a test
  // sets binding_ first. The empty default scopes mint nothing: a call without them asks whether
  // the grants already in the vault are enough. Calls that leave the session at its default share
  // their grants.
  base::Result<std::vector<store::Item>> Authorize(const std::vector<ReferenceAccess>& accesses,
                                                   const std::string& projectScope = "",
                                                   const std::string& secretScope = "",
                                                   base::Duration window = 0s,
                                                   const std::string& session = kSession) {
    return AuthorizeReferences(base::Background(), h(), binding_, project_, session, accesses,
                               projectScope, secretScope, window);
  }
  // The binding that Authorize passes on. It is empty until a test stores the result of Bind here,
  // and tests that loop over cases may replace it in each round.
  std::string binding_;
};

// Digs the typed error out of err. If there is none, the test is marked as failed and an empty
// static error is returned, so callers can go on reading fields without a null check.
const AuthorizationError& denial(const base::Error& err) {
  static const AuthorizationError none;
  const AuthorizationError* e = base::As<AuthorizationError>(err);
  EXPECT_NE(e, nullptr) << err.message();
  return e ? *e : none;
}

// The item has no policy of its own, so a project lease is all it needs. The test follows one
// lease through three states: minted and spent in one call, refused when spent, and served again
// after a new approval.
TEST_F(AuthorizeTest, EachOnceApprovalServesOneUse) {
  AddItem("API_KEY", "value-123456");
  binding_ = Bind({{"secret_01", "API_KEY"}});
  auto items = Authorize({{"secret_01", "run"}}, "once");
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Value, "value-123456");
  auto leases = h().ListProjectLeases();
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_TRUE(leases[0].UsedAt.has_value());

  // Without a new approval the spent lease serves nothing more.
  auto unapproved = Authorize({{"secret_01", "run"}});
  ASSERT_FALSE(unapproved);
  const AuthorizationError& e = denial(unapproved.error());
  EXPECT_TRUE(e.OnceConsumed);
  EXPECT_EQ(e.CLIHint(),
            "retry the same command with --grant-project once after approving this operation");

  // A new once approval in the same session serves one more use.
  auto again = Authorize({{"secret_01", "run"}}, "once");
  ASSERT_TRUE(again) << again.error().message();
  leases = h().ListProjectLeases();
  // The second approval leaves one lease in the list, not two: the spent lease of the same binding
  // and session does not remain beside the new one.
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_TRUE(leases[0].UsedAt.has_value());
  EXPECT_FALSE(Authorize({{"secret_01", "run"}}));
}

// One once approval and sixteen uses racing for it, each through its own handle on the vault
// file (as separate tool calls and commands hold theirs): exactly one is served.
TEST_F(AuthorizeTest, RacingUsesOfOneOnceApprovalServeOne) {
  AddItem("API_KEY", "value-123456");
  binding_ = Bind({{"secret_01", "API_KEY"}});
  // The lease is granted up front and the racers pass empty scopes, so none of them can mint a
  // lease of its own. They all compete for this single use.
  ASSERT_TRUE(h().GrantProjectLease(binding_, kSession, "once", 0s));
  // The vector is filled before the first thread starts, because the threads keep pointers to its
  // elements. A push_back that reallocated while they ran would leave those pointers dangling.
  std::vector<store::Handle> handles;
  for (int i = 0; i < 16; ++i) {
    auto opened = store_.OpenWithPassword(base::Background(), store::testing::kPassword);
    ASSERT_TRUE(opened) << opened.error().message();
    handles.push_back(std::move(*opened));
  }
  std::atomic<int> served{0}, refused{0};
  {
    // The jthreads join when this vector is destroyed at the end of the inner block. That makes
    // both counters final before they are read; without the block the checks would race with the
    // threads.
    std::vector<std::jthread> racers;
    for (store::Handle& handle : handles) {
      // The pointer to the handle is captured by value as the lambda is created, so each thread
      // keeps its own handle after the loop has moved on. The counters are captured by reference
      // and are atomic because the threads share them.
      racers.emplace_back([&, hp = &handle] {
        auto items = AuthorizeReferences(base::Background(), *hp, binding_, project_, kSession,
                                         {{"secret_01", "run"}}, "", "", 0s);
        (items ? served : refused)++;
      });
    }
  }
  EXPECT_EQ(served.load(), 1);
  EXPECT_EQ(refused.load(), 15);
}

// A refusal without a scope must leave no trace: the lease list is still empty afterwards, so
// asking does not create a lease that a later call could use.
TEST_F(AuthorizeTest, MissingLeaseWithoutScope) {
  AddItem("API_KEY", "value-123456");
  binding_ = Bind({{"secret_01", "API_KEY"}});
  auto items = Authorize({{"secret_01", "run"}});
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().message(),
            "project lease required for run: project_lease_required (item \"API_KEY\")");
  EXPECT_EQ(denial(items.error()).CLIHint(),
            "retry the same command with --grant-project once after approving this operation");
  EXPECT_TRUE(h().ListProjectLeases().empty());
}

// Both items have the "session" policy, which calls for a secret grant on top of the project
// lease. One lease covers the batch, while the once scope mints two grants, one for each item. The
// two accesses also show both forms of reference, an alias and @NAME, with the items returned in
// the order of the accesses.
TEST_F(AuthorizeTest, LeaseThenOneGrantPerItem) {
  AddItem("A_KEY", "value-aaaaaa", "session");
  AddItem("B_KEY", "value-bbbbbb", "session");
  binding_ = Bind({{"secret_01", "A_KEY"}, {"secret_02", "B_KEY"}});
  auto items = Authorize({{"secret_01", "run"}, {"@B_KEY", "inject"}}, "session", "once");
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].Name, "A_KEY");
  EXPECT_EQ((*items)[1].Name, "B_KEY");
  EXPECT_EQ(h().ListProjectLeases().size(), 1u);
  auto grants = h().ListSecretGrants();
  ASSERT_EQ(grants.size(), 2u);
  for (const store::SecretGrant& g : grants) {
    EXPECT_TRUE(g.UsedAt.has_value()) << g.ItemName;  // spent with the allowed batch
  }
}

// The approvals that grant flags give are minted and spent in one write of the vault, with the
// records and events that minting and then spending them in two writes gave: the mint's event,
// then the consume event of each request that spent something.
TEST_F(AuthorizeTest, ApprovalsFromFlagsAreMintedAndSpentInOneWrite) {
  struct Case {
    const char* name;
    std::vector<ReferenceAccess> accesses;
    const char* secretScope;
    std::vector<base::Json> events;  // type and details
    bool allowed;
  };
  const std::string item = "API_KEY";
  // The "B" in the expected events stands in for the binding ID, which is known only after Bind.
  // With no references the decision is made for the operation "list" with an empty item. The
  // refused case expects the mint's event and no consume event, since nothing was spent.
  const std::vector<Case> cases = {
      {"no references (run -- true)",
       {},
       "",
       {{{"type", "grant.project"}, {"details", {{"binding_id", "B"}, {"scope", "once"}}}},
        {{"type", "grant.authorize.consume"},
         {"details", {{"binding_id", "B"}, {"operation", "list"}, {"item", ""}}}}},
       true},
      {"a session-policy item with a once secret grant",
       {{"secret_01", "run"}},
       "once",
       {{{"type", "grant.project"}, {"details", {{"binding_id", "B"}, {"scope", "once"}}}},
        {{"type", "grant.secret"},
         {"details",
          {{"binding_id", "B"}, {"item", item}, {"scope", "once"}, {"relaxed", false}}}},
        {{"type", "grant.authorize.consume"},
         {"details", {{"binding_id", "B"}, {"operation", "run"}, {"item", item}}}}},
       true},
      {"a session-policy item without a secret scope (the lease stays, unspent)",
       {{"secret_01", "run"}},
       "",
       {{{"type", "grant.project"}, {"details", {{"binding_id", "B"}, {"scope", "once"}}}}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a new directory, store and handle, so the counts of leases and grants below
    // start from zero and no approval carries over from the case before.
    store::testing::TempDir dir;
    paths_ = store::testing::PathsFor(base::JoinPath(dir.path(), "home"));
    store_ = store::Store::NewForPaths(paths_, env_);
    h_.emplace(InitAndOpen());
    AddItem(item, "value-123456", "session");
    binding_ = Bind({{"secret_01", item}});
    // The snapshot has to be the last step of the setup, after AddItem and Bind have changed the
    // vault. If minting and spending took two writes, the previous copy would hold the minted but
    // unspent state and differ from this text.
    const std::string before = DecryptedStateAt(paths_.StatePath, store::testing::kPassword);
    // The setup may log events as well, so the expected ones are looked up from this offset on.
    const size_t eventsBefore = AuditEvents().size();

    auto items = Authorize(c.accesses, "once", c.secretScope);
    EXPECT_EQ(items.has_value(), c.allowed);

    // One write: the previous copy holds the state from before the call.
    EXPECT_EQ(DecryptedStateAt(paths_.StatePath + ".prev", store::testing::kPassword), before);
    std::vector<audit::Event> events = AuditEvents();
    ASSERT_EQ(events.size(), eventsBefore + c.events.size());
    for (size_t i = 0; i < c.events.size(); ++i) {
      base::Json want = c.events[i];
      want["details"]["binding_id"] = binding_;
      EXPECT_EQ(events[eventsBefore + i].Type, want["type"].get<std::string>());
      EXPECT_EQ(events[eventsBefore + i].Details, want["details"]) << i;
    }
    // Opening the vault again checks what reached the file, not what the first handle holds in
    // memory.
    auto reopened = store_.OpenWithPassword(base::Background(), store::testing::kPassword);
    ASSERT_TRUE(reopened);
    auto leases = reopened->ListProjectLeases();
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_EQ(leases[0].Scope, "once");
    // The lease exists in all three cases, but it is marked as used only when the batch was
    // allowed.
    EXPECT_EQ(leases[0].UsedAt.has_value(), c.allowed);
    auto grants = reopened->ListSecretGrants();
    // The dereference reads the first character of the scope, which is zero for an empty string.
    // So "" expects no secret grant and "once" expects one.
    ASSERT_EQ(grants.size(), *c.secretScope ? 1u : 0u);
    for (const store::SecretGrant& g : grants) EXPECT_TRUE(g.UsedAt.has_value());
    // The handle is a fixture member and would outlive this round's directory, so it is released
    // before dir goes out of scope.
    h_.reset();
  }
}

TEST_F(AuthorizeTest, WindowMarkOnlyForAccessPolicyWithWindowScope) {
  struct Case {
    const char* policy;
    const char* scope;
    bool wantRelaxed;
  };
  // The mark needs both halves. An "access" item gets it with a window grant but not with a once
  // grant, and a "session" item does not get it even with a window grant.
  const Case cases[] = {
      {"access", "window", true}, {"access", "once", false}, {"session", "window", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + "/" + c.scope);
    // The cases share one vault, where earlier grants stay listed. A new item name and session per
    // case keep them apart, and the name lets the loop below pick out its own grant.
    const std::string name = "KEY_" + std::to_string(++n);
    AddItem(name, "value-" + name, c.policy);
    binding_ = Bind({{"alias_" + name, name}});
    auto items = Authorize({{"alias_" + name, "run"}}, "session", c.scope, 10min,
                           std::string("session-") + name);
    ASSERT_TRUE(items) << items.error().message();
    // Without this flag the test would pass when no grant was minted at all, since the loop would
    // then compare nothing.
    bool found = false;
    for (const store::SecretGrant& g : h().ListSecretGrants()) {
      if (g.ItemName != name) continue;
      found = true;
      EXPECT_EQ(g.RelaxedByWindow, c.wantRelaxed);
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(AuthorizeTest, ReferenceErrors) {
  // CERT is bound but is a file item, so it resolves and is then refused for delivery through the
  // environment. HIDDEN exists in the vault but is left out of the binding.
  AddItem("CERT", "-----BEGIN-----", "", "file");
  AddItem("HIDDEN", "value-hidden");
  binding_ = Bind({{"file_01", "CERT"}});
  struct Case {
    const char* name;
    ReferenceAccess access;
    const char* want;
  };
  const Case cases[] = {
      {"file item for the environment",
       {"file_01", "run"},
       "env delivery requires kv secret \"CERT\"; use --file (MCP files) for a temporary file "
       "path"},
      {"unknown reference",
       {"secret_42", "run"},
       "reference not found: \"secret_42\"; env/files require an exposed @NAME or repo alias; "
       "use --literal-env (MCP literal_env) only for explicit configuration values"},
      {"unknown text, possibly a value, is not repeated",
       {"nothing_here", "run"},
       "reference not found; env/files require an exposed @NAME or repo alias; "
       "use --literal-env (MCP literal_env) only for explicit configuration values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The once scope is passed on purpose: it would mint a lease if the references were checked
    // after the grants. The empty lease list after the loop shows that a bad reference stops the
    // call first.
    auto items = Authorize({c.access}, "once");
    ASSERT_FALSE(items);
    EXPECT_EQ(items.error().message(), c.want);
  }
  // Nothing was decided or minted for any of them.
  EXPECT_TRUE(h().ListProjectLeases().empty());

  // An item that exists but is not exposed gets its own error kind, and its message leaves out the
  // advice about env and files that an unknown reference gets.
  auto hidden = Authorize({{"@HIDDEN", "run"}}, "once");
  ASSERT_FALSE(hidden);
  EXPECT_TRUE(base::Is(hidden.error(), store::ErrReferenceNotExposed));
  EXPECT_EQ(hidden.error().message().find("env/files require"), std::string::npos);
}

// An empty list is not a free pass. It still needs a project lease, and the refusal names "list"
// as the operation and mentions no item. Once a lease is there, success returns an empty vector.
TEST_F(AuthorizeTest, NoAccessesAsksAboutTheProjectAlone) {
  binding_ = Bind({});
  auto denied = Authorize({});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "project lease required for list: project_lease_required");
  auto items = Authorize({}, "session");
  ASSERT_TRUE(items) << items.error().message();
  EXPECT_TRUE(items->empty());
}

TEST_F(AuthorizeTest, ItemLoopsOnceAndStops) {
  AddItem("API_KEY", "value-123456", "session");
  binding_ = Bind({{"secret_01", "API_KEY"}});
  auto item = h().GetItem("API_KEY");
  ASSERT_TRUE(item);

  auto none = AuthorizeItem(h(), binding_, kSession, *item, "write-env", "", "", 0s);
  ASSERT_FALSE(none);
  EXPECT_EQ(denial(none.error()).Requirement, "project_lease");
  EXPECT_TRUE(h().ListProjectLeases().empty());

  // The item needs two approvals, and this single call mints both: a session lease and a once
  // secret grant. The lease outlasts the call, so the next refusal concerns the secret grant
  // alone.
  auto ok = AuthorizeItem(h(), binding_, kSession, *item, "write-env", "session", "once", 0s);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Name, "API_KEY");

  // The once grant is spent: without a new approval the item is refused and the spent grant
  // named; a new once approval is a new one-use grant.
  auto spent = AuthorizeItem(h(), binding_, kSession, *item, "write-env", "session", "", 0s);
  ASSERT_FALSE(spent);
  EXPECT_EQ(denial(spent.error()).Requirement, "secret_grant");
  EXPECT_TRUE(denial(spent.error()).OnceConsumed);
  auto again = AuthorizeItem(h(), binding_, kSession, *item, "write-env", "session", "once", 0s);
  ASSERT_TRUE(again) << again.error().message();
}

TEST_F(AuthorizeTest, BatchOfWriteEnvRequestsSpendsOnceGrantsAllOrNothing) {
  AddItem("A_KEY", "value-aaaaaa");
  AddItem("B_KEY", "value-bbbbbb", "session");
  binding_ = Bind({{"a_01", "A_KEY"}, {"b_01", "B_KEY"}});
  const std::vector<std::string> refs = {"a_01", "b_01"};
  // AuthorizeBatch takes finished requests, so the policy is filled in by hand to match the
  // AddItem calls. The path and aliases are the same ones given to GrantConvenience below, since
  // that approval is meant for this destination and these references.
  auto request = [&](const std::string& item, const std::string& policy) {
    store::AccessRequest r;
    r.Operation = "write-env";
    r.BindingID = binding_;
    r.SessionToken = kSession;
    r.ItemName = item;
    r.Policy = policy;
    r.DestinationPath = "/out/.env";
    r.Aliases = refs;
    return r;
  };
  const std::vector<store::AccessRequest> batch = {request("A_KEY", ""),
                                                   request("B_KEY", "session")};
  // The lease and the convenience approval are granted beforehand, so A_KEY has what it needs and
  // the "session" policy of B_KEY is the one thing that can stop the batch.
  ASSERT_TRUE(h().GrantProjectLease(binding_, kSession, "once", 0s));
  ASSERT_TRUE(h().GrantConvenience(binding_, kSession, "/out/.env", refs, "user", "once", 0s));

  // The second entry needs a secret grant and none may be minted: nothing is spent.
  base::Error refused = AuthorizeBatch(h(), batch, "", "", 0s);
  EXPECT_EQ(denial(refused).Requirement, "secret_grant");
  // A_KEY comes first and could have been served. Finding both once approvals unused shows that
  // the decision covers the whole batch before anything is spent.
  EXPECT_FALSE(h().ListProjectLeases()[0].UsedAt.has_value());
  EXPECT_FALSE(h().OnceGrantConsumed("convenience", batch[0]));

  // With the secret scope the whole batch passes under the one once lease and approval.
  base::Error allowed = AuthorizeBatch(h(), batch, "", "once", 0s);
  ASSERT_FALSE(allowed) << allowed.message();
  EXPECT_TRUE(h().ListProjectLeases()[0].UsedAt.has_value());
  EXPECT_TRUE(h().OnceGrantConsumed("convenience", batch[0]));
  EXPECT_TRUE(h().ListSecretGrants()[0].UsedAt.has_value());

  // The spent approval is not minted here: the refusal says it was used.
  base::Error again = AuthorizeBatch(h(), batch, "", "once", 0s);
  // The allowed batch used up the lease and the convenience approval together, so the requirement
  // names both. The once scope passed here is for secret grants and replaces neither.
  EXPECT_EQ(denial(again).Requirement, "project_and_convenience");
  EXPECT_TRUE(denial(again).OnceConsumed);
}

// When each request spends its own once grants, a request refused only because an earlier one of
// the batch used the once grant it needed says so, for a hint that asks for a broader scope; a
// refusal that no earlier request caused does not.
TEST_F(AuthorizeTest, PerRequestBatchTellsARefusalCausedByAnEarlierOnceUse) {
  AddItem("A_KEY", "value-aaaaaa");
  AddItem("B_KEY", "value-bbbbbb");
  AddItem("S_KEY", "value-ssssss", "session");
  binding_ = Bind({{"a_01", "A_KEY"}, {"b_01", "B_KEY"}, {"s_01", "S_KEY"}});
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::string lease;        // the project lease granted first ("" for none)
    std::string secretScope;  // minted when a secret grant is missing
    std::string wantItem;
    std::string wantRequirement;
    bool wantServedEarlier;
  };
  // In the first case A_KEY spends the once lease, so B_KEY is refused with the flag set. In the
  // second the session lease lasts, but the first S_KEY request uses the minted once grant and the
  // second finds none. In the other two nothing was spent that the refused request needed, so the
  // flag stays false.
  const std::vector<Case> cases = {
      {"once lease, two entries", {"A_KEY", "B_KEY"}, "once", "", "B_KEY", "project_lease", true},
      {"once secret grant, one item twice",
       {"S_KEY", "S_KEY"},
       "session",
       "once",
       "S_KEY",
       "secret_grant",
       true},
      {"no lease at all", {"A_KEY", "B_KEY"}, "", "", "A_KEY", "project_lease", false},
      {"a secret grant never given",
       {"A_KEY", "S_KEY"},
       "session",
       "",
       "S_KEY",
       "secret_grant",
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The binding is shared by the cases, so a session of its own keeps a lease granted for one
    // case from serving the next.
    const std::string session = "per-request-session-" + std::to_string(n++);
    if (!c.lease.empty()) {
      ASSERT_TRUE(h().GrantProjectLease(binding_, session, c.lease, 0s));
    }
    std::vector<store::AccessRequest> batch;
    for (const std::string& item : c.items) {
      store::AccessRequest r;
      r.Operation = "write-env";
      r.BindingID = binding_;
      r.SessionToken = session;
      r.ItemName = item;
      // Mirrors the policy S_KEY was added with. It makes that item ask for a secret grant, while
      // A_KEY and B_KEY need just the lease.
      r.Policy = item == "S_KEY" ? "session" : "";
      batch.push_back(std::move(r));
    }
    base::Error refused =
        AuthorizeBatch(h(), batch, "", c.secretScope, 0s, store::OnceGrantUse::request);
    EXPECT_EQ(denial(refused).ItemName, c.wantItem);
    EXPECT_EQ(denial(refused).Requirement, c.wantRequirement);
    EXPECT_EQ(denial(refused).onceServedEarlierRequest, c.wantServedEarlier);
    // The two flags stay distinct: a use by an earlier request of this same batch does not set
    // OnceConsumed, which the other tests see after a previous call has spent the grant.
    EXPECT_FALSE(denial(refused).OnceConsumed);
  }
}

// NEW is not in the vault, and the binding exposes nothing. The three calls add one approval at a
// time, and the requirement reported moves from the project lease to the write grant until the
// capture passes.
TEST_F(AuthorizeTest, CaptureOfNewItemNeedsTheWriteGrant) {
  binding_ = Bind({});
  auto ctx = base::Background();
  base::Error refused = AuthorizeCapture(ctx, h(), binding_, kSession, "NEW", "", "", 0s, false);
  EXPECT_EQ(denial(refused).Requirement, "project_lease");

  // The once scope settles the lease, yet the last argument is still false. A lease alone does not
  // allow an item to be created.
  base::Error noWrite =
      AuthorizeCapture(ctx, h(), binding_, kSession, "NEW", "once", "", 0s, false);
  EXPECT_EQ(denial(noWrite).Requirement, "write_grant");

  base::Error allowed = AuthorizeCapture(ctx, h(), binding_, kSession, "NEW", "once", "", 0s, true);
  EXPECT_FALSE(allowed) << allowed.message();
  auto leases = h().ListProjectLeases();
  // Two calls passed the once scope, but one lease is listed, and it is spent by the capture that
  // was allowed.
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_TRUE(leases[0].UsedAt.has_value());
}

}  // namespace
}  // namespace velk::brokerops
