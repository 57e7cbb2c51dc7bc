/*
 * Turns the list of sides that a revoking command could not reach into the names for its report
 * and one error, both in the order of the list.
 */
#include "app/vaultops/reach.hpp"

#include <fmt/format.h>

#include "app/cli/errors.hpp"
#include "base/text.hpp"

namespace velk::app::vaultops {

std::vector<std::string> skippedSideNames(const std::vector<SkippedSide>& skipped) {
  std::vector<std::string> names;
  for (const SkippedSide& s : skipped) names.push_back(s.Side);
  return names;
}

base::Error skippedSidesError(std::string_view command, const std::vector<SkippedSide>& skipped) {
  if (skipped.empty()) return {};
  std::vector<std::string> parts;
  bool vaultSkipped = false;
  for (const SkippedSide& s : skipped) {
    // An empty Cause adds nothing, so the part then ends without a colon.
    std::string why = s.Cause ? ": " + s.Cause.message() : "";
    if (s.Side == "vault") {
      vaultSkipped = true;
      parts.push_back("the vault was not opened, so its grants were not revoked" + why);
    } else {
      parts.push_back("the daemon was not reached, so its sessions were not revoked" + why);
    }
  }
  // A skipped vault sets the code even when the daemon was skipped too, and both parts stay in the
  // text.
  return cli::newAppError(vaultSkipped ? cli::E_VAULT_LOCKED : cli::E_DAEMON_UNREACHABLE,
                     fmt::format("{} incomplete: {}", command, base::Join(parts, "; ")));
}

}  // namespace velk::app::vaultops
