// A vault's records without their values, kept between the calls of a long-lived caller (the
// agent tool server) so that a call that needs no value, on a vault file that did not change,
// costs no decryption, no decoding of the state and no index.
//
// The view is keyed by the bytes of the vault file: it serves only when the file holds the
// bytes it was made from and the call's password opens their wrap; any other file is opened
// afresh. The check reads and compares every byte but the inside of the sealed state's text:
// the header, the nonce, the state's first and last characters (the last carry the
// authentication tag) and the length. A file that differs only inside holds the same nonce and
// tag over another ciphertext, which no longer authenticates: no writer of the vault makes one,
// as every write seals under a fresh nonce. Between calls the view keeps the file's bytes as
// they are on disk and the state's records with every item's value wiped, never a value and
// never the vault key. A handle it gives out holds no value: it answers what the records
// answer, and any change made through it reads and decrypts the vault file first, so that what
// is changed and written is the file's whole state (the handle then holds that state until the
// call ends, and the view drops it).
//
// Not safe for concurrent use: one call at a time holds a view.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "store/grants.hpp"
#include "store/store.hpp"

namespace velk::store {

class ValuelessView {
 public:
  ValuelessView() = default;
  ValuelessView(const ValuelessView&) = delete;
  ValuelessView& operator=(const ValuelessView&) = delete;
  ~ValuelessView();

  // `store.OpenWithPasswordCached(ctx, masterPassword, keyCache)` for one call: the same reads,
  // derivation, errors and fallback. When the vault file holds exactly the bytes the view was
  // made from, the view's handle comes back with no value in its state (see the header
  // comment); otherwise the file's state is decrypted into a handle of its own, which `Release`
  // may keep as the view. The handle lives until `Release`.
  base::Result<Handle*> Open(const Store& store, const base::Context& ctx,
                             std::string_view masterPassword,
                             std::optional<DerivedPasswordKey>& keyCache);

  // The decision `AuthorizeAndConsume(request)` gives on the handle `Open` gave, when it can be
  // given without a change: the handle still holds no value, under the vault's locks the vault
  // file is still the one read, and the decision spends nothing (no once lease of the request's
  // binding and session is stored). Otherwise none, and the caller asks `AuthorizeAndConsume`.
  // Errors: those of taking the locks.
  base::Result<std::optional<AccessDecision>> DecideWithoutChange(const AccessRequest& request);

  // A number that names the records the handle `Open` gave holds while it holds no value (the
  // same number for the same records, a new one whenever they are made anew), else 0.
  uint64_t Records() const { return valueless() ? generation_ : 0; }

  // Ends the call: the handle is kept, its values and key wiped, when its state is still the
  // decryption of the vault file's bytes read; else it is dropped (and wipes itself).
  void Release();

 private:
  // Whether the handle holds the records of `bytes_` without their values.
  bool valueless() const;
  // The vault file held open, when it holds `bytes_` (all but `interior_`; only while
  // `valueless`); else null, and nothing is kept open.
  std::shared_ptr<const VaultFilePin> pinUnchanged(const Store& store) const;

  std::string bytes_;      // the vault file's bytes the handle's records come from
  envelopeHeader header_;  // decoded from them
  // The part of `bytes_` a check of the file passes over: the inside of the sealed state.
  std::pair<size_t, size_t> interior_;
  std::unique_ptr<Handle> handle_;            // stays put: its index points into its state
  std::shared_ptr<const sealedBlob> marker_;  // the handle's `decodedFrom_` while it is unchanged
  bool stripped_ = false;                     // its values are wiped
  uint64_t generation_ = 0;                   // of the records kept last
  std::shared_ptr<const VaultFilePin> pin_;   // the vault file this call read, held open
};

}  // namespace velk::store
