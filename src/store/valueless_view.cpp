// The valueless view of a vault kept between a long-lived caller's calls.
#include "store/valueless_view.hpp"

#include <utility>

#include "audit/log.hpp"
#include "base/fd.hpp"
#include "store/envelope_read.hpp"

namespace velk::store {

ValuelessView::~ValuelessView() = default;

namespace {

// How many characters at each end of the sealed state's text are compared all the same: its
// last ones carry the authentication tag.
constexpr size_t kSealedEdge = 64;

// The inside of the sealed state's text in the vault file's `bytes` (the base64 `ciphertext`,
// which the file holds as it is, once, as a whole JSON string), less `kSealedEdge` characters at
// each end; empty when it is not found so. A file that differs from `bytes` only there holds
// the same nonce and tag over another ciphertext, which no longer authenticates under the
// vault's key: no writer of the vault makes such a file (each write seals under a fresh nonce),
// and it is not one the view's records could have come from.
std::pair<size_t, size_t> sealedInterior(std::string_view bytes, std::string_view ciphertext) {
  if (ciphertext.size() <= 2 * kSealedEdge) return {0, 0};
  // The text is nearly the whole file: only the first few hundred places can start it.
  const size_t at = bytes.find(ciphertext);
  if (at == std::string_view::npos || bytes.rfind(ciphertext) != at) return {0, 0};
  const size_t end = at + ciphertext.size();
  if (at == 0 || bytes[at - 1] != '"' || end >= bytes.size() || bytes[end] != '"') return {0, 0};
  return {at + kSealedEdge, end - kSealedEdge};
}

}  // namespace

bool ValuelessView::valueless() const {
  return handle_ && stripped_ && marker_ && handle_->decodedFrom_ == marker_;
}

std::shared_ptr<const VaultFilePin> ValuelessView::pinUnchanged(const Store& store) const {
  if (!valueless()) return nullptr;
  // Opened and then read, as `readWithFallback` does: the file read is the one held.
  auto fd = store.env().files.OpenRead(store.paths().StatePath);
  if (!fd) return nullptr;
  base::UniqueFd held(*fd);
  if (!base::FileHoldsExactly(held.get(), bytes_, interior_.first, interior_.second)) {
    return nullptr;
  }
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
  auto vaultKey = unlockPastDamagedHeader(store, *read, masterPassword, keyCache);
  if (!vaultKey) return base::Fail(vaultKey.error());
  handle_.reset();
  bytes_.clear();
  interior_ = {};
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
    // The sealed state the records were decrypted from, as the file holds it.
    if (marker_) interior_ = sealedInterior(bytes_, marker_->ciphertext);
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
    interior_ = {};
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
