// The daemon's HTTP routes over the settings kept in the vault: the configuration
// (`/v1/config`, one key at `/v1/config/{key}`), the access policy (`/v1/policy`) and the
// value-free list of stored secrets (`/v1/secrets`).
//
// Reads are open to both transports; the configuration and policy writes need the HTTP unix
// socket. Every request opens the vault afresh through the broker's methods; the routes keep
// no state of their own and are safe to serve from the HTTP server's threads at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "httpapi/http.hpp"

namespace velk::broker {
class rpcServer;
}  // namespace velk::broker

namespace velk::httproutes {

struct httpSide;

// Splits an item name into its folder and its name: "prod/db/PASSWORD" gives "prod/db" and
// "PASSWORD", "API_KEY" gives "Vault" and "API_KEY", "tools/" gives "tools" and "tools/".
std::pair<std::string, std::string> splitSecretPath(std::string_view itemName);

// Registers /v1/config, /v1/config/, /v1/policy and /v1/secrets.
void addSettingsRoutes(httpapi::Mux& mux, const std::shared_ptr<httpSide>& side);

}  // namespace velk::httproutes
