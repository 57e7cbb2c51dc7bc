// The `check-repo` command: scans a repository's working tree, its staged changes or the
// objects of a push for stored secret values, and ends with an exit status a git hook acts on:
// 0 pass, 5 (E_REPO_LEAK) values found, 4 (E_SCAN_INCOMPLETE) a scan error or skipped sources
// under --fail-on-skipped, 3 (E_VAULT_LOCKED) the vault cannot be read.
//
// It reads the vault (never changes it), appends a "repo_block" audit event when it found
// something, and never contacts the daemon. Everything runs on the calling thread apart from
// the scanner's file readers.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "reposcan/reposcan.hpp"

namespace velk::app::execops {

// Where check-repo's notices go.
struct checkRepoDeps {
  std::ostream* Stderr = nullptr;
};

// The production record (standard error left unset).
checkRepoDeps defaultCheckRepoDeps();

// The size cap per scanned source.
inline constexpr int64_t kCheckRepoMaxBytes = 4194304;

// The handler of `velk check-repo` with the words after the command name.
base::Error checkRepoCommandWithInput(const base::Context& ctx,
                                      const std::vector<std::string>& args, std::istream& in,
                                      std::ostream& out, const checkRepoDeps& deps,
                                      const base::Environment& env);

}  // namespace velk::app::execops
