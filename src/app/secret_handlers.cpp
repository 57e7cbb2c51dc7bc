/*
 * Builds the hooks from call.env, completes them with fillSecretPromptDeps and passes them with
 * the call's streams to SecretCommand.
 */
#include "app/secretops/secret_cmd.hpp"
#include "app/secretops/secretops.hpp"
#include "app/wiring.hpp"

namespace velk::app {

base::Error secretCommand(const ui::Invocation& call) {
  secretops::Deps deps = defaultSecretDeps(call.env);
  secretops::fillSecretPromptDeps(deps, call.env);
  return secretops::SecretCommand(call.ctx, call.args, call.in, call.out, deps, call.err, call.env);
}

}  // namespace velk::app
