// The policy document: normalisation, validation faults with their messages, and the
// versioned replace with its conflicts, audit event and stored bytes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/environment.hpp"
#include "base/time.hpp"
#include "store/store.hpp"
#include "vault_fixture.hpp"

// Records are built with designated initializers that name only the members a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velk::store {
namespace {

using testing::kPassword;
using testing::VaultTest;

// Exercises normalizePolicyDocument and ValidatePolicy on plain values, then Handle::ReplacePolicy
// against a vault that the VaultTest fixture creates. The small builders pass strings through
// untouched, so stray blanks reach the code under test. Each replace names the version it expects
// to supersede, and a fresh vault starts at "0", which is why the first unforced replace passes
// that. Results are checked against the handle's own view and, depending on the test, a second
// handle, the raw vault text and the latest audit event.
PolicyRule Rule(std::string id, std::string consumer, std::string secret, std::string scope,
                std::string decision) {
  return PolicyRule{.ID = std::move(id),
                    .Match = {std::move(consumer), std::move(secret), std::move(scope)},
                    .Decision = std::move(decision)};
}

// Always engages the optional list, so WithRules({}) means "a list with no rules", which differs
// from PolicyDocument{}, where the list is absent.
PolicyDocument WithRules(std::vector<PolicyRule> rules) {
  return PolicyDocument{.Rules = std::move(rules)};
}

// An empty string passes too, since nothing in it is outside the set; callers need a separate
// length check.
bool IsLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// --- Normalisation -------------------------------------------------------------------------

TEST(PolicyNormalisation, TrimsAndFillsTheBlanks) {
  // A version or author made only of whitespace counts as blank and gets its default, "0" or
  // "system". The negative ttl is there to show that normalising leaves numbers alone: -3 comes
  // out as -3, and refusing it is left to ValidatePolicy.
  PolicyDocument doc{.Version = " \t",
                     .Rules = std::vector<PolicyRule>{Rule(" r1 ", " c ", " s ", " x ", " deny ")},
                     .UpdatedAt = base::Time::FromUnix(1797156000),
                     .UpdatedBy = "\n"};
  (*doc.Rules)[0].TTLSeconds = -3;
  (*doc.Rules)[0].Priority = 7;
  PolicyDocument got = normalizePolicyDocument(doc);
  // Comparing encoded text pins the key order as well as the values, and shows that
  // max_concurrent, which was never set, is left out of the output.
  EXPECT_EQ(base::Encode(ToJson(got)),
            R"({"version":"0","rules":[{"id":"r1","match":{"consumer":"c","secret":"s",)"
            R"("scope":"x"},"decision":"deny","ttl_s":-3,"priority":7}],)"
            R"("updated_at":"2026-12-13T10:00:00Z","updated_by":"system"})");

  // Defaults replace blank values only; anything else is kept with its outer spaces removed.
  EXPECT_EQ(normalizePolicyDocument({.Version = " ab12 ", .UpdatedBy = " ops "}).Version, "ab12");
  EXPECT_EQ(normalizePolicyDocument({.Version = " ab12 ", .UpdatedBy = " ops "}).UpdatedBy, "ops");
}

TEST(PolicyNormalisation, AbsentRulesStayAbsentAndEmptyStayEmpty) {
  EXPECT_FALSE(normalizePolicyDocument({}).Rules.has_value());
  auto empty = normalizePolicyDocument(WithRules({}));
  ASSERT_TRUE(empty.Rules.has_value());
  EXPECT_TRUE(empty.Rules->empty());
}

// --- Validation ----------------------------------------------------------------------------

TEST(PolicyValidation, ReportsTheFirstFault) {
  // Each of these three builders starts from a valid rule and changes one number, so any fault
  // reported must come from that number.
  auto ttl = [](std::int64_t v) {
    PolicyRule r = Rule("a", "c", "s", "x", "allow");
    r.TTLSeconds = v;
    return r;
  };
  auto maxConcurrent = [](std::int64_t v) {
    PolicyRule r = Rule("a", "c", "s", "x", "allow");
    r.MaxConcurrent = v;
    return r;
  };
  auto priority = [](std::int64_t v) {
    PolicyRule r = Rule("a", "c", "s", "x", "allow");
    r.Priority = v;
    return r;
  };
  struct Case {
    std::string name;
    std::vector<PolicyRule> rules;
    std::string want;  // empty: valid
  };
  // A missing id is reported by zero-based position, as there is no name to quote; the other
  // messages quote the trimmed id, so " a " collides with "a". In the escaped case the ids hold a
  // real tab, while the raw string expects a backslash and a "t". Rules sharing consumer, secret
  // and scope clash only when decisions differ, and the latest one seen is named: a and b both
  // deny, then d allows, so d conflicts with b, not a. The last case shows checks run rule by
  // rule: rule 0's bad decision is reported before rule 1's missing id.
  const std::vector<Case> cases = {
      {"no rules", {}, ""},
      {"one of each decision",
       {Rule("a", "c", "s", "x", "allow"), Rule("b", "c", "s", "y", "require_approval"),
        Rule("d", "c", "s", "z", "deny")},
       ""},
      {"decision trimmed", {Rule("a", "c", "s", "x", " allow ")}, ""},
      {"first rule without id",
       {Rule(" ", "c", "s", "x", "allow")},
       "policy invalid: rule 0 id is required"},
      {"second rule without id",
       {Rule("a", "c", "s", "x", "allow"), Rule("", "c", "s", "y", "deny")},
       "policy invalid: rule 1 id is required"},
      {"duplicate id after trimming",
       {Rule("a", "c", "s", "x", "allow"), Rule(" a ", "c", "s", "y", "allow")},
       R"(policy invalid: duplicate rule id "a")"},
      {"id quoted with escapes",
       {Rule("a\tb", "c", "s", "x", "allow"), Rule("a\tb", "c", "s", "y", "allow")},
       R"(policy invalid: duplicate rule id "a\tb")"},
      {"blank consumer",
       {Rule("a", " ", "s", "x", "allow")},
       R"(policy invalid: rule "a" match consumer, secret, and scope are required)"},
      {"blank secret",
       {Rule("a", "c", "", "x", "allow")},
       R"(policy invalid: rule "a" match consumer, secret, and scope are required)"},
      {"blank scope",
       {Rule("a", "c", "s", "", "allow")},
       R"(policy invalid: rule "a" match consumer, secret, and scope are required)"},
      {"decision case matters",
       {Rule("a", "c", "s", "x", "Allow")},
       R"(policy invalid: rule "a" has unsupported decision "Allow")"},
      {"decision blank",
       {Rule("a", "c", "s", "x", "")},
       R"(policy invalid: rule "a" has unsupported decision "")"},
      {"negative ttl", {ttl(-1)}, R"(policy invalid: rule "a" ttl_s must be >= 0)"},
      {"zero ttl", {ttl(0)}, ""},
      {"negative max_concurrent",
       {maxConcurrent(-1)},
       R"(policy invalid: rule "a" max_concurrent must be >= 0)"},
      {"negative priority", {priority(-1)}, ""},
      {"same match, other decision",
       {Rule("a", "c", "s", "x", "allow"), Rule("b", "c", "s", "x", "deny")},
       R"(policy invalid: rule "b" conflicts with "a" for consumer="c" secret="s" scope="x")"},
      {"same match, same decision",
       {Rule("a", "c", "s", "x", "allow"), Rule("b", "c", "s", "x", "allow")},
       ""},
      {"the later of equal rules stands for the key",
       {Rule("a", "c", "s", "x", "deny"), Rule("b", "c", "s", "x", "deny"),
        Rule("d", "c", "s", "x", "allow")},
       R"(policy invalid: rule "d" conflicts with "b" for consumer="c" secret="s" scope="x")"},
      {"the earliest fault wins",
       {Rule("a", "c", "s", "x", "bogus"), Rule("", "c", "s", "x", "allow")},
       R"(policy invalid: rule "a" has unsupported decision "bogus")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rules go in without being normalised first, so the cases with padded ids and decisions
    // depend on ValidatePolicy trimming for itself.
    base::Error err = ValidatePolicy(WithRules(c.rules));
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want);
      // The text and the error's identity are checked apart, because callers may match on
      // ErrPolicyInvalid whatever the detail says.
      EXPECT_TRUE(base::Is(err, ErrPolicyInvalid));
    }
  }
  // An absent rule list is as valid as an empty one.
  EXPECT_FALSE(ValidatePolicy(PolicyDocument{}));
}

