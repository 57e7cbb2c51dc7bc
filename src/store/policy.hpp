// The access policy document: normalisation and validation of its rules.
//
// The vault stores, validates, shows and replaces the document; nothing evaluates its rules.
// Replacing it is `Handle::ReplacePolicy`, under optimistic concurrency on the version.
// Functions here are pure and safe to call from several threads.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.hpp"
#include "store/state.hpp"

namespace velk::store {

inline constexpr std::string_view kPolicyDecisionAllow = "allow";
inline constexpr std::string_view kPolicyDecisionRequireApproval = "require_approval";
inline constexpr std::string_view kPolicyDecisionDeny = "deny";

// The version of a policy that was never replaced, and the size of a minted one (24 hex digits).
inline constexpr std::string_view kPolicyInitialVersion = "0";
inline constexpr std::size_t kPolicyVersionBytes = 12;

// Whether `Handle::ReplacePolicy` skips the version check.
enum class ForceReplace { no, yes };

// A copy with `version` and `updated_by` trimmed (blank: "0" and "system") and, in each rule,
// the id, the three match fields and the decision trimmed. An absent rule list stays absent,
// an empty one empty; times and numbers pass unchanged.
PolicyDocument normalizePolicyDocument(PolicyDocument doc);

// Checks the rules of a normalised copy in order and gives the first fault, wrapping
// ErrPolicyInvalid ("policy invalid: rule 0 id is required", "policy invalid: duplicate rule
// id \"a\"", ...). The document-level fields are not looked at.
base::Error ValidatePolicy(const PolicyDocument& doc);

}  // namespace velk::store
