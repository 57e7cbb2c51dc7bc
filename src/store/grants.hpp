// Grants and the authorization decision: the words, limits and keys of the five kinds of grant,
// and the request and answer records of the decision table.
//
// The grant records themselves live in state.hpp with the rest of the vault state; the
// operations that mint, consume, list, revoke and decide are methods of `Handle`
// (store.hpp). Everything here is a plain value or a pure function: safe to share between
// threads.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "store/state.hpp"

namespace velk::store {

// Grant scopes.
inline constexpr std::string_view kScopeOnce = "once";
inline constexpr std::string_view kScopeSession = "session";
inline constexpr std::string_view kScopeWindow = "window";

// Lifetime of plaintext and mutation grants: a missing lifetime becomes the default, and no
// grant may live longer than the limit.
inline constexpr base::Duration kOnceGrantDefaultTTL = std::chrono::seconds(60);
inline constexpr base::Duration kOnceGrantMaxTTL = std::chrono::seconds(120);

// Operations of an access request.
inline constexpr std::string_view kOperationList = "list";
inline constexpr std::string_view kOperationRun = "run";
inline constexpr std::string_view kOperationInject = "inject";
inline constexpr std::string_view kOperationWriteEnv = "write-env";
inline constexpr std::string_view kOperationCapture = "capture";

// What a denied request is missing (`AccessDecision::Requirement`).
using AccessRequirement = std::string;
inline constexpr std::string_view kRequirementProjectLease = "project_lease";
inline constexpr std::string_view kRequirementSecretGrant = "secret_grant";
inline constexpr std::string_view kRequirementConvenience = "convenience";
inline constexpr std::string_view kRequirementProjectAndConvenience = "project_and_convenience";
inline constexpr std::string_view kRequirementWriteGrant = "write_grant";
inline constexpr std::string_view kRequirementUnsupported = "unsupported";

// Whether a secret grant was given as a window over an item whose policy is "access".
enum class RelaxedByWindow { no, yes };

// What one use of a once grant is within an authorization batch: the whole batch (a command
// that delivers many references at once), or one request of it (each entry of a write-env), so
// that a later request of the same batch is decided as if the earlier ones had already spent it.
enum class OnceGrantUse { batch, request };

// A consume operation found no active once grant to spend under its key (none stored, or one
// already used, revoked or expired): the use it was meant to pay for must not go ahead.
inline const base::Error ErrOnceGrantNotConsumed =
    base::Error::Sentinel("no active once grant to consume");

// One request to the decision table. It has no JSON form.
struct AccessRequest {
  std::string Operation;             // "list", "run", "inject", "write-env" or "capture"
  std::string BindingID;             // the project's binding id
  base::SecretString SessionToken;   // the daemon session's token
  std::string ItemName;              // the item concerned; empty for "list"
  std::string Policy;                // "auto" (also when empty), "access" or "session"
  std::string DestinationPath;       // "write-env": the file to be written
  std::vector<std::string> Aliases;  // "write-env": the references to be written
  bool CreatingNew = false;          // "capture": the item does not exist yet

  friend bool operator==(const AccessRequest&, const AccessRequest&) = default;
};

// The table's answer.
struct AccessDecision {
  bool Allowed = false;           // "allowed"
  bool RequiresPrompt = false;    // "requires_prompt": a human approval could allow it
  std::string Reason;             // "reason"
  AccessRequirement Requirement;  // "requirement", left out when empty

  // The requirement when set, else the one the reason implies ("" when none).
  AccessRequirement RequiredAction() const;

  friend bool operator==(const AccessDecision&, const AccessDecision&) = default;
};

// Members in declaration order.
base::OrderedJson ToJson(const AccessDecision& v);

// --- Rules shared by the grant and authorization code of the store ----------------------------

// True when the grant is not revoked, is not a used once grant, and `now` is not after its
// expiry (the expiry instant itself still counts).
bool grantIsActive(std::string_view scope, const std::optional<base::Time>& expiresAt,
                   const std::optional<base::Time>& revokedAt,
                   const std::optional<base::Time>& usedAt, base::Time now);

// `grantIsActive` of one record of any of the five kinds.
template <typename G>
bool grantActive(const G& g, base::Time now) {
  std::optional<base::Time> expiresAt(g.ExpiresAt);  // always set for plaintext and mutation grants
  return grantIsActive(g.Scope, expiresAt, g.RevokedAt, g.UsedAt, now);
}

// The record stored under `key`, or null.
template <typename Table, typename Key>
const typename Table::mapped_type* findGrant(const Table& table, const Key& key) {
  auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

// No expiry for "once" and "session"; now + lifetime for "window" (a lifetime of zero or less
// fails with "window grants require a positive ttl"); any other scope fails with
// "unsupported grant scope %q".
base::Result<std::optional<base::Time>> computeExpiry(base::Time now, std::string_view scope,
                                                      base::Duration lifetime);

// SHA-256 of the trimmed text, 64 lower-case hex digits.
std::string hashString(std::string_view text);
// `hashString` of the references sorted by byte and joined with line feeds.
std::string hashResolvedSet(const std::vector<std::string>& references);

// Table keys: the parts joined with "|", as given (plaintext and mutation grant callers pass
// the trimmed item name). A key that holds a session token is text that wipes itself.
base::SecretString projectLeaseKey(std::string_view bindingID, std::string_view sessionToken);
base::SecretString secretGrantKey(std::string_view bindingID, std::string_view sessionToken,
                                  std::string_view itemName);
std::string convenienceGrantKey(std::string_view bindingID, std::string_view destinationPath,
                                const std::vector<std::string>& references);
base::SecretString plaintextGrantKey(std::string_view sessionToken, std::string_view itemName,
                                     std::string_view action);
base::SecretString mutationGrantKey(std::string_view bindingID, std::string_view sessionToken,
                                    std::string_view itemName, std::string_view action);

}  // namespace velk::store
