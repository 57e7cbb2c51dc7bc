// Deprecation notices on standard error.
//
// The one way commands announce a deprecated command or option: silent for machine-readable
// or quiet runs and when the user opts out with VELK_NO_DEPRECATION.
#pragma once

#include <fmt/format.h>

#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/environment.hpp"

namespace velk::app::cli {

// True for "1", "on", "yes" and "true" (trimmed, any case).
bool deprecationOptOutFromEnv(std::string_view value);
// Writes a deprecation notice (the text carries its own "[velk] " and newline) unless there is
// no writer, the global json or quiet switch is set, or VELK_NO_DEPRECATION (in `env`) opts out.
void emitDeprecationWarningText(const base::Context& ctx, std::ostream* out, std::string_view text,
                                const base::Environment& env);
template <typename... Args>
void emitDeprecationWarning(const base::Context& ctx, std::ostream* out,
                            const base::Environment& env, fmt::format_string<Args...> format,
                            Args&&... args) {
  emitDeprecationWarningText(ctx, out, fmt::format(format, std::forward<Args>(args)...), env);
}

// The notice for NAME=REF mappings whose reference (trimmed) lacks the "@" prefix.
void warnBareEnvRefs(const base::Context& ctx, std::ostream* out,
                     const std::map<std::string, std::string>& mappings, std::string_view command,
                     std::string_view option, const base::Environment& env);

}  // namespace velk::app::cli
