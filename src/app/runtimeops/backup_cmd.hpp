// `velk export-backup` and `velk restore-backup`: they gather the backup path and the secrets
// (passphrase and, for a restore, the master password; never from the command line), then let
// the vault write or restore the encrypted backup and print the result. A restore first locks
// and stops a daemon that runs, so that no session of the replaced vault outlives it.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "app/runtimeops/deps.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"

namespace velk::app::runtimeops {

// `args` are the words after the command word; `in` is not read (a passphrase on standard
// input is read by `Deps::ReadPassphrase` from the process's own). Nothing is printed on error.
base::Error exportBackupCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                std::istream* in, std::ostream& out, const Deps& deps,
                                const base::Environment& env);
base::Error restoreBackupCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                 std::istream* in, std::ostream& out, const Deps& deps,
                                 const base::Environment& env);

}  // namespace velk::app::runtimeops
