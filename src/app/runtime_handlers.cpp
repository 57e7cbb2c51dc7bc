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

base::Error exportBackupCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                std::ostream& out, const familyEntries& entries) {
  return runRuntimeFamily(ctx, "export-backup", args, out, defaultRuntimeDeps(entries.NewStarter),
                          nullptr, entries);
}

base::Error restoreBackupCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                 std::ostream& out, const familyEntries& entries) {
  return runRuntimeFamily(ctx, "restore-backup", args, out, defaultRuntimeDeps(entries.NewStarter),
                          nullptr, entries);
}

base::Error tuiCommand(const base::Context& ctx, const std::vector<std::string>& args,
                       std::ostream& out, std::ostream& err, const familyEntries& entries) {
  return runRuntimeFamily(ctx, "tui", args, out, defaultRuntimeDeps(entries.NewStarter), &err,
                          entries);
}

base::Error daemonCommand(const base::Context& ctx, const std::vector<std::string>& args,
                          std::ostream& out, const cli::starterPtr& st, const familyEntries& entries) {
  return runRuntimeFamily(ctx, "daemon", args, out, runtimeDepsWithStarter(st, entries.NewStarter),
                          nullptr, entries);
}

base::Error pingCommandWithArgs(const base::Context& ctx, const std::vector<std::string>& args,
                                std::ostream& out, const cli::starterPtr& st,
                                const familyEntries& entries) {
  return runRuntimeFamily(ctx, "ping", args, out, runtimeDepsWithStarter(st, entries.NewStarter),
                          nullptr, entries);
}

base::Error statusCommandWithArgs(const base::Context& ctx, const std::vector<std::string>& args,
                                  std::ostream& out, const cli::starterPtr& st,
                                  const familyEntries& entries) {
  return runRuntimeFamily(ctx, "status", args, out, runtimeDepsWithStarter(st, entries.NewStarter),
                          nullptr, entries);
}

}  // namespace velk::app