// --- Replace -------------------------------------------------------------------------------

class PolicyVaultTest : public VaultTest {
 protected:
  // Opens a second handle from the store, so a test can compare what was saved with what the first
  // handle holds in memory.
  Handle Reopen() {
    auto h = store_.OpenWithPassword(base::Background(), kPassword);
    EXPECT_TRUE(h.has_value());
    return std::move(*h);
  }
};

TEST_F(PolicyVaultTest, FreshVaultHasTheInitialPolicy) {
  Handle h = InitAndOpen();
  PolicyDocument p = h.GetPolicy();
  EXPECT_EQ(p.Version, "0");
  EXPECT_EQ(p.UpdatedBy, "system");
  // The initial policy has no list at all, not an empty one.
  EXPECT_FALSE(p.Rules.has_value());
  EXPECT_TRUE(p.UpdatedAt.IsZero());
}

TEST_F(PolicyVaultTest, ReplaceStoresANewVersionAndAuditsIt) {
  Handle h = InitAndOpen();
  // The second argument is nanoseconds: 123400000 is 0.1234 s, printed below as ".1234" without
  // trailing zeros.
  const base::Time at = base::Time::FromUnix(1797156000, 123400000);
  auto savedClock = env_.clock.Now;
  // The clock is frozen only around the replace, so the stored time is predictable and later steps
  // run on the saved clock again.
  env_.clock.Now = [at] { return at; };
  PolicyDocument given = WithRules({Rule(" r1 ", "agent", "OPENAI", "run", " allow ")});
  // These three fields are decoys: the stored document must carry a generated version, the author
  // argument and the clock's time instead.
  given.Version = "ffff";
  given.UpdatedBy = "someone else";
  given.UpdatedAt = base::Time::FromUnix(1);
  // Expected version and author are trimmed as well, so " 0 " matches "0" and " alice " is
  // recorded as "alice".
  auto stored = h.ReplacePolicy(" 0 ", ForceReplace::no, " alice ", given);
  env_.clock.Now = savedClock;
  ASSERT_TRUE(stored.has_value()) << stored.error().message();

  EXPECT_EQ(stored->Version.size(), 24u);
  EXPECT_TRUE(IsLowerHex(stored->Version));
  EXPECT_EQ(base::Encode(ToJson(*stored)),
            R"({"version":")" + stored->Version +
                R"(","rules":[{"id":"r1","match":{"consumer":"agent","secret":"OPENAI",)"
                R"("scope":"run"},"decision":"allow"}],"updated_at":"2026-12-13T10:00:00.1234Z",)"
                R"("updated_by":"alice"})");
  EXPECT_EQ(h.GetPolicy(), *stored);
  EXPECT_EQ(Reopen().GetPolicy(), *stored);

  auto events = AuditEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Type, "policy.update");
  EXPECT_EQ(events.back().Actor, "alice");
  // The event records how many rules there are and the new version, not the rules themselves.
  EXPECT_EQ(base::Encode(events.back().Details),
            R"({"rule_count":1,"version":")" + stored->Version + R"("})");
}

