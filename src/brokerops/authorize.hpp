// Authorization of the references and items a brokered command uses.
//
// Before a secret leaves the vault, every reference a command names is resolved in the
// project's binding and the whole set is decided by the vault as one batch against the grants
// of the binding and the broker session. Missing grants may be minted on the spot when the user
// passed the matching scope (`--grant-project`, `--grant-secret`); otherwise the refusal is an
// `AuthorizationError`. Once-scoped grants are spent only when the whole batch is allowed, so a
// refused attempt leaves them for the corrected retry.
//
// Everything runs on the caller's thread with the caller's open vault handle; the vault
// serializes its own changes between processes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "store/store.hpp"

namespace velk::brokerops {

// One requested access: a repository alias or "@NAME", and the vault operation ("run" for
// delivery into the environment, "inject" for delivery as a file).
struct ReferenceAccess {
  std::string Reference;
  std::string Operation;

  friend bool operator==(const ReferenceAccess&, const ReferenceAccess&) = default;
};

// Authorizes a batch of accesses for a project and session and gives one item per access
// (values included, in the order of the accesses). Arguments: context, open vault, binding id,
// project root, session token, accesses, project grant scope, secret grant scope (each "" when
// nothing may be minted) and the window of window grants.
using ReferenceBatchAuthorizer = std::function<base::Result<std::vector<store::Item>>(
    const base::Context& ctx, store::Handle& handle, const std::string& bindingID,
    const std::string& projectRoot, std::string_view sessionToken,
    const std::vector<ReferenceAccess>& accesses, const std::string& projectScope,
    const std::string& secretScope, base::Duration window)>;

// The refusal of a reference that names nothing (`err` is the vault's): "<err>; env/files
// require an exposed @NAME or repo alias; use --literal-env (MCP literal_env) only for explicit
// configuration values".
base::Error UnresolvedReferenceError(const base::Error& err);

// The batch authorizer of brokered execution. Resolves each reference (a reference that names
// nothing fails with "<err>; env/files require an exposed @NAME or repo alias; use
// --literal-env (MCP literal_env) only for explicit configuration values"; a not-exposed
// reference fails with the vault's error alone), refuses a "file" item for environment delivery
// ("env delivery requires kv secret %q; use --file (MCP files) for a temporary file path"), then
// asks the vault to decide and spend the batch (no accesses: one "list" request for the project
// alone). A refusal that a grant could lift mints the project lease or the secret grant of the
// first refused request when its scope was given, and the batch is decided again; each
// requirement (each item's secret grant apart) is minted at most once. Vault errors come back
// unchanged.
base::Result<std::vector<store::Item>> AuthorizeReferences(
    const base::Context& ctx, store::Handle& handle, const std::string& bindingID,
    const std::string& projectRoot, std::string_view sessionToken,
    const std::vector<ReferenceAccess>& accesses, const std::string& projectScope,
    const std::string& secretScope, base::Duration window);

// Decides and spends `requests` (one binding and session) as one batch: once grants are spent
// only when every request is allowed, so a refused batch spends nothing. The first refused
// request that a grant could lift gets its project lease or its item's secret grant minted from
// the given scopes and the batch is decided again; each requirement (each item's secret grant
// apart) is minted at most once. Errors: an `AuthorizationError` for a refusal that no grant
// lifted, the vault's errors unchanged. `onceUse` says whether a once grant serves the whole
// batch or only the first request that uses it (see `Handle::AuthorizeBatchAndConsume`).
base::Error AuthorizeBatch(store::Handle& handle, const std::vector<store::AccessRequest>& requests,
                           const std::string& projectScope, const std::string& secretScope,
                           base::Duration window,
                           store::OnceGrantUse onceUse = store::OnceGrantUse::batch);

// Authorizes one operation on one item: decides without spending, then, when allowed, decides
// again and spends a matching once grant. A refusal that a grant could lift mints the project
// lease or the item's secret grant from the given scope (each requirement once) and decides
// again. Gives the item unchanged, or an `AuthorizationError` or a vault error.
base::Result<store::Item> AuthorizeItem(store::Handle& handle, const std::string& bindingID,
                                        std::string_view sessionToken, const store::Item& item,
                                        std::string_view operation, const std::string& projectScope,
                                        const std::string& secretScope, base::Duration window);

// Authorizes capturing a value under `itemName`. An existing item goes through `AuthorizeItem`
// with "capture". A new item needs the project lease (minted from the project scope when
// missing) and then the write grant, which is the use of that lease: only with
// `allowWriteGrant` is the lease spent and the capture allowed. Errors: "access denied: %s" for
// a refusal no grant can lift, an `AuthorizationError`, vault errors unchanged.
base::Error AuthorizeCapture(const base::Context& ctx, store::Handle& handle,
                             const std::string& bindingID, std::string_view sessionToken,
                             const std::string& itemName, const std::string& projectScope,
                             const std::string& secretScope, base::Duration window,
                             bool allowWriteGrant);

// The part of `AuthorizeCapture` for a new item, for a caller that decided itself that the
// capture creates one.
base::Error AuthorizeCaptureNew(store::Handle& handle, const std::string& bindingID,
                                std::string_view sessionToken, const std::string& projectScope,
                                base::Duration window, bool allowWriteGrant);

}  // namespace velk::brokerops
