// Errors of the audit log that callers tell apart by identity.
#pragma once

#include "base/error.hpp"

namespace velk::audit {

// A keyed line met without the audit key: the line cannot be checked, which is no evidence that
// it was changed. Verification failures of that kind unwrap to it.
inline const base::Error ErrHMACKeyNotInstalled = base::Error::Sentinel("hmac key not installed");

}  // namespace velk::audit
