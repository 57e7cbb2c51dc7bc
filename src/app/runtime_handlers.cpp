// The root commands of the runtime family: export-backup, restore-backup, tui, daemon, ping
// and status all enter the family through one entry whose first word names the command.
#include "app/wiring.hpp"

namespace velk::app {
namespace {

base::Error runRuntimeFamily(const base::Context& ctx, std::string word,
                             const std::vector<std::string>& args, std::ostream& out,
                             const runtimeops::Deps& deps, std::ostream* err,
                             const familyEntries& entries) {
  std::vector<std::string> familyArgs;
  familyArgs.reserve(args.size() + 1);
  familyArgs.push_back(std::move(word));
  familyArgs.insert(familyArgs.end(), args.begin(), args.end());
  return entries.Runtime(ctx, familyArgs, nullptr, out, deps,
                         err != nullptr ? *err : discardWriter());
}

}  // namespace

base::Error exportBackupCommand(const ui::Invocation& call, const familyEntries& entries) {
  return runRuntimeFamily(call.ctx, "export-backup", call.args, call.out,
                          defaultRuntimeDeps(entries.NewStarter), nullptr, entries);
}

base::Error restoreBackupCommand(const ui::Invocation& call, const familyEntries& entries) {
  return runRuntimeFamily(call.ctx, "restore-backup", call.args, call.out,
                          defaultRuntimeDeps(entries.NewStarter), nullptr, entries);
}

base::Error tuiCommand(const ui::Invocation& call, const familyEntries& entries) {
  return runRuntimeFamily(call.ctx, "tui", call.args, call.out,
                          defaultRuntimeDeps(entries.NewStarter), &call.err, entries);
}

base::Error daemonCommand(const ui::Invocation& call, const familyEntries& entries) {
  return runRuntimeFamily(call.ctx, "daemon", call.args, call.out,
                          runtimeDepsWithStarter(call.starter, entries.NewStarter), nullptr,
                          entries);
}

base::Error pingCommandWithArgs(const ui::Invocation& call, const familyEntries& entries) {
  return runRuntimeFamily(call.ctx, "ping", call.args, call.out,
                          runtimeDepsWithStarter(call.starter, entries.NewStarter), nullptr,
                          entries);
}

base::Error statusCommandWithArgs(const ui::Invocation& call, const familyEntries& entries) {
  return runRuntimeFamily(call.ctx, "status", call.args, call.out,
                          runtimeDepsWithStarter(call.starter, entries.NewStarter), nullptr,
                          entries);
}

}  // namespace velk::app
