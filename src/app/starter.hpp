// The daemon starter: how every command reaches the per-user daemon.
//
// The root dispatcher builds one starter per invocation through `newStarter` and hands it to
// every root command handler; command families receive the same object as their `Starter`.
// A starter holds no state of its own beyond what it was built over.
#pragma once

#include <functional>
#include <memory>

#include "base/context.hpp"
#include "base/error.hpp"
#include "runtime/starter.hpp"

namespace velk::app {

using starter = runtime::Starter;
using starterPtr = runtime::StarterPtr;

// Builds the default starter; replaceable so that one replacement reaches the root dispatcher
// and the command-family wiring alike. The default is `newRuntimeStarter`.
extern std::function<base::Result<starterPtr>()> newStarter;

// Makes the daemon manager over the resolved per-user paths and gives the starter over it, or
// the resolution error unchanged.
base::Result<starterPtr> newRuntimeStarter();

// What a command answers when it was given no starter.
inline const base::Error ErrDaemonUnavailable =
    base::Error::Sentinel("velk daemon unreachable: the daemon is not available in this build yet");

}  // namespace velk::app
