// `velk capture`: stores a value for a bound project under brokered authorization
// (deprecated in favour of `velk secret add`).
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/starter.hpp"
#include "app/ui/invocation.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "brokerops/session.hpp"
#include "store/store.hpp"

namespace velk::app::secretops {

// The warning capture prints when a value was given with --value. It has no --value-stdin of
// its own: the paths that keep the value off argv are its --from-file and secret add.
inline constexpr std::string_view kCaptureArgvValueWarning =
    "WARNING: --value puts the secret on argv (visible in ps, shell history); prefer "
    "--from-file, or velk secret add --from-stdin\n";

// `velk capture --name <name> ...`: checks the grant flags, makes sure a broker session for
// the project exists (through the starter), opens the vault, requires the project's binding,
// authorizes the capture and stores the value (exposing it under an alias with --bind).
// Without --value or --from-file it fails instead of storing an empty value; --value prints
// the argv warning on `err`. The session is made sure of through `ensureSession`, or, when
// that is empty, `brokerops::EnsureSession` in `env`.
base::Error captureCommand(const base::Context& ctx, const base::Environment& env,
                           const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err, const cli::starterPtr& st,
                           const brokerops::EnsureSessionStep& ensureSession = {});

// The root row: the deprecation notice (silenced as every deprecation notice is), then
// `captureCommand`.
base::Error captureRootCommand(const ui::Invocation& call);

}  // namespace velk::app::secretops
