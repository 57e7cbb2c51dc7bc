/*
 * Holds small steps that several commands share: reading a grant scope, announcing an implied
 * project root, suggesting a near word and managing the run's audit key. The audit key lives in
 * the environment object, where setAuditHMACKey puts it and clearAuditHMACKey removes it.
 */
#include "app/cli/command_helpers.hpp"

#include <fmt/format.h>

#include "app/cli/global_flags.hpp"
#include "auditlog/auditlog.hpp"
#include "base/text.hpp"
#include "store/store.hpp"

namespace velk::app::cli {

std::string parseGrantScope(std::string_view word) {
  // The comparison is case-sensitive: " once " is accepted, "Once" gives the empty string.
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

void setAuditHMACKey(store::Handle& handle, const base::Environment& env) {
  // The key goes in first, because the seeding below works through the same `env`.
  env.auditKey->Set(handle.AuditHMACKey());
  // Stays empty when the vault has no recorded start, which tells the seeding that there is none.
  std::optional<audit::ChainHead> recorded;
  if (const auto& start = handle.state().keyed_audit_start) {
    recorded = audit::ChainHead{start->Sequence, start->Hash};
  }
  if (auto start = auditlog::EnsureKeyedChainSeed(recorded, env)) {
    // Best effort like the seed itself: unrecorded, the next opening records it.
    (void)handle.RecordKeyedAuditStart({start->Sequence, start->Hash});
  }
}

void clearAuditHMACKey(const base::Environment& env) { env.auditKey->Clear(); }

}  // namespace velk::app::cli
