// Small helpers that several command families share.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/flags.hpp"

namespace velk::app {

// "once", "session" or "window" for those words (after trimming), else "".
std::string parseGrantScope(std::string_view word);

// Prints "[velk] project-root resolved to <root>" unless suppressed, without a writer, or
// when --project-root was given on `flags`.
void noteResolvedProjectRootIfImplicit(const base::FlagSet* flags, bool suppress,
                                       std::string_view root, std::ostream* out);

// Installs the vault's audit key as the process key and seeds the keyed chain.
void setAuditHMACKey(base::ByteView key);
// Clears the process audit key.
void clearAuditHMACKey();

}  // namespace velk::app
