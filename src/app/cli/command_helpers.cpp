#include "app/cli/command_helpers.hpp"

#include <fmt/format.h>

#include "app/cli/global_flags.hpp"
#include "auditlog/auditlog.hpp"
#include "base/text.hpp"

namespace velk::app {

std::string parseGrantScope(std::string_view word) {
  std::string w = base::TrimSpace(word);
  if (w == "once" || w == "session" || w == "window") return w;
  return "";
}

void noteResolvedProjectRootIfImplicit(const base::Context& ctx, const base::FlagSet* flags,
                                       bool suppress, std::string_view root, std::ostream* out) {
  if (suppress || out == nullptr || globalFlagsFromContext(ctx).json) return;
  if (flags != nullptr && flags->IsSet("project-root")) return;
  std::string line = fmt::format("[velk] project-root resolved to {}\n", root);
  out->write(line.data(), static_cast<std::streamsize>(line.size()));
  out->flush();
}

std::optional<std::string> closestMatch(std::string_view word,
                                        const std::vector<std::string>& candidates) {
  return base::ClosestMatch(word, candidates);
}

void setAuditHMACKey(base::ByteView key) {
  auditlog::SetHMACKey(key);
  auditlog::EnsureKeyedChainSeed();
}

void clearAuditHMACKey() { auditlog::ClearHMACKey(); }

}  // namespace velk::app
