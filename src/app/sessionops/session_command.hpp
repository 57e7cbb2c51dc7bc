// `velk session`: the client side of the daemon's broker sessions (open, list, resolve, revoke)
// and the operator's one-time plaintext and mutation grants for agent-safe sessions.
//
// Every subcommand works only through the `Deps` record it is given, holds one daemon client
// for its own duration (closed on every way out) and keeps nothing between calls. All output
// goes to the standard output writer.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/subcommand_table.hpp"
#include "app/sessionops/deps.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "brokerstate/sessions.hpp"
#include "daemonclient/client.hpp"

namespace velk::app::sessionops {

// Dispatches `velk session <subcommand>`; no word or a help word prints the help. Standard
// input and standard error are accepted and not used.
base::Error SessionCommand(const base::Context& ctx, const std::vector<std::string>& args,
                           std::istream* in, std::ostream& out, const Deps& deps, std::ostream& err,
                           const base::Environment& env);

// The subcommands, given the arguments after the subcommand word.
base::Error sessionOpen(const base::Context& ctx, const std::vector<std::string>& args,
                        std::ostream& out, const Deps& deps, const base::Environment& env);
base::Error sessionList(const base::Context& ctx, const std::vector<std::string>& args,
                        std::ostream& out, const Deps& deps, const base::Environment& env);
base::Error sessionResolve(const base::Context& ctx, const std::vector<std::string>& args,
                           std::ostream& out, const Deps& deps, const base::Environment& env);
base::Error sessionRevoke(const base::Context& ctx, const std::vector<std::string>& args,
                          std::ostream& out, const Deps& deps, const base::Environment& env);
// The operator confirms on `deps.TerminalPath`; the grant is then written into the vault, once
// scoped and granted by "user".
base::Error sessionGrantPlaintext(const base::Context& ctx, const std::vector<std::string>& args,
                                  std::ostream& out, const Deps& deps,
                                  const base::Environment& env);
base::Error sessionGrantMutation(const base::Context& ctx, const std::vector<std::string>& args,
                                 std::ostream& out, const Deps& deps, const base::Environment& env);

// Asks the operator on the terminal at `terminalPath` (empty: "/dev/tty") to type
// "grant <action> <item>" and reads the answer from the same terminal; standard input is never
// read, so a pipe cannot answer. No terminal: "plaintext grants require local interactive
// operator approval"; anything but the phrase: "plaintext grant approval was cancelled". For a
// mutation the action word is "secret-" and the action.
base::Error confirmPlaintextGrant(const brokerstate::SessionView& session,
                                  std::string_view itemName, std::string_view actionWord,
                                  std::string_view terminalPath);

// `EnsureDaemon`, then `Connect`; their errors unchanged.
base::Result<daemonclient::ClientPtr> ensureClient(const base::Context& ctx, Starter& starter);

// "[active]" (tone "ok") while the expiry lies after `now`, else "[expired]" (tone "deny").
std::string sessionStateBadge(base::Time now, const ColorOptions& opts,
                              const brokerstate::SessionView& session);
// The session table, or "No active sessions." for none; a session is active while its expiry
// lies after `now`.
base::Error renderSessionListWithColor(std::ostream& out,
                                       const std::vector<brokerstate::SessionView>& sessions,
                                       const ColorOptions& opts, base::Time now);
base::Error printSessionHelp(std::ostream& out);
// The subcommand words that completion offers.
std::vector<cli::subcommandWord> sessionSubcommands();

}  // namespace velk::app::sessionops
