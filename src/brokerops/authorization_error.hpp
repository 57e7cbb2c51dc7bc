// A refused broker authorization.
//
// Every refusal of a brokered use of a secret reaches the user as an `AuthorizationError`: the
// vault's reason, what would satisfy the request, the operation and item, and whether the
// once-scoped grant that would have satisfied it was already used. It travels inside a
// `base::Error` (see `ToError`), found anywhere in a wrap chain with
// `base::As<AuthorizationError>`. A plain value: safe to copy and share.
#pragma once

#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "store/grants.hpp"

namespace velk::store {
class Handle;
}

namespace velk::brokerops {

struct AuthorizationError {
  std::string Reason;         // "reason": the decision's reason word, e.g. "project_lease_required"
  std::string Requirement;    // "requirement": "unsupported", "write_grant", "project_lease",
                              // "secret_grant", "convenience", "project_and_convenience" or ""
  std::string Operation;      // "operation", left out when empty
  std::string ItemName;       // "item_name", left out when empty
  bool OnceConsumed = false;  // "once_consumed"
  bool requiresPrompt = false;  // not serialized: an approval would have allowed the request
  // Not serialized: in a batch that spends a once grant per request, a once grant that would
  // satisfy the request served an earlier request, so a once approval cannot serve them all.
  bool onceServedEarlierRequest = false;

  // "<phrase> for <operation>: <reason>", then ` (item "<name>")` and
  // "; the matching once grant was already consumed" where they apply.
  std::string Error() const;
  // The grant parameter that would satisfy the request ("grant_project", "grant_secret",
  // "grant_convenience", "grant_write") or "" when no grant can.
  std::string GrantField() const;
  // The command-line retry hint. A spent once grant is asked for again like a missing one: a
  // new once approval mints a new one-use grant in the same session. When a once grant served an
  // earlier request of the batch, the hint asks for the session or window scope instead.
  std::string CLIHint() const;
  // The hint for agents of the tool server (the same rule for spent once grants).
  std::string MCPHint() const;
};

// Members in declaration order; "operation" and "item_name" left out when empty.
base::OrderedJson ToJson(const AuthorizationError& v);

// The error value carrying `e`; its text is `e.Error()`.
base::Error ToError(AuthorizationError e);

// The refusal of `request` by `decision`: the decision's reason and requirement (derived from
// the reason when the decision names none), the request's operation and item, and, when a
// handle is given, whether the once grant that would satisfy it was already used.
AuthorizationError NewAuthorizationError(const store::Handle* handle,
                                         const store::AccessDecision& decision,
                                         const store::AccessRequest& request);

}  // namespace velk::brokerops
