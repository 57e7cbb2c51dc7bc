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

namespace velk::runtime {
class Client;  // the daemon RPC connection
}  // namespace velk::runtime

namespace velk::app {

class starter {
 public:
  virtual ~starter() = default;
  // A connected daemon client, or the dial error. The caller closes the client.
  virtual base::Result<std::shared_ptr<runtime::Client>> Connect(const base::Context& ctx) = 0;
  // Makes sure a verified daemon answers on the socket, starting it when none does.
  virtual base::Error EnsureDaemon(const base::Context& ctx) = 0;
};

using starterPtr = std::shared_ptr<starter>;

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
