// Daemon sessions for the commands that use secrets.
//
// A command reaches the broker through a daemon session for its project: a token the caller
// passes in is checked with the daemon and reused when it belongs to the same canonical project
// root; without one a new session is opened for 1800 seconds under the caller's host label
// ("human-cli" for the command line). Grants are minted and spent in the vault under the
// session's token.
//
// Calls run on the caller's thread and hold one daemon connection for their length.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "brokerstate/sessions.hpp"
#include "daemonclient/starter.hpp"

namespace velk::brokerops {

// How this layer reaches the daemon: make sure a verified daemon answers (starting one when
// needed), then connect to it. The command line's starter is the same interface.
using Connector = daemonclient::Starter;

// The session a command works under.
struct BrokerSession {
  base::SecretString Token;  // the token grants are kept under
  brokerstate::SessionView Session;
  bool Opened = false;  // this call opened the session (it did not resume a given token)
};

// The lifetime asked for a new session, in seconds.
inline constexpr std::int64_t kSessionTTLSeconds = 1800;

// Canonicalizes the project root (its error unchanged), makes sure a daemon runs and connects
// (their errors unchanged). A token that is not blank is resolved as given ("resolve session:
// <cause>", wrapping it) and must belong to the canonical root ("session project root mismatch:
// have %s want %s"); otherwise a session is opened with the host label, the canonical root,
// 1800 seconds and the audit key installed in `env` when there is one (its error unchanged).
base::Result<BrokerSession> EnsureSession(const base::Context& ctx, Connector& connector,
                                          std::string_view projectRoot,
                                          std::string_view sessionToken,
                                          std::string_view hostLabel,
                                          const base::Environment& env);

// `EnsureSession` through the daemon manager of this user's paths in `env` (the agent tool
// server's way); the manager's error comes back unchanged.
base::Result<BrokerSession> EnsureSessionWithManager(const base::Context& ctx,
                                                     std::string_view projectRoot,
                                                     std::string_view sessionToken,
                                                     std::string_view hostLabel,
                                                     const base::Environment& env);

// `EnsureSession` over a daemon connection the caller holds (and keeps): the steps after the
// connect, with a new session agent-safe for `agentConsumer` when that is not blank.
base::Result<BrokerSession> EnsureSessionOn(const base::Context& ctx, daemonclient::Client& client,
                                            std::string_view projectRoot,
                                            std::string_view sessionToken,
                                            std::string_view hostLabel,
                                            std::string_view agentConsumer,
                                            const base::Environment& env);

// `EnsureSessionWithManager` whose newly opened session is an agent-safe session for the
// consumer `agentConsumer` when that is not blank (an ordinary session otherwise).
base::Result<BrokerSession> EnsureSessionWithManagerFor(const base::Context& ctx,
                                                        std::string_view projectRoot,
                                                        std::string_view sessionToken,
                                                        std::string_view hostLabel,
                                                        std::string_view agentConsumer,
                                                        const base::Environment& env);

// A way to `EnsureSession` (project root, session token, host label), as the command line's
// operations take it.
using EnsureSessionStep = std::function<base::Result<BrokerSession>(
    const base::Context&, Connector&, std::string_view, std::string_view, std::string_view)>;

}  // namespace velk::brokerops
