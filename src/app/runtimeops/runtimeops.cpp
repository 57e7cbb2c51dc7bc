/*
 * Routes a runtime command to its handler and decides who performs each daemon lifecycle step.
 * RuntimeCommand matches the first word and passes on the rest; the step functions prefer the hook
 * in `Deps` and otherwise use the default.
 */
#include "app/runtimeops/runtimeops.hpp"

#include <iostream>

#include "app/runtimeops/backup_cmd.hpp"
#include "app/runtimeops/helpers.hpp"
#include "base/quote.hpp"
#include "daemon/daemon_process.hpp"

namespace velk::app::runtimeops {

base::Error runDaemonStep(daemonclient::Manager& m, const base::Context& ctx, const Deps& deps) {
  // Unlike start and stop, whose defaults are methods of the manager, running defaults to a free
  // function in the `daemon` namespace.
  return deps.RunDaemon ? deps.RunDaemon(m, ctx) : daemon::RunDaemon(m, ctx);
}

base::Error startDaemonStep(daemonclient::Manager& m, const base::Context& ctx, const Deps& deps) {
  return deps.StartDaemon ? deps.StartDaemon(m, ctx) : m.StartDaemon(ctx);
}

base::Error stopDaemonStep(daemonclient::Manager& m, const Deps& deps) {
  return deps.StopDaemon ? deps.StopDaemon(m) : m.StopDaemon();
}

base::Error RuntimeCommand(const base::Context& ctx, const std::vector<std::string>& args,
                           std::istream* in, std::ostream& out, const Deps& deps, std::ostream& err,
                           const base::Environment& env) {
  // Must come before `args[0]` and `args.begin() + 1`, which are invalid on an empty list.
  if (args.empty()) return base::Error::New("unknown command");
  const std::string& word = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "tui") return tuiHandler(ctx, rest, out, &err, deps, env);
  if (word == "ping") return pingHandler(ctx, rest, out, deps);
  if (word == "daemon") return daemonHandler(ctx, rest, out, err, deps, env);
  if (word == "status") return statusHandler(ctx, rest, out, deps);
  // Only the two backup commands receive `in`; the other handlers have no parameter for it.
  if (word == "export-backup") return exportBackupCommand(ctx, rest, in, out, deps, env);
  if (word == "restore-backup") return restoreBackupCommand(ctx, rest, in, out, deps, env);
  return base::NewError("unknown command {}", base::Quote(word));
}

}  // namespace velk::app::runtimeops
