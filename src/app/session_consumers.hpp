// The command line's side of the session family: the root handler of `velk session`, the
// operator's confirmation of a one-time grant, the grant-writing defaults and the refusal of a
// grant asked for from an agent-protected process.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/starter.hpp"
#include "app/secretops/plaintext_gate.hpp"
#include "app/sessionops/deps.hpp"
#include "app/ui/invocation.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "brokerstate/sessions.hpp"
#include "store/store.hpp"

namespace velk::app {

// The handler of the root command `session`: `defaultSessionDeps` with `NewStarter` giving the
// invocation's starter when it has one, then `SessionCommand` with no standard input and a
// discarding standard error.
base::Error sessionCommand(const ui::Invocation& call);

// Asks the operator on the controlling terminal (`deps.TerminalPath`) to type
// "grant <action> <item>" and reads the answer from the same terminal; standard input is never
// read, so a pipe cannot answer. No terminal: "plaintext grants require local interactive
// operator approval"; anything but the phrase: "plaintext grant approval was cancelled".
base::Error confirmPlaintextGrantWithDeps(std::string_view itemName, std::string_view actionWord,
                                          const sessionops::ConfirmPlaintextGrantDeps& deps,
                                          const brokerstate::SessionView& session);

// How the command line asks the operator: GOOS "linux", the platform's process constructor, and
// a test-program check that is true when the executable's base name, trimmed, ends in ".test".
sessionops::ConfirmPlaintextGrantDeps defaultConfirmPlaintextGrantDeps(
    const base::Environment& env);

// The command line's grant operations: the terminal confirmation, the vault's once grants
// granted by "user", and the local user's name.
sessionops::LocalDeps defaultSessionLocalDeps(const base::Environment& env);

// An E_PERMISSION error when the plaintext gate's checks find this process agent-protected; the
// lookup's own error when it cannot be made; nothing otherwise.
base::Error refuseProtectedCallerWithDeps(const base::Context& ctx, store::Handle& handle,
                                          std::string_view grantKind,
                                          const secretops::PlaintextGateDeps& gate);

}  // namespace velk::app
