// The root commands of the runtime family: export-backup, restore-backup, tui, daemon, ping
// and status all enter the family through one entry whose first word names the command.
#include "app/wiring.hpp"

namespace velk::app {
namespace {

base::Error runRuntimeFamily(const ui::Invocation& call, std::string word,
                             const runtimeops::Deps& deps, std::ostream* err,
                             const familyEntries& entries) {
  const std::vector<std::string>& args = call.args;
  std::vector<std::string> familyArgs;
  familyArgs.reserve(args.size() + 1);
  familyArgs.push_back(std::move(word));
  familyArgs.insert(familyArgs.end(), args.begin(), args.end());
  return entries.Runtime(call.ctx, familyArgs, nullptr, call.out, deps,
                         err != nullptr ? *err : discardWriter(), call.env);
}

}  // namespace

base::Error exportBackupCommand(const ui::Invocation& call, const familyEntries& entries) {
  return runRuntimeFamily(call, "export-backup", defaultRuntimeDeps(call.env, entries.NewStarter),
                          nullptr, entries);
}

base::Error restoreBackupCommand(const ui::Invocation& call, const familyEntries& entries) {
  return runRuntimeFamily(call, "restore-backup", defaultRuntimeDeps(call.env, entries.NewStarter),
                          nullptr, entries);
}

base::Error tuiCommand(const ui::Invocation& call, const familyEntries& entries) {
  return runRuntimeFamily(call, "tui", defaultRuntimeDeps(call.env, entries.NewStarter), &call.err,
                          entries);
}

base::Error daemonCommand(const ui::Invocation& call, const familyEntries& entries) {
  return runRuntimeFamily(call, "daemon",
                          runtimeDepsWithStarter(call.env, call.starter, entries.NewStarter),
                          nullptr, entries);
}

base::Error pingCommandWithArgs(const ui::Invocation& call, const familyEntries& entries) {
  return runRuntimeFamily(call, "ping",
                          runtimeDepsWithStarter(call.env, call.starter, entries.NewStarter),
                          nullptr, entries);
}

base::Error statusCommandWithArgs(const ui::Invocation& call, const familyEntries& entries) {
  return runRuntimeFamily(call, "status",
                          runtimeDepsWithStarter(call.env, call.starter, entries.NewStarter),
                          nullptr, entries);
}

}  // namespace velk::app
