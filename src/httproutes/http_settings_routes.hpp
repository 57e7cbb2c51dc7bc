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

// GET /v1/config, and PUT /v1/config/{key} (after the admin gate).
void handleConfig(const std::shared_ptr<httpSide>& side, httpapi::Request& r, httpapi::Response& w);
void handleConfigKey(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                     httpapi::Response& w);
// GET /v1/policy, and PUT /v1/policy (after the admin gate).
void getPolicy(const std::shared_ptr<httpSide>& side, httpapi::Request& r, httpapi::Response& w);
void putPolicy(const std::shared_ptr<httpSide>& side, httpapi::Request& r, httpapi::Response& w);
// GET /v1/secrets.
void handleSecrets(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                   httpapi::Response& w);

}  // namespace velk::httproutes
