#include "app/app.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "app/cli/command_helpers.hpp"
#include "app/cli/errors.hpp"
#include "app/cli/global_flags.hpp"
#include "app/cli/stream_write.hpp"
#include "app/help.hpp"
#include "app/version_command.hpp"
#include "base/flags.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "daemonclient/version.hpp"
#include "paths/paths.hpp"
#include "store/store.hpp"
#include "telemetry/client.hpp"

namespace velk::app {
namespace {

// Writes one `--debug` line to standard error.
void writeDebugLine(std::ostream& err, std::string_view message) {
  std::string line = fmt::format("velk [debug] {}\n", message);
  err.write(line.data(), static_cast<std::streamsize>(line.size()));
  err.flush();
}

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

// A subcommand's help word: only the dashed forms, since a bare "help" after a subcommand can be
// its argument (a secret or configuration key of that name).
bool isDashHelpWord(std::string_view word) {
  return isHelpArgFallback(word) && base::TrimSpace(word) != "help";
}

// The help that a command's words ask for, decided from the table before any handler runs: a
// help word ("-h", "-help", "--help" or "help") right after the command word asks for the
// command's topic; a dashed help word right after one of its subcommand words asks for that
// subcommand's topic (the command's when it has none). The completion engine's words are a
// partial command line, never a request for help.
std::optional<std::string> requestedHelp(const rootCommandSpec& row,
                                         const std::vector<std::string>& args) {
  if (row.name == "__complete" || args.empty()) return std::nullopt;
  if (isHelpArgFallback(args[0])) return std::string();
  if (args.size() < 2 || !isDashHelpWord(args[1])) return std::nullopt;
  const std::vector<std::string> subs = subcommandWords(row);
  if (std::find(subs.begin(), subs.end(), args[0]) == subs.end()) return std::nullopt;
  return args[0];
}

// Writes the topic of a row or of one of its subcommands; a hidden command without a topic is
// described by its summary.
base::Error printCommandHelp(std::ostream& out, const rootCommandSpec& row, std::string_view sub) {
  std::vector<std::string> topic = commandHelpTopic(row, sub);
  if (!topic.empty()) return printHelpTopic(out, topic);
  return writeString(out, fmt::format("velk {}\n\n{}\n", row.name, row.summary));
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

void countRootCommandAndPing(const base::Context& ctx, const std::string& name) {
  const telemetry::Store store;
  store.RecordRootCommand(name, base::Now());
  if (name != "telemetry") telemetry::Client{}.TrySendPing(ctx, store, runtime::VersionString());
}

base::Error Run(const base::Context& ctx, const std::vector<std::string>& args, std::istream& in,
                std::ostream& out, std::ostream& err, const runSteps& steps) {
  clearAuditHMACKey();
  auto st = steps.NewStarter();
  if (!st) return st.error();
  return runWithStarter(ctx, args, in, out, err, *st, steps);
}

base::Error runWithStarter(const base::Context& ctx, const std::vector<std::string>& args,
                           std::istream& in, std::ostream& out, std::ostream& err,
                           const starterPtr& st, const runSteps& steps) {
  if (args.empty()) {
    printRootHelp(out);
    return {};
  }
  if (args[0] == "help") return printHelpTopic(out, wordsAfterFirst(args));
  if (args[0] == "-h" || args[0] == "--help") return printHelpTopic(out, {});

  auto parsed = parseGlobalFlags(args);
  if (!parsed) return parsed.error();
  const base::Context runCtx = contextWithGlobalFlags(ctx, parsed->flags);

  if (parsed->flags.debug) writeDebugLine(err, "debug logging enabled");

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
  if (!result) steps.OnRootCommandSucceeded(runCtx, row->name);
  return result;
}

base::Error dispatchRootCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                std::istream& in, std::ostream& out, const rootCommandSpec& row,
                                std::ostream& err, const starterPtr& st) {
  if (auto sub = requestedHelp(row, args)) return printCommandHelp(out, row, *sub);
  base::Error result = row.handler(ctx, args, in, out, err, st);
  // A help word further on reaches an option parser, which stops before anything is done: the
  // answer is the same help.
  if (base::Is(result, base::ErrHelp)) {
    return printCommandHelp(out, row, args.empty() ? std::string_view() : args[0]);
  }
  return rewriteFlagDashForm(result);
}

bool ArgsRequestJSON(const std::vector<std::string>& args) { return argsRequestJSON(args); }

void WriteCLIError(std::ostream* out, const base::Error& err, bool json) {
  writeCLIError(out, err, json);
}

int AppErrorExitCode(const base::Error& err) { return appErrorExitCode(err); }

}  // namespace velk::app
