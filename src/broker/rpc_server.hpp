// The daemon's side of the socket protocol: the server state, the accept loop that admits
// only peers of the daemon's own user, and the serving of one connection.
//
// The server state is built once per daemon run. `serve` accepts connections until its
// context ends; a peer of another user (or one whose credentials cannot be read) is closed
// unanswered and audited as "peer.reject". Each admitted connection is served on a thread of
// its own with a broker copy that carries the peer's process id; its calls run on a few
// workers of the connection (`callWorkersPerConnection`), so a slow call does not hold back a
// fast one, and each reply is written whole under the connection's send lock. A peer that
// pipelines more calls than the workers keep up with waits (its requests stay in the socket)
// once `queuedCallsPerConnection` calls are queued. An undecodable request (also one whose
// brackets can never close, such as "{{{{"), or one longer than kMaxRequestBytes, ends the
// connection once the calls already running have replied. A request whose free texts (host
// label, consumer name, project root, cause, reason, command) are over their bounds
// (`kTextBounds`, method_table.hpp) gets an error reply and the connection goes on. Writes
// never raise SIGPIPE.
//
// Running short of descriptors or memory never ends the daemon: `serve` backs off (5 ms,
// doubling up to 1 s) and accepts again. At most `maxConnections` connections are served at
// once; a connection beyond that displaces the one that has been idle longest, and waits in
// the listen backlog while every connection has a call running. A connection with no call
// running that has sent nothing for `connectionIdleTimeout` is closed, and so is one whose
// peer does not take a reply within that time.
//
// The shared objects guard themselves; `rpcServer` may be used from several threads. Its
// public fields are set up by `newRPCServer` and not changed while it serves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "audit/log.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "broker/broker.hpp"
#include "brokerstate/audit_health.hpp"
#include "brokerstate/events.hpp"
#include "brokerstate/sessions.hpp"
#include "daemonclient/client.hpp"
#include "daemonclient/socket.hpp"
#include "paths/paths.hpp"

namespace velk::broker {

class rpcConnection;

// The longest request message the daemon reads (8 MiB); a longer one ends its connection.
inline constexpr std::size_t kMaxRequestBytes = daemonclient::kMaxRequestBytes;

// The default bound of connections served at once: half the descriptor limit, at most 256.
std::size_t defaultMaxConnections();
inline constexpr base::Duration kConnectionIdleTimeout = std::chrono::minutes(10);
inline constexpr std::size_t kCallWorkersPerConnection = 4;
inline constexpr std::size_t kQueuedCallsPerConnection = 64;

class rpcServer : public std::enable_shared_from_this<rpcServer> {
 public:
  using PeerLookup = std::function<base::Result<std::uint32_t>(int fd)>;

  std::size_t maxConnections = defaultMaxConnections();
  // Zero: connections are never closed for idleness.
  base::Duration connectionIdleTimeout = kConnectionIdleTimeout;
  // Calls of one connection that run at once, and that wait for a worker.
  std::size_t callWorkersPerConnection = kCallWorkersPerConnection;
  std::size_t queuedCallsPerConnection = kQueuedCallsPerConnection;

  base::Time startedAt;
  paths::Paths paths;
  std::shared_ptr<brokerstate::SessionStore> sessions;
  audit::LogPtr audit;  // null when it could not be made
  std::shared_ptr<brokerstate::AuditState> auditState;
  brokerstate::EventHubPtr events;
  PeerLookup peerUID;  // default realPeerUID
  PeerLookup peerPID;  // default realPeerPID
  AuditLogSource newAuditLog;  // how the audit log was made; copied into every broker
  std::shared_ptr<daemonState> daemon;  // the daemon run's state; null outside one
  // null: the environment's. Not const: a master-password rotation replaces the password.
  std::shared_ptr<daemonclient::DaemonSecrets> secrets;

  // The environment the server works in: the one its session store was made with.
  const base::Environment& env() const { return sessions->env(); }

  // A broker copy over the shared objects for a socket peer (not in process).
  brokerRPC broker(std::uint32_t peerPID) const;

  // Checks that the broker service can be served under "VELK" (it has methods and the name is
  // not taken yet).
  base::Error registerService();
  // The accept loop on a listening socket. Returns success once `ctx` has ended, else
  // "accept: ..." for the accept error that ended it.
  base::Error serve(const base::Context& ctx, int listener);
  // Serves one admitted connection until the peer closes it or sends something undecodable.
  void serveConn(daemonclient::Fd conn, std::uint32_t peerPID);
  // Prunes expired sessions, once; later calls do nothing.
  void stop();
  // Appends one "deny" event with `details` (actor "daemon") and records the outcome in the
  // audit health; without a log it records "audit logger unavailable".
  void appendPeerRejectAudit(const base::Json& details);

 private:
  std::shared_ptr<rpcConnection> admit(daemonclient::Fd fd);
  void serveConnection(const std::shared_ptr<rpcConnection>& conn, std::uint32_t peerPID);
  // Connections not being shut down.
  std::size_t openConnections();
  // Shuts down the connection idle longest; false when every one has a call running.
  bool displaceIdlest();

  std::once_flag stopOnce_;
  base::Mutex registerMu_;
  bool registered_ GUARDED_BY(registerMu_) = false;
  base::Mutex connMu_;
  std::vector<std::shared_ptr<rpcConnection>> conns_ GUARDED_BY(connMu_);
};

// The server state for `paths` in `env` (which must outlive it): the audit log from
// `newAuditLog` (none given: the log at `paths` in `env`; keyed with the audit key installed in `env`
// when there is one; the audit health degraded from the start when it cannot be made), a locked
// session store, an empty event hub and the real peer lookups. Never fails.
std::shared_ptr<rpcServer> newRPCServer(const paths::Paths& paths, const base::Environment& env,
                                        AuditLogSource newAuditLog = {});

// The peer's user and process id of a unix stream connection (SO_PEERCRED).
base::Result<std::uint32_t> realPeerUID(int fd);
base::Result<std::uint32_t> realPeerPID(int fd);

}  // namespace velk::broker
