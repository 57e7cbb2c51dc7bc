// The vault store's error values.
//
// Each is one fixed message; callers test for them with `base::Is` through any wrapping, so
// every wrap in the store keeps the value in its chain. Values are immutable and safe to share.
#pragma once

#include "base/error.hpp"

namespace velk::store {

inline const base::Error ErrVaultNotInitialized = base::Error::Sentinel("vault not initialized");
inline const base::Error ErrVaultAlreadyExists = base::Error::Sentinel("vault already exists");
// The vault file is missing while its previous copy or a damaged copy kept aside still holds the
// vault: changes and a new vault are refused (the message says how to repair), so that nothing
// writes over the only copies left.
inline const base::Error ErrVaultFileMissing = base::Error::Sentinel("vault file missing");
inline const base::Error ErrInvalidMasterPassword =
    base::Error::Sentinel("invalid master password");
inline const base::Error ErrKeyringUnavailable =
    base::Error::Sentinel("keyring convenience unlock unavailable");
inline const base::Error ErrCipherAuthenticationFailed =
    base::Error::Sentinel("cipher authentication failed");
inline const base::Error ErrItemNotFound = base::Error::Sentinel("item not found");
inline const base::Error ErrConsumerNotFound = base::Error::Sentinel("consumer not found");
inline const base::Error ErrReferenceNotFound = base::Error::Sentinel("reference not found");
inline const base::Error ErrBindingAliasConflict = base::Error::Sentinel("binding alias conflict");
inline const base::Error ErrConfigKeyNotFound = base::Error::Sentinel("config key not found");
inline const base::Error ErrConfigInvalid = base::Error::Sentinel("config invalid");
inline const base::Error ErrPolicyVersionConflict =
    base::Error::Sentinel("policy version conflict");
inline const base::Error ErrPolicyInvalid = base::Error::Sentinel("policy invalid");

}  // namespace velk::store
