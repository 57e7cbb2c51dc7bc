// The vault administration routes of the local HTTP API beyond unlock and lock: the lock
// state, the creation of the vault and the rotation of its master password.
//
// "Unlocked" means that the daemon's session store holds a live session; the daemon never
// keeps the vault key, so init and rotation open the vault file for the one request. Init
// checks everything it needs (no vault yet, a keyring that serves convenience unlock) before it
// creates the vault file, and removes the file again when a later step fails, so a failed
// init never leaves a vault behind. The handlers are safe to run concurrently.
#pragma once

#include <functional>
#include <memory>

#include "base/error.hpp"
#include "broker/broker.hpp"
#include "httpapi/http.hpp"
#include "httproutes/http_side.hpp"
#include "store/keyring.hpp"

namespace velk::httproutes {

// GET /v1/vault/status: whether the session store holds a live session.
void handleVaultStatus(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                       httpapi::Response& w);
// POST /v1/vault/init: creates the vault, enables convenience unlock and unlocks.
void handleVaultInit(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                     httpapi::Response& w);
// POST /v1/vault/master-password (after the admin gate): rotates the master password.
void handleMasterPasswordRotation(const std::shared_ptr<httpSide>& side, httpapi::Request& r,
                                  httpapi::Response& w);

}  // namespace velk::httproutes
