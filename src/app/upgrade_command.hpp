// The `upgrade` command: replaces the running executable by a newer signed release after the
// refusals, a confirmation, and the download and checks of `release::Upgrade`.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/invocation.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "release/upgrade.hpp"

namespace velk::app {

struct upgradeDeps {
  // The path of the running executable.
  std::function<base::Result<std::string>()> Executable;
  std::function<base::Result<release::UpgradeResult>(const base::Context&, release::UpgradeOptions)>
      Upgrade;
  std::function<bool()> StderrIsTerminal;
};

// The real operations: /proc/self/exe, `release::Upgrade`, standard error as a character device.
upgradeDeps defaultUpgradeDeps(const base::Environment& env);

// `velk upgrade --version vX.Y.Z [--yes] [--json]`: the current version through `call.env`,
// the release address, page and trust roots from `call.settings`.
base::Error upgradeCommandWithDeps(const ui::Invocation& call, const upgradeDeps& deps);

// Writes the plan (the release files under `baseURL`) and the question to `out` and reads the
// answer from `in` through `askYesNo` (no input stream: no, without writing anything; the end
// of the input: no).
base::Result<bool> confirmUpgrade(std::istream* in, std::ostream& out, const std::string& current,
                                  const std::string& target, const std::string& executable,
                                  std::string_view baseURL);

}  // namespace velk::app
