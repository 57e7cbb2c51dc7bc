#include "app/app.hpp"

#include <fmt/format.h>

#include "app/cli/command_helpers.hpp"
#include "app/cli/errors.hpp"
#include "app/cli/global_flags.hpp"
#include "app/help.hpp"
#include "app/version_command.hpp"
#include "base/quote.hpp"
#include "paths/paths.hpp"
#include "runtime/version.hpp"
#include "store/store.hpp"
#include "telemetry/client.hpp"

namespace velk::app {
namespace {

// Puts the remembered debug logger back when a run ends.
class debugLoggerScope {
 public:
  debugLoggerScope(std::ostream& err) : saved_(debugLogf) {
    debugLogf = [&err](std::string_view message) {
      std::string line = fmt::format("velk [debug] {}\n", message);
      err.write(line.data(), static_cast<std::streamsize>(line.size()));
      err.flush();
    };
  }
  ~debugLoggerScope() { debugLogf = std::move(saved_); }
  debugLoggerScope(const debugLoggerScope&) = delete;
  debugLoggerScope& operator=(const debugLoggerScope&) = delete;

 private:
  std::function<void(std::string_view)> saved_;
};

std::vector<std::string> wordsAfterFirst(const std::vector<std::string>& words) {
  return {words.begin() + 1, words.end()};
}

void printRootHelp(std::ostream& out) { (void)printHelpTopic(out, {}); }

base::Error unknownCommand(const std::string& word) {
  if (base::Error repaired = commandConfusionRepair(word)) return repaired;
  std::vector<std::string> names;
  for (const rootCommandSpec& row : rootCommandInventory()) {
    if (!row.hidden) names.push_back(row.name);
  }
  if (auto match = closestMatch(word, names)) {
    return base::NewError("unknown command {}; did you mean: {}?", base::Quote(word), *match);
  }
  return base::NewError("unknown command {}", base::Quote(word));
}

// Counts a successful root command for the opt-in usage telemetry and sends the daily ping when
// it is due (never after `telemetry` itself). Both are silent and cannot fail the command.
void countAndPing(const base::Context& ctx, const std::string& name) {
  const telemetry::Store store;
  store.RecordRootCommand(name, base::Now());
  if (name != "telemetry") telemetry::Client{}.TrySendPing(ctx, store, runtime::VersionString());
}

// Rolls back a `restore-backup` that was killed half way before any command reads the home, so
// no command ever sees a restored vault beside the old audit log (or the other way round).
base::Error finishInterruptedRestore(std::ostream& err) {
  auto resolved = paths::Resolve();
  if (!resolved) return {};  // the command reports its own path error
  auto rolledBack = store::RecoverInterruptedRestore(*resolved);
  if (!rolledBack) return rolledBack.error();
  if (!rolledBack->empty()) {
    std::string line = fmt::format(
        "velk: an interrupted restore-backup was rolled back; the vault and audit log are as "
        "they were before it (copies in {})\n",
        *rolledBack);
    err.write(line.data(), static_cast<std::streamsize>(line.size()));
    err.flush();
  }
  return {};
}

}  // namespace

std::function<void(std::string_view)> debugLogf = [](std::string_view) {};
std::function<void(const base::Context&, const std::string&)> onRootCommandSucceeded = countAndPing;

base::Error Run(const base::Context& ctx, const std::vector<std::string>& args, std::istream& in,
                std::ostream& out, std::ostream& err) {
  clearAuditHMACKey();
  auto st = newStarter();
  if (!st) return st.error();
  return runWithStarter(ctx, args, in, out, err, *st);
}

base::Error runWithStarter(const base::Context& ctx, const std::vector<std::string>& args,
                           std::istream& in, std::ostream& out, std::ostream& err,
                           const starterPtr& st) {
  if (args.empty()) {
    printRootHelp(out);
    return {};
  }
  if (args[0] == "help") return printHelpTopic(out, wordsAfterFirst(args));
  if (args[0] == "-h" || args[0] == "--help") return printHelpTopic(out, {});

  auto parsed = parseGlobalFlags(args);
  if (!parsed) return parsed.error();
  const base::Context runCtx = contextWithGlobalFlags(ctx, parsed->flags);

  std::optional<debugLoggerScope> debugScope;
  if (parsed->flags.debug) {
    debugScope.emplace(err);
    debugLogf("debug logging enabled");
  }

  if (parsed->flags.version) return rewriteFlagDashForm(versionCommand(runCtx, {}, out));

  const std::vector<std::string>& rest = parsed->rest;
  if (rest.empty()) {
    printRootHelp(out);
    return {};
  }
  if (rest[0] == "help") return printHelpTopic(out, wordsAfterFirst(rest));
  if (rest[0] == "-h" || rest[0] == "--help") return printHelpTopic(out, {});

  const rootCommandSpec* row = lookupRootCommand(rest[0]);
  if (row == nullptr) return unknownCommand(rest[0]);
  if (base::Error recovery = finishInterruptedRestore(err)) return recovery;
  base::Error result = dispatchRootCommand(runCtx, wordsAfterFirst(rest), in, out, *row, err, st);
  if (!result) onRootCommandSucceeded(runCtx, row->name);
  return result;
}

base::Error dispatchRootCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                std::istream& in, std::ostream& out, const rootCommandSpec& row,
                                std::ostream& err, const starterPtr& st) {
  if (!row.helpTopic.empty() && !args.empty() && isHelpArg(args[0])) {
    return printHelpTopic(out, row.helpTopic);
  }
  return rewriteFlagDashForm(row.handler(ctx, args, in, out, err, st));
}

bool ArgsRequestJSON(const std::vector<std::string>& args) { return argsRequestJSON(args); }

void WriteCLIError(std::ostream* out, const base::Error& err, bool json) {
  writeCLIError(out, err, json);
}

int AppErrorExitCode(const base::Error& err) { return appErrorExitCode(err); }

}  // namespace velk::app
