/*
 * Carries out the `velk daemon` subcommands and tells completion which words exist. daemonHandler
 * looks the word up in kSubcommands, obtains the lifecycle manager unless the row is http-key, and
 * calls the row's handler with the words that follow. Handlers check those words before they touch
 * the daemon, then go through the shared step functions, where a hook in `Deps` can replace the
 * default. Restart chains three pieces: lock the vault if a daemon answers, stop, start. The
 * http-key path works on the keyring instead and asks for a typed phrase before it replaces the
 * key.
 */
#include <iostream>
#include <nlohmann/json.hpp>

#include "app/cli/help_words.hpp"
#include "app/cli/subcommand_table.hpp"
#include "app/cli/usage_line.hpp"
#include "app/runtimeops/helpers.hpp"
#include "app/runtimeops/runtimeops.hpp"
#include "app/ttyutil/ttyutil.hpp"
#include "base/fs.hpp"
#include "base/quote.hpp"
#include "base/termination.hpp"
#include "base/text.hpp"
#include "httpapi/hmac_key.hpp"
#include "store/store.hpp"

namespace velk::app::runtimeops {
namespace {

// Compared with the typed line after trimming, so surrounding spaces are forgiven but a difference
// in case is not.
constexpr std::string_view kApprovalPhrase = "reinitialize hmac pairing";

// Some errors can be told apart only by their text, so notRunning depends on the wording of
// messages made elsewhere; rewording one there changes what counts as "not running" here.
bool contains(const base::Error& err, std::string_view text) {
  return err.message().find(text) != std::string::npos;
}

base::Error runDaemon(const base::Context& ctx, daemonclient::Manager& m,
                      const std::vector<std::string>& args, const Deps& deps) {
  base::FlagSet flags("daemon run");
  flags.Bool("foreground", false, "accepted; no effect");
  flags.Bool("gui-listener", false, "accepted; no effect");
  if (base::Error err = flags.Parse(args)) return err;
  if (flags.NArg() > 0) {
    return base::Error::New("usage: velk daemon run [--foreground] [--gui-listener]");
  }
  // A context that is already done counts as a clean end: the command succeeds without running the
  // daemon.
  if (ctx.Done()) return {};
  return runDaemonStep(m, ctx, deps);
}

// No daemon runs: no pid file (a daemon that stopped cleanly removed its own), the recorded
// process already gone, or a pid file that names no daemon of this home.
bool notRunning(const base::Error& err) {
  // The prefix alone is not enough: a pid file that exists but cannot be read is not ErrNotExist,
  // so it stays a real failure.
  return (contains(err, "read pid file: ") && base::Is(err, base::ErrNotExist)) ||
         daemonclient::Manager::StopFoundProcessGone(err) ||
         contains(err, "pidfile does not match live VELK daemon socket");
}

// Having nothing to stop is still an error here, unlike in restartDaemon. The known not-running
// errors are replaced by one plain message, and other failures pass through unchanged.
base::Error stopDaemon(daemonclient::Manager& m, const Deps& deps) {
  base::Error err = stopDaemonStep(m, deps);
  if (!err) return {};
  if (notRunning(err)) {
    const std::string message = "daemon was not running";
    return deps.NewInternalError ? deps.NewInternalError(message) : base::Error::New(message);
  }
  return err;
}

base::Error restartDaemon(const base::Context& ctx, daemonclient::Manager& m,
                          const std::vector<std::string>& args, const Deps& deps) {
  base::FlagSet flags("daemon restart");
  std::string* reason = flags.String("reason", "operator", "why the daemon restarts");
  if (base::Error err = flags.Parse(args)) return err;
  if (flags.NArg() > 0) {
    return base::Error::New("usage: velk daemon restart [--reason app-update|operator|update]");
  }
  // Checked before the vault is locked, so a misspelt reason leaves a running daemon as it was.
  if (*reason != "app-update" && *reason != "operator" && *reason != "update") {
    return base::NewError("invalid restart reason {}", base::Quote(*reason));
  }
  // Locking comes before the stop because it needs a daemon that still answers. A failed lock ends
  // the command before the stop; a false result only means that none answered, and the restart
  // goes on.
  if (auto locked = lockVaultIfRunning(ctx, "daemon-restart", deps); !locked) {
    return locked.error();
  }
  // A daemon that is not running (ended, killed with its pid file left, or never started) is
  // simply started.
  if (base::Error err = stopDaemonStep(m, deps); err && !notRunning(err)) return err;
  // If the pid file is missing, for example, the stop fails with ErrNotExist, notRunning accepts
  // that, and control arrives here. Any other stop failure has already returned, so no start is
  // tried after a daemon that could not be stopped.
  return startDaemonStep(m, ctx, deps);
}

// An empty error means the operator approved. daemonHTTPKey has to call this before it replaces
// the key.
base::Error approveHMACKeyReinitialize(const Deps& deps) {
  // Tests the process's own standard input even when `ApprovalInput` supplies the text, so a
  // command with piped input is refused before any prompt appears.
  if (!ttyutil::IsTerminalReader(std::cin)) {
    return base::Error::New(
        "HMAC pairing reinitialize requires local interactive operator approval");
  }
  std::istream& approvalInput = deps.ApprovalInput ? *deps.ApprovalInput : std::cin;
  std::ostream& approvalOutput = deps.ApprovalOutput ? *deps.ApprovalOutput : std::cout;
  approvalOutput << "This rotates the local daemon HMAC key and forces clients to reconnect.\n"
                 << "Type " << base::Quote(kApprovalPhrase) << " to approve: ";
  // The prompt does not end in a newline, so it is flushed to be visible while the read waits.
  approvalOutput.flush();
  std::string line;
  const base::AwaitingInput waiting;
  // End of input is not a read failure: the line is then empty or holds the last unterminated
  // text, and the phrase comparison below decides. Empty input therefore ends as a cancelled
  // approval.
  if (!std::getline(approvalInput, line) && !approvalInput.eof()) {
    return base::Error::New("read approval: input stream failed");
  }
  if (base::TrimSpace(line) != kApprovalPhrase) {
    return base::Error::New("HMAC pairing reinitialize approval was cancelled");
  }
  return {};
}

base::Error daemonHTTPKey(const base::Context& ctx, const std::vector<std::string>& args,
                          std::ostream& out, const Deps& deps, const base::Environment& env) {
  std::shared_ptr<store::Keyring> keyring = deps.HTTPKeyring ? deps.HTTPKeyring() : nullptr;
  // Covers both an unset hook and a hook that returned null, so the key functions below always
  // receive a keyring object.
  if (!keyring) keyring = std::make_shared<store::unsupportedKeyring>();
  // The word must stand alone: `fingerprint extra` has two words, matches neither branch and ends
  // in the usage error.
  if (args.size() == 1 && args[0] == "fingerprint") {
    auto fingerprint = httpapi::HMACKeyFingerprint(keyring.get(), env);
    if (!fingerprint) return fingerprint.error();
    return cli::writeOut(out, *fingerprint + "\n");
  }
  if (args.size() == 1 && args[0] == "reinitialize") {
    if (base::Error err = approveHMACKeyReinitialize(deps)) return err;
    auto key = httpapi::ReinitializeHMACKey(ctx, keyring.get(), env);
    if (!key) return key.error();
    // Prints the fingerprint of the new key, not the key itself, so it can be compared with later
    // `fingerprint` output.
    return cli::writeOut(out, "reinitialized " + httpapi::HMACKeyFingerprintForKey(*key) + "\n");
  }
  return base::Error::New("usage: velk daemon http-key fingerprint|reinitialize");
}

}  // namespace

base::Result<bool> lockVaultIfRunning(const base::Context& ctx, std::string_view cause,
                                      const Deps& deps) {
  // With either hook unset there is no way to reach a daemon, which is reported as "none answered"
  // and not as an error.
  if (!deps.NewStarter || !deps.ConnectIfRunning) return false;
  auto starter = deps.NewStarter();
  if (!starter) return base::Fail(starter.error());
  RuntimeClientPtr client = deps.ConnectIfRunning(ctx, *starter);
  if (!client) return false;
  // Created only once a client exists, so the connection is closed whether the lock succeeds or
  // fails.
  const auto closer = closeOnExit(client);
  auto locked = client->LockVaultWithCause(ctx, cause);
  if (!locked) return base::Fail(locked.error());
  return true;
}

base::Result<daemonclient::ManagerPtr> runtimeManagerOf(const Deps& deps,
                                                        const base::Environment& env) {
  return deps.NewRuntimeManager ? deps.NewRuntimeManager() : daemonclient::NewManager(env);
}

namespace {

using Args = std::vector<std::string>;

// Runs one subcommand with the words after the subcommand word and the runtime manager (null
// for a subcommand that needs none).
using subcommandHandler = base::Error (*)(const base::Context&, daemonclient::Manager*, const Args&,
                                          std::ostream&, const Deps&, const base::Environment&);

base::Error runHTTPKey(const base::Context& ctx, daemonclient::Manager*, const Args& args,
                       std::ostream& out, const Deps& deps, const base::Environment& env) {
  return daemonHTTPKey(ctx, args, out, deps, env);
}
// Dereferences the manager without a check, as the other lifecycle handlers do, so none of their
// rows may be exempted in needsManager.
base::Error runForeground(const base::Context& ctx, daemonclient::Manager* m, const Args& args,
                          std::ostream&, const Deps& deps, const base::Environment&) {
  return runDaemon(ctx, *m, args, deps);
}
// A subcommand that takes neither flags nor words: any word after it is misuse.
base::Error refuseAnyWord(std::string_view command, const Args& args) {
  // No flags are declared, so Parse refuses an option, and refuseStrayWords deals with plain words
  // left over.
  base::FlagSet flags{std::string(command)};
  if (base::Error err = flags.Parse(args)) return err;
  return cli::refuseStrayWords(command, flags);
}

// The detached daemon's own entry (the starter gives it no further words).
base::Error runServe(const base::Context& ctx, daemonclient::Manager* m, const Args& args,
                     std::ostream&, const Deps& deps, const base::Environment&) {
  if (base::Error err = refuseAnyWord("daemon serve", args)) return err;
  return ctx.Done() ? base::Error() : runDaemonStep(*m, ctx, deps);
}
base::Error runStart(const base::Context& ctx, daemonclient::Manager* m, const Args& args,
                     std::ostream&, const Deps& deps, const base::Environment&) {
  if (base::Error err = refuseAnyWord("daemon start", args)) return err;
  return startDaemonStep(*m, ctx, deps);
}
base::Error runStop(const base::Context&, daemonclient::Manager* m, const Args& args, std::ostream&,
                    const Deps& deps, const base::Environment&) {
  if (base::Error err = refuseAnyWord("daemon stop", args)) return err;
  return stopDaemon(*m, deps);
}
base::Error runRestart(const base::Context& ctx, daemonclient::Manager* m, const Args& args,
                       std::ostream&, const Deps& deps, const base::Environment&) {
  return restartDaemon(ctx, *m, args, deps);
}
base::Error runStatus(const base::Context& ctx, daemonclient::Manager*, const Args& args,
                      std::ostream& out, const Deps& deps, const base::Environment&) {
  base::FlagSet flags("daemon status");
  (void)flags.Bool("json", false, "print JSON");
  // This pass only refuses bad flags and stray words; statusHandler parses the same `args` again
  // to read --json. A flag added there must be declared here too, or it is rejected before it gets
  // that far.
  if (base::Error err = flags.Parse(args)) return err;
  if (base::Error err = cli::refuseStrayWords("daemon status", flags)) return err;
  return statusHandler(ctx, args, out, deps);
}

// Every daemon subcommand, in the order the help lists them.
constexpr cli::subcommandRow<subcommandHandler> kSubcommands[] = {
    {"run", runForeground},
    {"serve", runServe},
    {"start", runStart},
    {"stop", runStop},
    {"restart", runRestart},
    {"status", runStatus},
    {.name = "http-key", .handler = runHTTPKey, .positional = true},
};

// The words of `velk daemon http-key`, which take no further words.
constexpr std::string_view kHTTPKeyWords[] = {"fingerprint", "reinitialize"};

// The one subcommand that works without a runtime manager: the HTTP key lives in the keyring.
bool needsManager(const cli::subcommandRow<subcommandHandler>& row) {
  return row.name != "http-key";
}

base::Error printDaemonHelp(std::ostream& out, const Deps& deps) {
  // The fallback below builds its list from kSubcommands, so it follows the table without a second
  // list to maintain.
  if (deps.PrintHelpTopic) return deps.PrintHelpTopic(out, {"daemon"});
  return cli::writeOut(out, "Usage: velk daemon <subcommand>\n\nSubcommands: " +
                                base::Join(cli::subcommandNames(kSubcommands, false), ", ") + "\n");
}

}  // namespace

std::vector<cli::subcommandWord> daemonSubcommands() {
  std::vector<cli::subcommandWord> words = cli::subcommandDeclarations(kSubcommands);
  for (cli::subcommandWord& word : words) {
    // The table has no place for the words under http-key, so they are attached here. They serve
    // completion only: daemonHTTPKey compares its own literals, and a new word must be added in
    // both places.
    if (word.name != "http-key") continue;
    for (std::string_view child : kHTTPKeyWords) word.children.push_back({std::string(child)});
  }
  return words;
}

base::Error daemonHandler(const base::Context& ctx, const std::vector<std::string>& args,
                          std::ostream& out, std::ostream&, const Deps& deps,
                          const base::Environment& env) {
  // Help is answered before the manager is made, so it works even when making one would fail.
  if (args.empty() || cli::isHelpArg(args[0])) return printDaemonHelp(out, deps);
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  const std::string& word = args[0];
  const auto* row = cli::findSubcommand(kSubcommands, word);
  // The null test must come first, because needsManager reads the row.
  if (row != nullptr && !needsManager(*row))
    return row->handler(ctx, nullptr, rest, out, deps, env);

  // Every other word, an unknown one too, first needs the manager (the per-user paths).
  base::Result<daemonclient::ManagerPtr> manager = runtimeManagerOf(deps, env);
  // For an unknown word such as `foo`, a manager error is reported in place of "unknown daemon
  // subcommand".
  if (!manager) return manager.error();
  if (row == nullptr) return base::NewError("unknown daemon subcommand {}", base::Quote(word));
  // The handler only borrows the raw pointer; `manager` keeps its hold until the handler returns.
  return row->handler(ctx, manager->get(), rest, out, deps, env);
}

}  // namespace velk::app::runtimeops
