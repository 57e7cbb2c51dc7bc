// The way a command reaches the per-user daemon: make sure a verified daemon answers (starting
// one when none does) and connect to it. The command line, the broker layer and the command
// families all take this one interface; `NewManagerStarter` is the real one.
#pragma once

#include <memory>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velk::daemonclient {

class Client;   // the daemon RPC connection
class Manager;  // the daemon lifecycle handle

class Starter {
 public:
  virtual ~Starter() = default;
  // A connected daemon client, or the dial error. The caller closes the client.
  virtual base::Result<std::shared_ptr<Client>> Connect(const base::Context& ctx) = 0;
  // Makes sure a verified daemon answers on the socket, starting it when none does.
  virtual base::Error EnsureDaemon(const base::Context& ctx) = 0;
};

using StarterPtr = std::shared_ptr<Starter>;

// The starter over a daemon manager: it dials the manager's socket and starts the daemon
// through it.
StarterPtr NewManagerStarter(std::shared_ptr<Manager> manager);

}  // namespace velk::daemonclient
