/*
 * Adapts two root handlers to the projectops commands by unpacking the invocation and adding the
 * default dependencies; only projectCommand also passes the error stream.
 */
#include "app/projectops/projectops.hpp"
#include "app/wiring.hpp"

namespace velk::app {

base::Error projectCommand(const ui::Invocation& call) {
  return projectops::projectCommandWithStderr(call.ctx, call.args, call.out, &call.err,
                                              defaultProjectDeps(), call.env);
}

base::Error templateRootCommand(const ui::Invocation& call) {
  return projectops::templateCommand(call.ctx, call.args, call.out, defaultProjectDeps(), call.env);
}

}  // namespace velk::app
