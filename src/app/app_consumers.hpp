// The command line's side of the app family: running a saved app with its deliveries, the
// refusal of app commands in agent-protected contexts, and the root handler of `velk app`.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/appops/deps.hpp"
#include "app/cli/starter.hpp"
#include "app/execops/exec.hpp"
#include "app/secretops/plaintext_gate.hpp"
#include "app/ui/invocation.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"

namespace velk::app {

// Runs `args` with the app's deliveries in the mode "run" or "shell". An app with a project root
// runs under a daemon session labelled "app:<name>" (left open), the project's binding and an
// authorization of every bound item for "run" (a 15-minute window lease and session-scoped
// secret grants are minted when missing); an app without one takes its values straight from the
// vault. The child's output streams through redacting writers (the app's bound items only).
// An interactive shell (mode "shell" with a terminal on standard input) runs on a terminal of
// its own fed from ours, which is switched to raw input for the run; otherwise the child reads
// an empty input. One "run" audit event follows a run that started and whose output was written.
base::Result<runner::Result> executeAppConsumer(const base::Context& ctx, store::Handle& handle,
                                                const store::AppConsumer& app,
                                                const std::vector<std::string>& args,
                                                std::ostream& out, std::ostream& err,
                                                const cli::starterPtr& st, std::string_view mode,
                                                const execops::execDeps& deps);

// An E_PERMISSION error naming `command` when the plaintext gate's checks find this context
// agent-protected; the lookup's own error when it cannot be made.
base::Error refuseProtectedAppCommand(const base::Context& ctx, store::Handle& handle,
                                      const secretops::PlaintextGateDeps& gate);

// The handler of the root command `app`: `defaultAppDeps` over the invocation's starter, then
// `AppCommand`.
base::Error appConsumerCommand(const ui::Invocation& call);

}  // namespace velk::app
