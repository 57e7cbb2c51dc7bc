// The honest report of the walk-away commands (`vault lock`, `session revoke --all`): each works
// on two sides, the daemon's sessions and the vault's grants, and says which side it could not
// reach instead of claiming it revoked what it never touched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velk::app::vaultops {

// A side that was not reached: "daemon" or "vault", and why.
struct SkippedSide {
  std::string Side;
  base::Error Cause;
};

// The side names in order, for the "skipped" member of a report.
std::vector<std::string> skippedSideNames(const std::vector<SkippedSide>& skipped);

// The error that follows a report with skipped sides (none for none), for example
// "vault lock incomplete: the daemon was not reached, so its sessions were not revoked: dial
// unix ...". An unopened vault reports as a locked vault (exit status 3), a daemon alone as an
// unreachable daemon (4).
base::Error skippedSidesError(std::string_view command, const std::vector<SkippedSide>& skipped);

}  // namespace velk::app::vaultops
