// How a daemon request opens the vault, and the access-matrix method built on it.
//
// The daemon never keeps the vault open: a request that needs it opens the vault file for
// itself with the master password the daemon was started with (handed over on descriptor 3),
// else by convenience unlock, which fails on this platform with the keyring-unavailable error.
// The handle serves that one request and is dropped. `VELK.AccessMatrix` builds the matrix from
// the vault's metadata (never a value), the live sessions and their leases, the approval queue
// and the audit log. Everything here is safe to call from several threads; the hooks are
// swapped only by tests while nothing else runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "accessmatrix/accessmatrix.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "broker/broker.hpp"
#include "daemonclient/access_matrix_calls.hpp"
#include "paths/paths.hpp"
#include "store/store.hpp"

namespace velk::broker {


// The vault of the broker's paths with the unavailable keyring, in the broker's environment,
// opened by `openAccessMatrixHandle`. Errors of either step come back unchanged.
base::Result<store::Handle> openRuntimeVaultHandle(const base::Context& ctx,
                                                   const brokerRPC& broker);
// With the handed-over VELK_MASTER_PASSWORD (`brokerRPC::daemonSecret`) when it is not blank
// (used as received), else by convenience unlock.
base::Result<store::Handle> openAccessMatrixHandle(const base::Context& ctx,
                                                   const store::Store& vault,
                                                   const brokerRPC& broker);

// The matrix input of an open vault: consumers, item metadata (values dropped, sorted by
// name), secret, plaintext and mutation grants, and, with a session store, its live sessions
// and its leases; `Now` is the current time on the clock of `env`.
accessmatrix::Input accessMatrixInputFromHandle(const store::Handle& handle,
                                                brokerstate::SessionStore* sessions,
                                                const base::Environment& env);
// `openRuntimeVaultHandle`, then `accessMatrixInputFromHandle`.
base::Result<accessmatrix::Input> defaultAccessMatrixInput(const base::Context& ctx,
                                                           const brokerRPC& broker,
                                                           brokerstate::SessionStore* sessions);
// `VELK.AccessMatrix`: the input with the approval queue and the audit log's events (a log that
// cannot be read adds nothing), the request's texts trimmed, then `accessmatrix::Build`.
base::Error accessMatrixMethod(const brokerRPC& broker, const daemonclient::AccessMatrixRequest& request,
                               accessmatrix::Response& reply);

}  // namespace velk::broker
