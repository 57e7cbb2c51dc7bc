// AuthorizationError: its fields from a decision, its message and its hints.
#include "brokerops/authorization_error.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace velk::brokerops {
namespace {

// Builds the request that the FromDecision cases report on. The operation and the default item
// come back in the expected messages, as in "required for run: ... (item "API_KEY")", so changing
// either one here breaks the wantMessage texts. The binding and the session token do not show up
// in them.
store::AccessRequest runRequest(std::string item = "API_KEY") {
  store::AccessRequest r;
  r.Operation = "run";
  r.BindingID = "b";
  r.SessionToken = "s";
  r.ItemName = std::move(item);
  return r;
}

TEST(AuthorizationError, FromDecision) {
  // The want fields cover four outputs of one error. An empty wantRequirement goes with an empty
  // wantField: with no known requirement there is no grant argument to name.
  struct Case {
    const char* name;
    store::AccessDecision decision;
    const char* wantRequirement;
    const char* wantMessage;
    const char* wantField;
    const char* wantMCP;
  };
  // The last string of a decision is its own requirement. When it is empty the reason decides:
  // "secret_session_grant_required" becomes "secret_grant", while "mystery" and "denied_by_policy"
  // give nothing. Those last two still get different messages, "unsupported approval path" for the
  // decision that can be prompted and "access denied" for the other.
  const Case cases[] = {
      {"reason gives the requirement",
       {false, true, "secret_session_grant_required", ""},
       "secret_grant",
       "secret approval required for run: secret_session_grant_required (item \"API_KEY\")",
       "grant_secret",
       "retry the same tool call with grant_secret=once after approving this operation; session "
       "or window scopes require an explicit broader approval"},
      {"the decision's own requirement wins",
       {false, true, "project_lease_required", "convenience"},
       "convenience",
       "convenience approval required for run: project_lease_required (item \"API_KEY\")",
       "grant_convenience",
       "inspect the operation and its policy through the CLI"},
      {"a refusal no grant lifts",
       {false, false, "denied_by_policy", ""},
       "",
       "access denied for run: denied_by_policy (item \"API_KEY\")",
       "",
       "inspect the operation and its policy through the CLI"},
      {"a prompt without a known requirement",
       {false, true, "mystery", ""},
       "",
       "unsupported approval path for run: mystery (item \"API_KEY\")",
       "",
       "inspect the operation and its policy through the CLI"},
      {"write grant",
       {false, true, "write_grant_required", ""},
       "write_grant",
       "capture write grant required for run: write_grant_required (item \"API_KEY\")",
       "grant_write",
       "retry with grant_write=true after approving creation of the item"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a null handle there are no stored grants to consult, so the fields come from the
    // decision and the request alone and the table needs no vault.
    AuthorizationError e = NewAuthorizationError(nullptr, c.decision, runRequest());
    EXPECT_EQ(e.Requirement, c.wantRequirement);
    EXPECT_EQ(e.Error(), c.wantMessage);
    EXPECT_EQ(e.GrantField(), c.wantField);
    // A grant field does not imply a retry hint: "convenience" yields "grant_convenience" above,
    // yet its MCP hint sends the user to the CLI.
    EXPECT_EQ(e.MCPHint(), c.wantMCP);
    EXPECT_FALSE(e.OnceConsumed);  // never without a handle
  }
}

TEST(AuthorizationError, ConsumedOnceHints) {
  // The fields are set by hand and ItemName stays empty, which is why the message below has no
  // "(item ...)" part and the JSON has no entry for an item.
  AuthorizationError e;
  e.Reason = "project_lease_required";
  e.Requirement = "project_lease";
  e.Operation = "run";
  // The flag adds the "already consumed" clause to the message and "once_consumed" to the JSON.
  // Both hints still propose a once approval, because a new approval gives a new use.
  e.OnceConsumed = true;
  EXPECT_EQ(e.Error(),
            "project lease required for run: project_lease_required; the matching once grant was "
            "already consumed");
  EXPECT_EQ(e.MCPHint(),
            "retry the same tool call with grant_project=once after approving this operation; "
            "session or window scopes require an explicit broader approval");
  EXPECT_EQ(e.CLIHint(),
            "retry the same command with --grant-project once after approving this operation");
  // The encoded text is compared, so renaming a key, reordering the keys or adding one fails here.
  EXPECT_EQ(
      base::Encode(ToJson(e)),
      R"({"reason":"project_lease_required","requirement":"project_lease","operation":"run","once_consumed":true})");
}

// In a batch that spends a once grant per request (write-env's entries), a request refused
// because an earlier one used the once grant asks for a broader scope: another once approval
// would serve the first entry again and nothing more. Other hints, the message and the JSON
// form stay as they are.
TEST(AuthorizationError, OnceServedAnEarlierRequestHints) {
  struct Case {
    const char* requirement;
    std::string wantHint;
  };
  // The first two requirements have a session or window scope to fall back on, so their hints
  // change. The write grant has no scope to widen, and an unknown requirement has no flag to
  // suggest.
  const std::vector<Case> cases = {
      {"project_lease",
       "a once approval serves only the first entry that uses it; retry the same command with "
       "--grant-project session, or --grant-project window --grant-window 15m, after approving "
       "this operation"},
      {"secret_grant",
       "a once approval serves only the first entry that uses it; retry the same command with "
       "--grant-secret session, or --grant-secret window --grant-window 15m, after approving "
       "this operation"},
      {"write_grant",
       "retry the same command with --grant-write after approving creation of the item"},
      {"unsupported", "inspect the operation and item policy with `velk secret show <NAME>`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requirement);
    AuthorizationError e;
    e.Reason = "some_reason";
    e.Requirement = c.requirement;
    e.Operation = "write-env";
    e.ItemName = "B";
    // The copy has to be taken before the flag is set. It then differs from e in that flag alone,
    // so the comparisons with it show what the flag leaves untouched.
    const AuthorizationError plain = e;
    e.onceServedEarlierRequest = true;
    EXPECT_EQ(e.CLIHint(), c.wantHint);
    EXPECT_EQ(e.MCPHint(), plain.MCPHint());
    EXPECT_EQ(e.Error(), plain.Error());
    EXPECT_EQ(base::Encode(ToJson(e)), base::Encode(ToJson(plain)));
  }
}

TEST(AuthorizationError, FoundThroughWraps) {
  AuthorizationError e;
  e.Reason = "project_lease_required";
  e.Requirement = "project_lease";
  // Wrapping puts another error around the converted one. The lookup has to pass through that
  // layer and still return the typed error with its fields, which callers read to build hints.
  base::Error wrapped = base::Wrap(ToError(e), "authorize");
  const AuthorizationError* found = base::As<AuthorizationError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Reason, "project_lease_required");
}

}  // namespace
}  // namespace velk::brokerops
