/*
 * Takes one command line from its words to a result. Run prepares the environment, the streams and
 * the starter, then runWithStarter answers help and version requests, looks up the root word,
 * rolls back an interrupted restore and calls dispatchRootCommand, which runs the row's handler.
 * The order is part of the behaviour: help comes before the rollback, and the rollback before the
 * handler. A successful command ends in the OnRootCommandSucceeded step, by default the usage
 * count and ping.
 */
#include "app/app.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "app/cli/command_helpers.hpp"
#include "app/cli/errors.hpp"
#include "app/cli/global_flags.hpp"
#include "app/cli/stream_write.hpp"
#include "app/help.hpp"
#include "app/ttyutil/ttyutil.hpp"
#include "app/version_command.hpp"
#include "base/environment.hpp"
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

// The list must not be empty, since begin() + 1 would then pass its end; the callers test for that
// first.
std::vector<std::string> wordsAfterFirst(const std::vector<std::string>& words) {
  return {words.begin() + 1, words.end()};
}

void printRootHelp(std::ostream& out) { (void)printHelpTopic(out, {}); }

// Tries the known confusions first, then the closest command name, then a plain error. Hidden
// commands are kept out of the candidates, so a typo never suggests one.
base::Error unknownCommand(const std::string& word) {
  if (base::Error repaired = commandConfusionRepair(word)) return repaired;
  std::vector<std::string> names;
  for (const rootCommandSpec& row : rootCommandInventory()) {
    if (!row.hidden) names.push_back(row.name);
  }
  if (auto match = cli::closestMatch(word, names)) {
    return base::NewError("unknown command {}; did you mean: {}?", base::Quote(word), *match);
  }
  return base::NewError("unknown command {}", base::Quote(word));
}

// Writes the topic of a command path; a hidden command without a topic is described by its
// summary.
base::Error printCommandHelp(std::ostream& out, const rootCommandSpec& row,
                             const std::vector<std::string>& path) {
  std::vector<std::string> topic = commandPathHelpTopic(row, path);
  if (!topic.empty()) return printHelpTopic(out, topic);
  return cli::writeString(out, fmt::format("velk {}\n\n{}\n", row.name, row.summary));
}

// Rolls back a `restore-backup` that was killed half way before any command reads the home, so
// no command ever sees a restored vault beside the old audit log (or the other way round).
// The invocation of a handler in this process.
ui::Invocation invocationOf(const base::Context& ctx, const base::Environment& env,
                            const ui::Settings& settings, const std::vector<std::string>& args,
                            std::istream& in, std::ostream& out, std::ostream& err,
                            const cli::starterPtr& st) {
  return ui::Invocation{ctx, args, in, out, err, st, env, settings, printHelpTopic};
}