TEST_F(PolicyVaultTest, BlankAuthorAndEmptyRules) {
  Handle h = InitAndOpen();
  auto stored = h.ReplacePolicy("0", ForceReplace::no, "  ", WithRules({}));
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  // A blank author becomes "user" here, not the "system" that normalising alone would fill in, so
  // the replace has to settle the author itself.
  EXPECT_EQ(stored->UpdatedBy, "user");
  ASSERT_TRUE(Reopen().GetPolicy().Rules.has_value());  // an empty list stays a list
  EXPECT_EQ(AuditEvents().back().Actor, "user");
  EXPECT_EQ(base::Encode(AuditEvents().back().Details),
            R"({"rule_count":0,"version":")" + stored->Version + R"("})");
}

TEST_F(PolicyVaultTest, StaleVersionConflictsUnlessForced) {
  Handle h = InitAndOpen();
  auto first = h.ReplacePolicy("0", ForceReplace::no, "alice", WithRules({}));
  ASSERT_TRUE(first.has_value());
  // Taken after the first replace, so the comparison below catches any write made by the refused
  // one.
  const std::string before = ReadVault();

  auto stale = h.ReplacePolicy("0", ForceReplace::no, "alice", WithRules({}));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(),
            R"(policy version conflict: expected "0" got ")" + first->Version + R"(")");
  EXPECT_TRUE(base::Is(stale.error(), ErrPolicyVersionConflict));
  EXPECT_EQ(ReadVault(), before);

  // Forcing skips the version comparison, so even an empty expected version is accepted. Author
  // and rules equal those of the first replace, yet the version must still change.
  auto forced = h.ReplacePolicy("", ForceReplace::yes, "alice", WithRules({}));
  ASSERT_TRUE(forced.has_value()) << forced.error().message();
  EXPECT_NE(forced->Version, first->Version);
}

