// The daemon process: singleton lock, socket with mode 0600, pid file, RPC server, local HTTP
// API, ownership watch, orderly stop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/channel.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "broker/rpc_server.hpp"
#include "daemonclient/manager.hpp"
#include "httproutes/http_side.hpp"
#include "paths/paths.hpp"

namespace velk::broker {
class rpcServer;
}  // namespace velk::broker

namespace velk::daemon {

// What the daemon starts next to its socket.
struct daemonSides {
  // Starts the local HTTP API for the daemon and gives the operation that closes it, with the
  // host and port it listens on (`startHTTPSide`, http_side.hpp).
  std::function<base::Result<httproutes::httpSideHandle>(
      const base::Context& ctx, const std::shared_ptr<broker::rpcServer>& server,
      const std::shared_ptr<base::Channel<base::Error>>& errors, const paths::Paths& paths)>
      startHTTP = [](const base::Context& ctx, const std::shared_ptr<broker::rpcServer>& server,
                     const std::shared_ptr<base::Channel<base::Error>>& errors,
                     const paths::Paths& paths) {
        return httproutes::startHTTPSide(ctx, server, errors, paths,
                                         httproutes::httpSideSteps(server->env()));
      };
  // How often the daemon checks that its socket is still its own.
  base::Duration socketOwnershipInterval = std::chrono::seconds(30);
};

// Runs the daemon over the manager's paths in this process until the context ends, the socket
// is lost or serving fails; nothing when another daemon already serves.
base::Error RunDaemon(const daemonclient::Manager& manager, const base::Context& ctx,
                      const daemonSides& sides = {});

}  // namespace velk::daemon
