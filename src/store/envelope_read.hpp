// How the store settles on an envelope when the vault file is missing or damaged: the read
// that falls back to the previous copy, and its report. Internal to the store.
#pragma once

#include <string>

#include "base/error.hpp"
#include "store/envelope.hpp"

namespace velk::store {

class Store;

// The envelope a read settled on: the vault file's bytes and envelope, or, when `fromPrev`, the
// previous copy's, with `damage` saying why the vault file was passed over.
struct EnvelopeRead {
  std::string bytes;
  fileEnvelope env;
  bool fromPrev = false;
  base::Error damage;
};

// Whether a missing vault file may be replaced by its previous copy. Changes refuse it (the
// vault must be restored first); a vault file that is there but does not decode falls back for
// reads and changes alike, so that both see the same state.
enum class MissingVault { fallBack, fail };

// The vault file, else its previous copy when the vault file is missing (as `missing` allows)
// or does not decode and the previous copy does. Errors: ErrVaultNotInitialized, "read vault:
// ...", "decode vault: ..." (the vault file's failure when the previous copy does not help).
base::Result<EnvelopeRead> readWithFallback(const Store& store, MissingVault missing);

// For a read from the previous copy: tells the user on standard error, once per process, vault
// path and damage, which file was passed over, which copy was read and what to do; and appends
// the "deny" fallback event. Openers call it once the handle exists, so that the event is keyed
// like the handle's other events.
void reportFallback(const Store& store, const EnvelopeRead& read);

}  // namespace velk::store