TEST_F(PolicyVaultTest, ConflictIsCheckedBeforeTheRules) {
  Handle h = InitAndOpen();
  // Both the version and the rule are wrong, so the error returned shows which check comes first.
  auto err = h.ReplacePolicy("nope", ForceReplace::no, "", WithRules({Rule("", "", "", "", "")}));
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(base::Is(err.error(), ErrPolicyVersionConflict));
}

TEST_F(PolicyVaultTest, InvalidDocumentWritesNothing) {
  Handle h = InitAndOpen();
  const std::string before = ReadVault();
  const std::size_t events = AuditEvents().size();
  // Forcing waives only the version check; an invalid document is still refused, leaving the file,
  // the audit log and the handle's policy untouched.
  auto err = h.ReplacePolicy("0", ForceReplace::yes, "alice",
                             WithRules({Rule("a", "c", "s", "x", "Allow")}));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), R"(policy invalid: rule "a" has unsupported decision "Allow")");
  EXPECT_TRUE(base::Is(err.error(), ErrPolicyInvalid));
  EXPECT_EQ(ReadVault(), before);
  EXPECT_EQ(AuditEvents().size(), events);
  EXPECT_EQ(h.GetPolicy().Version, "0");
}

TEST_F(PolicyVaultTest, TwoHandlesConflictOnTheSameVersion) {
  Handle alice = InitAndOpen();
  Handle bob = Reopen();
  // Read before alice writes, so it holds "0" and is stale by the time bob uses it.
  const std::string seen = bob.GetPolicy().Version;

  auto won = alice.ReplacePolicy(alice.GetPolicy().Version, ForceReplace::no, "alice",
                                 WithRules({Rule("a", "c", "s", "x", "allow")}));
  ASSERT_TRUE(won.has_value());

  // Bob's handle was opened before alice's change, yet the error names her version: the replace
  // compares against the vault's current state, not the one his handle was opened with.
  auto lost = bob.ReplacePolicy(seen, ForceReplace::no, "bob", WithRules({}));
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().message(),
            R"(policy version conflict: expected "0" got ")" + won->Version + R"(")");
  // The refusal refreshed bob's view, so a retry against what he now sees succeeds.
  EXPECT_EQ(bob.GetPolicy(), *won);
  auto retry = bob.ReplacePolicy(bob.GetPolicy().Version, ForceReplace::no, "bob", WithRules({}));
  ASSERT_TRUE(retry.has_value()) << retry.error().message();
  EXPECT_EQ(Reopen().GetPolicy(), *retry);
}

}  // namespace
}  // namespace velk::store
