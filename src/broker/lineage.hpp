// Process binding: a session bound to an operating-system process, found again from the
// process or any of its descendants without the token.
//
// An agent launcher binds the session it opened to the agent process; a command run inside
// the agent later asks which session its process tree belongs to. Trust rests on the socket
// peer's process id: a caller binds only its own process or a descendant, and looks up only
// itself. A binding records the process's start time (field 22 of /proc/<pid>/stat), so a
// reused process id does not inherit it.
//
// `ProcessBindings` works on the session store's process table under the store's own lock
// and keeps the health of identity probing (once a probe fails the flag stays set, with the
// first reason). It is shared by the daemon's threads and safe to use from several of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "base/thread_annotations.hpp"
#include "broker/broker.hpp"
#include "brokerstate/sessions.hpp"
#include "daemonclient/lineage_calls.hpp"
#include "daemonclient/process_stat.hpp"

namespace velk::broker {

class ProcessBindings {
 public:
  using Probe = std::function<base::Result<std::string>(std::int64_t pid)>;

  // Over `store`'s process table; `probe` defaults to `realProcessIdentity`, and lineages
  // are walked over the stat lines `readStat` gives (default: read in the store's environment).
  explicit ProcessBindings(std::shared_ptr<brokerstate::SessionStore> store, Probe probe = {},
                           daemonclient::ProcStatReader readStat = {});

  // Binds the live session of `token` to `pid` (replacing an earlier binding of the pid).
  // False for a pid of 0 or less, a token without a live session, or a failed probe.
  bool RegisterProcess(std::string_view token, std::int64_t pid);

  struct Match {
    brokerstate::Session session;
    base::SecretString token;
    bool found = false;
  };
  // The nearest process of the lineage of `pid` whose binding still holds and whose session
  // is live; that session's idle window slides. Stale bindings met on the way are dropped.
  Match ResolveProcess(std::int64_t pid);

  // True when `peer` is `pid` itself or one of its ancestors, over this table's stat lines.
  bool PeerSharesLineage(std::uint32_t peer, std::int64_t pid) const {
    return daemonclient::peerSharesLineage(peer, pid, readStat_);
  }

  // The degraded flag and its first reason.
  std::pair<bool, std::string> ProcessIdentityDegraded() const;

 private:
  void markDegraded(std::string reason);

  std::shared_ptr<brokerstate::SessionStore> store_;
  Probe probe_;
  daemonclient::ProcStatReader readStat_;
  mutable base::Mutex mu_;  // guards the two fields below
  bool degraded_ GUARDED_BY(mu_) = false;
  std::string degradedReason_ GUARDED_BY(mu_);
};

// `VELK.RegisterProcess`: the peer must be the process or one of its ancestors. Errors:
// "session_token is required", "pid is required", "peer pid unavailable; refusing to bind
// session to caller-supplied pid", "pid lineage mismatch: socket peer PID=%d shares no lineage
// with req.PID=%d", "session not found". Refusals of the peer are audited.
base::Error registerProcessMethod(const brokerRPC& broker, ProcessBindings* bindings,
                                  const daemonclient::RegisterProcessRequest& request,
                                  daemonclient::RegisterProcessResponse& reply);
// `VELK.ResolveProcess`: only for the peer's own pid. Errors: "pid is required", "peer pid
// unavailable; refusing to resolve caller-supplied pid", "pid mismatch: socket peer PID=%d
// differs from req.PID=%d". Nothing bound is `found` false, not an error.
base::Error resolveProcessMethod(const brokerRPC& broker, ProcessBindings* bindings,
                                 const daemonclient::ResolveProcessRequest& request,
                                 daemonclient::ResolveProcessResponse& reply);

}  // namespace velk::broker
