/*
 * Decides whether a deprecation notice may be shown and writes it. Callers pass finished text to
 * emitDeprecationWarningText, which applies the switches in one place; warnBareEnvRefs goes
 * through it too.
 */
#include "app/cli/deprecation_notice.hpp"

#include <algorithm>
#include <vector>

#include "app/cli/global_flags.hpp"
#include "base/text.hpp"

namespace velk::app::cli {

bool deprecationOptOutFromEnv(std::string_view value) {
  std::string v = base::ToLower(base::TrimSpace(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

void emitDeprecationWarningText(const base::Context& ctx, std::ostream* out, std::string_view text,
                                const base::Environment& env) {
  if (out == nullptr) return;
  const globalFlags flags = globalFlagsFromContext(ctx);
  if (flags.json || flags.quiet) return;
  // An unset variable reads as empty, which does not opt out; neither does a value such as "0".
  if (deprecationOptOutFromEnv(env.processes.Getenv("VELK_NO_DEPRECATION").value_or(""))) return;
  out->write(text.data(), static_cast<std::streamsize>(text.size()));
  out->flush();
}

void warnBareEnvRefs(const base::Context& ctx, std::ostream* out,
                     const std::map<std::string, std::string>& mappings, std::string_view command,
                     std::string_view option, const base::Environment& env) {
  std::vector<std::string> affected;
  for (const auto& [name, ref] : mappings) {
    // Collects the variable names, not the references: {A: "@x", B: "y"} reports only B. One
    // notice then covers all affected names.
    if (!base::HasPrefix(base::TrimSpace(ref), "@")) affected.push_back(name);
  }
  if (affected.empty()) return;
  std::sort(affected.begin(), affected.end());
  emitDeprecationWarning(
      ctx, out, env,
      "[velk] {} {} NAME=REF without an '@' prefix is deprecated; use NAME=@REF (affected: {})\n",
      command, option, base::Join(affected, ", "));
}

}  // namespace velk::app::cli
