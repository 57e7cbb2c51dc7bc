// The tool server's connection to the daemon.
//
// One MCP connection keeps one daemon connection: made when a call first needs the daemon
// (starting the daemon then, as every session request may), reused by every later call, and made
// again when it has dropped (a restarted daemon). The sessions that this connection opened are
// remembered and closed when the MCP connection ends, so that a finished agent leaves nothing
// behind in the daemon; sessions it only resumed (an inherited or explicit token) belong to
// someone else and stay. Safe to share between threads.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "base/thread_annotations.hpp"
#include "brokerops/session.hpp"
#include "daemonclient/client.hpp"
#include "daemonclient/starter.hpp"

namespace velk::mcp {

class DaemonLink {
 public:
  // Over `starter`; without one, over the daemon manager of this user's paths in `env` (made when
  // first needed). New sessions get the audit key installed in `env`; `env` must outlive the link.
  explicit DaemonLink(const base::Environment& env, daemonclient::StarterPtr starter = nullptr);
  ~DaemonLink();
  DaemonLink(const DaemonLink&) = delete;
  DaemonLink& operator=(const DaemonLink&) = delete;

  // `EnsureSessionOn` over the kept connection; when the connection turns out to have dropped,
  // once more over a new one. A session it opens is remembered for `CloseSessions`.
  base::Result<brokerops::BrokerSession> EnsureSession(const base::Context& ctx,
                                                       std::string_view projectRoot,
                                                       std::string_view token,
                                                       std::string_view hostLabel,
                                                       std::string_view agentConsumer);
  // Revokes every session `EnsureSession` opened (within a short limit of its own: the MCP
  // connection is ending) and ends the daemon connection. Failures are ignored: a daemon that
  // is gone has no session left to close.
  void CloseSessions();

 private:
  // The kept client, connected anew when there is none or it has dropped.
  base::Result<daemonclient::ClientPtr> client(const base::Context& ctx, bool fresh);

  const base::Environment& env_;
  base::Mutex mu_;
  daemonclient::StarterPtr starter_;
  daemonclient::ClientPtr client_ GUARDED_BY(mu_);
  std::vector<base::SecretString> opened_ GUARDED_BY(mu_);
};

}  // namespace velk::mcp