// Returns an error only when the rollback itself fails, and runWithStarter then runs no command.
// An empty string from the recovery means nothing was rolled back, and nothing is printed.
base::Error finishInterruptedRestore(std::ostream& err, const base::Environment& env) {
  auto resolved = paths::Resolve(env);
  if (!resolved) return {};  // the command reports its own path error
  auto rolledBack = store::RecoverInterruptedRestore(*resolved, env);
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

void countRootCommandAndPing(const base::Context& ctx, const std::string& name,
                             const base::Environment& env, const ui::Settings& settings) {
  const telemetry::Store store{env};
  store.RecordRootCommand(name, env.clock.Now());
  // The count is already recorded here, so `telemetry` is counted like other commands and skips
  // only the ping.
  if (name == "telemetry") return;
  telemetry::Client{.Build = settings.telemetry}.TrySendPing(ctx, store,
                                                             daemonclient::VersionString(env));
}

base::Error Run(const base::Context& ctx, const base::Environment& env,
                const ui::Settings& settings, const std::vector<std::string>& args,
                std::istream& in, std::ostream& out, std::ostream& err, const runSteps& steps) {
  // Comes first, so the starter and the handler are created only after the key has been cleared.
  cli::clearAuditHMACKey(env);
  // The three bindings have to stay named locals: they end when Run returns, after the command has
  // finished with the streams.
  const ttyutil::BindEnvironment inBound(in, env);
  const ttyutil::BindEnvironment outBound(out, env);
  const ttyutil::BindEnvironment errBound(err, env);
  auto st = steps.NewStarter(env);
  if (!st) return st.error();
  return runWithStarter(ctx, env, settings, args, in, out, err, *st, steps);
}

base::Error runWithStarter(const base::Context& ctx, const base::Environment& env,
                           const ui::Settings& settings, const std::vector<std::string>& args,
                           std::istream& in, std::ostream& out, std::ostream& err,
                           const cli::starterPtr& st, const runSteps& steps) {
  if (args.empty()) {
    printRootHelp(out);
    return {};
  }
  // A leading help word is answered before the global switches are parsed, so a bad switch after
  // it cannot turn the request into a parse error.
  if (args[0] == "help") return printHelpWords(out, wordsAfterFirst(args));
  if (args[0] == "-h" || args[0] == "--help") return printHelpTopic(out, {});

  auto parsed = cli::parseGlobalFlags(args);
  if (!parsed) return parsed.error();
  // From here on runCtx is the context to pass along; the plain ctx does not carry the global
  // switches.
  const base::Context runCtx = cli::contextWithGlobalFlags(ctx, parsed->flags);

  if (parsed->flags.debug) writeDebugLine(err, "debug logging enabled");

  // The version switch wins over a command word: once it is parsed, the remaining words are
  // neither looked up nor passed on.
  if (parsed->flags.version) {
    const std::vector<std::string> noWords;
    return cli::rewriteFlagDashForm(
        versionCommand(invocationOf(runCtx, env, settings, noWords, in, out, err, st)));
  }

  const std::vector<std::string>& rest = parsed->rest;
  // Arguments made up of switches alone, such as `velk --debug`, leave no words, so this test must
  // precede the use of rest[0].
  if (rest.empty()) {
    printRootHelp(out);
    return {};
  }
  // The help words are tested a second time for requests that follow a global switch, as in `velk
  // --debug help`.
  if (rest[0] == "help") return printHelpWords(out, wordsAfterFirst(rest));
  if (rest[0] == "-h" || rest[0] == "--help") return printHelpTopic(out, {});

  const rootCommandSpec* row = lookupRootCommand(rest[0]);
  if (row == nullptr) return unknownCommand(rest[0]);
  // Help is answered before anything else runs, so asking for it never changes a thing.
  const std::vector<std::string> commandArgs = wordsAfterFirst(rest);
  if (auto path = requestedHelpPath(*row, commandArgs)) return printCommandHelp(out, *row, *path);
  // Reached only for a known command that is not asking for help, so a mistyped word does not
  // start a rollback.
  if (base::Error recovery = finishInterruptedRestore(err, env)) return recovery;
  base::Error result =
      dispatchRootCommand(runCtx, env, settings, commandArgs, in, out, *row, err, st);
  // An empty error means success. That includes a handler that stopped with ErrHelp and whose help
  // was printed, so such a run is counted too.
  if (!result) steps.OnRootCommandSucceeded(runCtx, row->name, env, settings);
  return result;
}

base::Error dispatchRootCommand(const base::Context& ctx, const base::Environment& env,
                                const ui::Settings& settings, const std::vector<std::string>& args,
                                std::istream& in, std::ostream& out, const rootCommandSpec& row,
                                std::ostream& err, const cli::starterPtr& st) {
  // Repeated for callers that come here directly; runWithStarter has already answered these
  // requests for its own calls.
  if (auto path = requestedHelpPath(row, args)) return printCommandHelp(out, row, *path);
  base::Error result = row.handler(invocationOf(ctx, env, settings, args, in, out, err, st));
  // A help word further on reaches an option parser, which stops before anything is done: the
  // answer is the same help.
  if (base::Is(result, base::ErrHelp)) {
    std::vector<std::string> path;
    // Only the first argument is tried as a subcommand: for `agent mcp a1 --help` the lookup is
    // {"agent", "mcp"}. If that is no known path, the path stays empty and the help is that of the
    // root command.
    if (!args.empty()) {
      if (auto found = commandPathOfWords({row.name, args[0]})) path = std::move(found->second);
    }
    return printCommandHelp(out, row, path);
  }
  return cli::rewriteFlagDashForm(result);
}

// This function and the two after it only forward, so changes to error output or exit codes belong
// in app/cli.
bool ArgsRequestJSON(const std::vector<std::string>& args) { return cli::argsRequestJSON(args); }

void WriteCLIError(std::ostream* out, const base::Error& err, bool json) {
  cli::writeCLIError(out, err, json);
}

int AppErrorExitCode(const base::Error& err) { return cli::appErrorExitCode(err); }

}  // namespace velk::app
