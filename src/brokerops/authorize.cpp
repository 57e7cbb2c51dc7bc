/*
 * Decides whether vault items may be used or captured, and mints missing grants on the way when
 * the caller passed a scope for them. A set of references is first resolved into one access
 * request each, then decided as a whole inside one locked vault change; a single item instead goes
 * through a loop of deciding, minting and deciding again. Both ways share one mapping from a
 * refusal's requirement to the grant that lifts it. Capturing a new item has no stored item to ask
 * about, so it works with the project lease instead of a secret grant.
 */
#include "brokerops/authorize.hpp"

#include <set>

#include "base/quote.hpp"
#include "brokerops/authorization_error.hpp"

namespace velk::brokerops {
namespace {

using base::Error;

Error refusal(const store::Handle& handle, const store::AccessDecision& decision,
              const store::AccessRequest& request) {
  return ToError(NewAuthorizationError(&handle, decision, request));
}

// What the grant flags do about one refusal.
enum class Minted { no, yes };

// Mints the grant that lifts `requirement` for the refused request when its scope was given: the
// secret grant of the request's item (window-relaxed for an "access" item under a window scope)
// or the project lease. Gives Minted::no when the requirement is another or its scope is empty;
// vault errors as they are. `Minter` is the handle (a change of its own) or the minter of a
// locked change.
template <typename Minter>
base::Result<Minted> mintGrant(Minter& handle, std::string_view requirement,
                               const store::AccessRequest& request, const std::string& projectScope,
                               const std::string& secretScope, base::Duration window) {
  if (requirement == store::kRequirementSecretGrant && !secretScope.empty()) {
    // Both conditions must hold: an "access" item under the window scope gives yes, while the same
    // item under "once", or an item of another policy under the window scope, gives no.
    const auto relaxed = request.Policy == "access" && secretScope == store::kScopeWindow
                             ? store::RelaxedByWindow::yes
                             : store::RelaxedByWindow::no;
    auto grant = handle.GrantSecretUse(request.BindingID, request.SessionToken.view(),
                                       request.ItemName, secretScope, window, relaxed);
    if (!grant) return base::Fail(grant.error());
    return Minted::yes;
  }
  if (requirement == store::kRequirementProjectLease && !projectScope.empty()) {
    auto lease = handle.GrantProjectLease(request.BindingID, request.SessionToken.view(),
                                          projectScope, window);
    if (!lease) return base::Fail(lease.error());
    return Minted::yes;
  }
  return Minted::no;
}

// Copies the name and policy out of the item, so the caller may move the item away once the
// request is built. Aliases stay unset here; AuthorizeReferences adds the reference that was
// typed.
store::AccessRequest itemRequest(std::string_view operation, const std::string& bindingID,
                                 std::string_view sessionToken, const store::Item& item) {
  store::AccessRequest request;
  request.Operation = std::string(operation);
  request.BindingID = bindingID;
  request.SessionToken = sessionToken;
  request.ItemName = item.Name;
  request.Policy = item.Metadata.Policy;
  return request;
}

}  // namespace

Error UnresolvedReferenceError(const Error& err) {
  return base::Errorf(err,
                      "{}; env/files require an exposed @NAME or repo alias; use --literal-env "
                      "(MCP literal_env) only for explicit configuration values",
                      err);
}

// Works in two phases: the loop resolves and loads every item, and only then does AuthorizeBatch
// decide. A bad reference or a wrong item kind therefore ends the call before any grant is minted
// or spent. The loaded items stay local until the batch is allowed.
base::Result<std::vector<store::Item>> AuthorizeReferences(
    const base::Context& ctx, store::Handle& handle, const std::string& bindingID,
    const std::string& projectRoot, std::string_view sessionToken,
    const std::vector<ReferenceAccess>& accesses, const std::string& projectScope,
    const std::string& secretScope, base::Duration window) {
  std::vector<store::Item> items;
  std::vector<store::AccessRequest> requests;
  items.reserve(accesses.size());
  // Repeated references are not merged: two accesses to one item give two requests and two entries
  // in the result, because callers match items to accesses by position.
  for (const ReferenceAccess& access : accesses) {
    auto resolved = handle.ResolveReference(ctx, projectRoot, access.Reference);
    if (!resolved) {
      const Error& err = resolved.error();
      // The second test is needed because an error may match both kinds. A reference that exists
      // but is not exposed keeps the vault's own message, without the hint about literal values.
      if (base::Is(err, store::ErrReferenceNotFound) &&
          !base::Is(err, store::ErrReferenceNotExposed)) {
        return base::Fail(UnresolvedReferenceError(err));
      }
      return base::Fail(err);
    }
    auto item = handle.GetItem(resolved->ItemName);
    if (!item) return base::Fail(item.error());
    // Only delivery into the environment is limited by kind; a "file" item requested for any other
    // operation passes on to the vault's decision.
    if (access.Operation == store::kOperationRun && item->Kind == "file") {
      return base::Fail(base::NewError(
          "env delivery requires kv secret {}; use --file (MCP files) for a temporary file path",
          base::Quote(item->Name)));
    }
    store::AccessRequest request = itemRequest(access.Operation, bindingID, sessionToken, *item);
    request.Aliases = {access.Reference};
    requests.push_back(std::move(request));
    items.push_back(std::move(*item));
  }
  // With nothing to deliver, the project itself must still be allowed, so a request without an
  // item takes the batch's place. On success the returned list is then empty.
  if (requests.empty()) {
    store::AccessRequest list;
    list.Operation = store::kOperationList;
    list.BindingID = bindingID;
    list.SessionToken = sessionToken;
    requests.push_back(std::move(list));
  }

  if (Error e = AuthorizeBatch(handle, requests, projectScope, secretScope, window)) {
    return base::Fail(e);
  }
  return items;
}

Error AuthorizeBatch(store::Handle& handle, const std::vector<store::AccessRequest>& requests,
                     const std::string& projectScope, const std::string& secretScope,
                     base::Duration window, store::OnceGrantUse onceUse) {
  // A refusal that a grant flag lifts is lifted inside the same locked change that spends the
  // grants: minting and spending are one write. Each requirement is lifted at most once.
  std::set<std::string> handled;
  // The vault calls this while it decides the batch, for a refused request. True means a grant was
  // minted and the decision is worth repeating; false lets the refusal stand. Minting goes through
  // the minter passed in, not through `handle`, so that it stays part of the locked change.
  auto lift = [&](store::GrantMinter& minter, const store::AccessDecision& decision,
                  const store::AccessRequest& request) -> base::Result<bool> {
    if (!decision.RequiresPrompt) return false;
    const std::string requirement = decision.RequiredAction();
    // A secret grant covers one item and a lease covers the project, hence the different keys. Two
    // refused items A and B give two keys and can both be lifted, while a lease missing for both
    // is minted once.
    const std::string key = requirement == store::kRequirementSecretGrant
                                ? requirement + ":" + request.ItemName
                                : requirement;
    // A requirement that comes back after its grant was minted was not met by it. Giving up here
    // keeps the batch from being decided over and over.
    if (!handled.insert(key).second) return false;
    auto minted = mintGrant(minter, requirement, request, projectScope, secretScope, window);
    if (!minted) return base::Fail(minted.error());
    return *minted == Minted::yes;
  };
  auto decisions = handle.AuthorizeBatchAndConsume(requests, lift, onceUse);
  if (!decisions) return decisions.error();
  // Decisions stand in the order of the requests, so one index serves both. Only the first refusal
  // is reported; an empty or fully allowed batch falls through to success.
  for (size_t i = 0; i < decisions->size(); ++i) {
    if ((*decisions)[i].Allowed) continue;
    AuthorizationError refused = NewAuthorizationError(&handle, (*decisions)[i], requests[i]);
    // Decided on its own, a request refused only because an earlier one used up the once grant
    // it needed is allowed.
    refused.onceServedEarlierRequest =
        onceUse == store::OnceGrantUse::request && i > 0 && handle.Authorize(requests[i]).Allowed;
    return ToError(std::move(refused));
  }
  return {};
}

base::Result<store::Item> AuthorizeItem(store::Handle& handle, const std::string& bindingID,
                                        std::string_view sessionToken, const store::Item& item,
                                        std::string_view operation, const std::string& projectScope,
                                        const std::string& secretScope, base::Duration window) {
  const store::AccessRequest request = itemRequest(operation, bindingID, sessionToken, item);
  std::set<std::string> tried;
  // Each pass either returns or adds a new requirement to `tried`, which bounds the loop. If the
  // item lacks both a lease and a secret grant and both scopes were given, one pass mints each and
  // a third pass spends and returns.
  for (;;) {
    store::AccessDecision decision = handle.Authorize(request);
    if (decision.Allowed) {
      auto spent = handle.AuthorizeAndConsume(request);
      if (!spent) return base::Fail(spent.error());
      if (spent->Allowed) return item;
      // The state can change between the two decisions, for example when another process spends
      // the once grant first. The later decision replaces the earlier one, so that the minting or
      // the refusal below follows the current state.
      decision = *spent;
    }
    if (!decision.RequiresPrompt) return base::Fail(refusal(handle, decision, request));
    const std::string requirement = decision.RequiredAction();
    // The requirement alone is enough as a key, since the whole loop is about one item.
    if (!tried.insert(requirement).second) return base::Fail(refusal(handle, decision, request));
    auto minted = mintGrant(handle, requirement, request, projectScope, secretScope, window);
    if (!minted) return base::Fail(minted.error());
    if (*minted == Minted::no) return base::Fail(refusal(handle, decision, request));
  }
}

base::Error AuthorizeCapture(const base::Context&, store::Handle& handle,
                             const std::string& bindingID, std::string_view sessionToken,
                             const std::string& itemName, const std::string& projectScope,
                             const std::string& secretScope, base::Duration window,
                             bool allowWriteGrant) {
  auto existing = handle.GetItem(itemName);
  if (existing) {
    auto authorized = AuthorizeItem(handle, bindingID, sessionToken, *existing,
                                    store::kOperationCapture, projectScope, secretScope, window);
    return authorized ? Error() : authorized.error();
  }
  // Only a definite "not found" may lead to the path for new items. Any other failure to read is
  // returned, or an existing item could be captured under the rules for a new one.
  if (!base::Is(existing.error(), store::ErrItemNotFound)) return existing.error();
  return AuthorizeCaptureNew(handle, bindingID, sessionToken, projectScope, window,
                             allowWriteGrant);
}

// Takes the requirements in turn: the lease first, then the write grant that may be asked for once
// the lease exists. A lease minted here is a change of its own and remains in the vault even if
// the call then ends in a refusal for the write grant.
base::Error AuthorizeCaptureNew(store::Handle& handle, const std::string& bindingID,
                                std::string_view sessionToken, const std::string& projectScope,
                                base::Duration window, bool allowWriteGrant) {
  store::AccessRequest request;
  request.Operation = std::string(store::kOperationCapture);
  request.BindingID = bindingID;
  request.SessionToken = sessionToken;
  // No item name is set; this flag tells the vault that the request is for an item that does not
  // exist yet.
  request.CreatingNew = true;

  store::AccessDecision decision = handle.Authorize(request);
  if (decision.Allowed) return {};
  if (!decision.RequiresPrompt) return base::NewError("access denied: {}", decision.Reason);
  if (decision.RequiredAction() == store::kRequirementProjectLease) {
    if (projectScope.empty()) return refusal(handle, decision, request);
    auto lease = handle.GrantProjectLease(bindingID, sessionToken, projectScope, window);
    if (!lease) return lease.error();
    // Decides again into the same variable, because the checks below must see what is still
    // missing with the lease in place, not the requirement just met.
    decision = handle.Authorize(request);
    if (decision.Allowed) return {};
  }
  if (decision.RequiredAction() == store::kRequirementWriteGrant && allowWriteGrant) {
    // Spending the lease is the last step and its outcome is the answer: an empty error allows the
    // capture, and a failure to spend refuses it.
    return handle.ConsumeProjectLease(bindingID, sessionToken);
  }
  // Reached when the write grant is needed but not permitted by the caller, when the minted lease
  // did not help, or when the requirement is of another kind.
  return refusal(handle, decision, request);
}

}  // namespace velk::brokerops
