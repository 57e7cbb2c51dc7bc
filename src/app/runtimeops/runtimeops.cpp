#include "app/runtimeops/runtimeops.hpp"

#include <iostream>

#include "app/runtimeops/helpers.hpp"
#include "base/quote.hpp"
#include "daemon/daemon_process.hpp"

namespace velk::app::runtimeops {
namespace {

backupCommandFunc notAvailableYet(std::string word) {
  return [word = std::move(word)](const base::Context&, const std::vector<std::string>&,
                                  std::istream*, std::ostream&, const Deps& deps) {
    std::string message = "velk " + word + " is not available yet";
    return deps.NewInternalError ? deps.NewInternalError(message) : base::Error::New(message);
  };
}

}  // namespace

std::function<base::Error(runtime::Manager&, const base::Context&)> runDaemonFunc =
    [](runtime::Manager& m, const base::Context& ctx) { return runtime::RunDaemon(m, ctx); };
std::function<base::Error(runtime::Manager&, const base::Context&)> startDaemonFunc =
    [](runtime::Manager& m, const base::Context& ctx) { return m.StartDaemon(ctx); };
std::function<base::Error(runtime::Manager&)> stopDaemonFunc = [](runtime::Manager& m) {
  return m.StopDaemon();
};
std::istream* approvalInput = &std::cin;
std::ostream* approvalOutput = &std::cout;
backupCommandFunc exportBackup = notAvailableYet("export-backup");
backupCommandFunc restoreBackup = notAvailableYet("restore-backup");

base::Error RuntimeCommand(const base::Context& ctx, const std::vector<std::string>& args,
                           std::istream* in, std::ostream& out, const Deps& deps,
                           std::ostream& err) {
  if (args.empty()) return base::Error::New("unknown command");
  const std::string& word = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "tui") return tuiHandler(ctx, rest, out, &err, deps);
  if (word == "ping") return pingHandler(ctx, rest, out, deps);
  if (word == "daemon") return daemonHandler(ctx, rest, out, err, deps);
  if (word == "status") return statusHandler(ctx, rest, out, deps);
  if (word == "export-backup") return exportBackup(ctx, rest, in, out, deps);
  if (word == "restore-backup") return restoreBackup(ctx, rest, in, out, deps);
  return base::NewError("unknown command {}", base::Quote(word));
}

}  // namespace velk::app::runtimeops
