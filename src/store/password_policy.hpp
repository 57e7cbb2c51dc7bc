// The rule every new master password meets, whoever sets it (Init, RekeyPassword and the
// commands in front of them). The strength policy of setup and bootstrap is
// `EnforcePasswordPolicy`.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace velk::store {

// A new master password that begins or ends with white space: other inputs (prompts, trimmed
// variables) would not give it back, so the vault could no longer be opened with it.
inline const base::Error ErrMasterPasswordEdgeBlanks =
    base::Error::Sentinel("master password must not begin or end with white space");

// ErrMasterPasswordEdgeBlanks when `password` begins or ends with white space. Unlike the
// strength policy it cannot be skipped.
base::Error CheckNewMasterPassword(std::string_view password);

}  // namespace velk::store
