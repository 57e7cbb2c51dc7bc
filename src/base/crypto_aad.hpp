// AES-256-GCM that also authenticates additional data, for values bound to a context (the
// sealed reveal binds each value to its item and request). Same format and errors as
// `AesGcmSeal` and `AesGcmOpen` of crypto.hpp, which are these with no additional data.
// Stateless; safe from several threads.
#pragma once

#include "base/crypto.hpp"

namespace velk::base {

// nonce(12) || ciphertext || tag(16) under a fresh random nonce, `aad` authenticated beside it.
Result<Bytes> AesGcmSealWithAAD(ByteView key32, ByteView plaintext, ByteView aad);
// Reverses AesGcmSealWithAAD; additional data other than the sealer's fails like a wrong key,
// with an error that `Is` ErrCipherAuth.
Result<SecureBytes> AesGcmOpenWithAAD(ByteView key32, ByteView sealed, ByteView aad);

}  // namespace velk::base
