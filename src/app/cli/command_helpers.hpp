// Small helpers that several command families share.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/flags.hpp"

namespace velk::store {
class Handle;
}

namespace velk::app::cli {

// "once", "session" or "window" for those words (after trimming), else "".
std::string parseGrantScope(std::string_view word);

// Prints "[velk] project-root resolved to <root>" unless suppressed, under the global --json
// switch of `ctx`, without a writer, or when --project-root was given on `flags`.
void noteResolvedProjectRootIfImplicit(const base::Context& ctx, const base::FlagSet* flags,
                                       bool suppress, std::string_view root, std::ostream* out);

// The candidate nearest to `word` (case ignored): within edit distance 1 for words of up to
// three characters, else 2; the earliest candidate wins a tie. None when nothing is close.
std::optional<std::string> closestMatch(std::string_view word,
                                        const std::vector<std::string>& candidates);

// Installs the vault's audit key in `env` (the run's audit key) and seeds the keyed chain; where
// the chain began is recorded in the vault when it holds no record yet.
void setAuditHMACKey(store::Handle& handle, const base::Environment& env);
// Clears the audit key of `env`.
void clearAuditHMACKey(const base::Environment& env);

}  // namespace velk::app::cli
