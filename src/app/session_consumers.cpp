/*
 * Connects the session family to the command line: one function runs the command with its
 * dependencies filled in, the other turns the plaintext gate's verdict into a refusal of a grant.
 */
#include "app/session_consumers.hpp"

#include <fmt/format.h>

#include "app/cli/errors.hpp"
#include "app/secretops/plaintext_gate.hpp"
#include "app/sessionops/session_command.hpp"
#include "app/wiring.hpp"

namespace velk::app {

base::Error refuseProtectedCallerWithDeps(const base::Context& ctx, store::Handle& handle,
                                          std::string_view grantKind,
                                          const secretops::PlaintextGateDeps& gate) {
  auto policy = secretops::secretPlaintextPolicyForContext(ctx, handle, gate);
  // A policy that cannot be determined counts as a refusal, so callers go on only when the check
  // ran and found no protection.
  if (!policy) return policy.error();
  if (!policy->Protected) return {};
  return cli::newAppError(
      cli::E_PERMISSION,
      fmt::format("{} grants require the local operator outside a protected agent process and "
                  "connected-agent repository (protected here by {}); run the command from your "
                  "own terminal",
                  grantKind, policy->Source));
}

base::Error sessionCommand(const ui::Invocation& call) {
  sessionops::Deps deps = defaultSessionDeps(call.env);
  if (call.starter) {
    // Replaces the default way to the daemon; the lambda keeps its own copy of the starter
    // pointer.
    deps.NewStarter = [st = call.starter]() -> base::Result<sessionops::StarterPtr> { return st; };
  }
  return sessionops::SessionCommand(call.ctx, call.args, nullptr, call.out, deps, discardWriter(),
                                    call.env);
}

}  // namespace velk::app
