// Whether a handle kept between units of work still holds the vault as the file holds it.
#include "store/envelope_read.hpp"
#include "store/store.hpp"

namespace velk::store {

bool Handle::ReadsCurrentVaultFile() const {
  // `pin_` is dropped whenever the state stops being the decryption of the file it holds open.
  return pin_ && decodedFrom_ && pin_->stillNamedBy(store_);
}

}  // namespace velk::store
