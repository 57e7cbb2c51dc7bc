// The command line's side of the session family: the root handler of `velk session` and the
// refusal of a grant asked for from an agent-protected process.
#pragma once

#include <string_view>

#include "app/secretops/plaintext_gate.hpp"
#include "app/ui/invocation.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "store/store.hpp"

namespace velk::app {

// The handler of the root command `session`: `defaultSessionDeps` with `NewStarter` giving the
// invocation's starter when it has one, then `SessionCommand` with no standard input and a
// discarding standard error.
base::Error sessionCommand(const ui::Invocation& call);

// An E_PERMISSION error when the plaintext gate's checks find this process agent-protected; the
// lookup's own error when it cannot be made; nothing otherwise.
base::Error refuseProtectedCallerWithDeps(const base::Context& ctx, store::Handle& handle,
                                          std::string_view grantKind,
                                          const secretops::PlaintextGateDeps& gate);

}  // namespace velk::app
