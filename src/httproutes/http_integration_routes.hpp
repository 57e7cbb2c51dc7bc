// The daemon's HTTP routes over the integrations: the list of targets (`/v1/integrations`), the
// user's profile catalog with its create, update and delete, a target's profiles and the
// integration doctor (every path below `/v1/integrations/`).
//
// The subtree handler dispatches on the path as the client escaped it. Changes happen only in
// the broker's methods, after every check here has passed; an If-Match goes to the profile
// store as it came. No state of its own; safe to serve from the HTTP server's threads at once.
#pragma once

#include <iosfwd>
#include <memory>

#include "httpapi/http.hpp"

namespace velk::broker {
class rpcServer;
}  // namespace velk::broker

namespace velk::httproutes {

// Registers /v1/integrations and /v1/integrations/; causes kept from the client are logged to
// `log`.
void addIntegrationRoutes(httpapi::Mux& mux, const std::shared_ptr<broker::rpcServer>& server,
                          std::ostream* log);

}  // namespace velk::httproutes
