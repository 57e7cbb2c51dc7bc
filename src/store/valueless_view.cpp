// The valueless view of a vault kept between a long-lived caller's calls.
#include "store/valueless_view.hpp"

#include <utility>

#include "audit/log.hpp"
#include "base/fd.hpp"
#include "store/envelope_read.hpp"

namespace velk::store {

ValuelessView::~ValuelessView() = default;

bool ValuelessView::valueless() const {
  return handle_ && stripped_ && marker_ && handle_->decodedFrom_ == marker_;
}

std::shared_ptr<const VaultFilePin> ValuelessView::pinUnchanged(const Store& store) const {
  if (!valueless()) return nullptr;
  // Opened and then read, as `readWithFallback` does: the file read is the one held.
  auto fd = store.env().files.OpenRead(store.paths().StatePath);
  if (!fd) return nullptr;
  base::UniqueFd held(*fd);
  if (!base::FileHoldsExactly(held.get(), bytes_)) return nullptr;
  return pinRead(store, std::move(held), bytes_, header_);
}

base::Result<Handle*> ValuelessView::Open(const Store& store, const base::Context&,
                                          std::string_view masterPassword,
                                          std::optional<DerivedPasswordKey>& keyCache) {
  pin_.reset();
  // The same bytes under a wrap the call's password opens: the same vault key, the same sealed
  // state, so the same records. The view's handle is opened for this call as the constructor
  // opens one (the store of this call, its audit log keyed) with the key just unwrapped.
  if (std::shared_ptr<const VaultFilePin> same = pinUnchanged(store)) {
    auto vaultKey = unwrapWithCachedKey(store, masterPassword, header_, keyCache);
    if (!vaultKey) return base::Fail(vaultKey.error());
    Handle& h = *handle_;
    h.store_ = store;
    h.vaultKey_ = std::move(*vaultKey);
    if (h.store_.auditLog() && !h.vaultKey_.empty()) h.store_.auditLog()->WithKey(h.AuditHMACKey());
    pin_ = std::move(same);
    if (prevCopyBroken(store)) {
      EnvelopeRead read;
      read.bytes = bytes_;
      refreshBrokenPrev(store, read, true);
    }
    return handle_.get();
  }
  auto read = readWithFallback(store, MissingVault::fallBack);
  if (!read) return base::Fail(read.error());
  auto vaultKey = unwrapWithCachedKey(store, masterPassword, read->env.header, keyCache);
  if (!vaultKey) return base::Fail(vaultKey.error());
  handle_.reset();
  bytes_.clear();
  stripped_ = false;
  marker_.reset();
  auto opened = openedHandle(store, *read, std::move(*vaultKey));
  if (!opened) return base::Fail(opened.error());
  handle_ = std::make_unique<Handle>(std::move(*opened));
  marker_ = handle_->decodedFrom_;
  // A state read from the previous copy is never kept: the vault file's bytes are not its key.
  if (!read->fromPrev) {
    bytes_ = std::move(read->bytes);
    header_ = read->env.header;
  }
  return handle_.get();
}

base::Result<std::optional<AccessDecision>> ValuelessView::DecideWithoutChange(
    const AccessRequest& request) {
  if (!valueless() || !pin_) return std::optional<AccessDecision>();
  const Store& store = handle_->store();
  auto lock = lockVaultStatePath(store.paths().StatePath);
  if (!lock) return base::Fail(lock.error());
  if (!pin_->stillNamedBy(store)) return std::optional<AccessDecision>();
  // Only a once lease is spent by the decision of a listing (its change writes nothing else).
  if (request.Operation != kOperationList) return std::optional<AccessDecision>();
  const ProjectLease* lease =
      findGrant(handle_->state().project_leases,
                projectLeaseKey(request.BindingID, request.SessionToken.view()));
  if (lease && lease->Scope == kScopeOnce) return std::optional<AccessDecision>();
  return std::optional<AccessDecision>(handle_->Authorize(request));
}

void ValuelessView::Release() {
  pin_.reset();
  if (!handle_) return;
  const bool unchanged = marker_ && handle_->decodedFrom_ == marker_ && !bytes_.empty();
  if (!unchanged) {
    handle_.reset();
    bytes_.clear();
    stripped_ = false;
    marker_.reset();
    return;
  }
  Handle& h = *handle_;
  h.vaultKey_ = base::SecureBytes();
  h.pin_.reset();
  if (stripped_) return;
  // The records stay where they are (the index points into them); each value is wiped. The
  // sealed state the handle came from is dropped for a marker that no sealed state matches, so
  // that a change never takes this state for the file's.
  for (auto& [id, item] : h.state_.items) item.Value.reset();
  marker_ = std::make_shared<const sealedBlob>();
  h.decodedFrom_ = marker_;
  stripped_ = true;
  ++generation_;
}

}  // namespace velk::store
