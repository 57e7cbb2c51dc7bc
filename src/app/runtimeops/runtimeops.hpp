// The runtime command family: `daemon`, `ping`, `status`, `tui`, `export-backup` and
// `restore-backup`, entered through `RuntimeCommand` whose first argument names the command.
//
// The family reaches the vault, the daemon and its lifecycle through its `Deps` record, and
// writes its screens with the command line's renderers. `ping` and `status` never start a
// daemon; they report "not running" when none answers.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/subcommand_table.hpp"
#include "app/runtimeops/deps.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "daemonclient/manager.hpp"
#include "daemonclient/status.hpp"

namespace velk::app::runtimeops {

// Runs the command named by `args[0]` with the rest of `args`. Errors: "unknown command" (no
// arguments), `unknown command "<word>"`, and each command's own.
base::Error RuntimeCommand(const base::Context& ctx, const std::vector<std::string>& args,
                           std::istream* in, std::ostream& out, const Deps& deps, std::ostream& err,
                           const base::Environment& env);

// The subcommand words of `daemon`, as completion offers them.
std::vector<cli::subcommandWord> daemonSubcommands();

// The daemon's lifecycle steps: the record's when set, else the `Manager`'s.
base::Error runDaemonStep(daemonclient::Manager& m, const base::Context& ctx, const Deps& deps);
base::Error startDaemonStep(daemonclient::Manager& m, const base::Context& ctx, const Deps& deps);
base::Error stopDaemonStep(daemonclient::Manager& m, const Deps& deps);

}  // namespace velk::app::runtimeops
