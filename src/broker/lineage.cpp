/*
 * Maps process ids to session tokens in the session store, so that a session can be found again by
 * walking up a process's ancestry. Registering stores the token with an identity probed from the
 * process; resolving probes again and follows the token only while both identities are equal. The
 * two RPC methods at the end check the socket peer's pid before they touch the table. Bindings
 * change under the store's write lock, while the degraded flag has its own mutex, which is taken
 * inside the store's lock and so must never be held while asking for that lock.
 */
#include "broker/lineage.hpp"

#include <nlohmann/json.hpp>
#include <set>

#include "base/fs.hpp"
#include "base/json_reader.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "base/thread_annotations.hpp"
#include "daemonclient/record_codec.hpp"

namespace velk::broker {
namespace {

using base::Error;
using base::Json;
using base::OrderedJson;

}  // namespace

// --- ProcessBindings -----------------------------------------------------------------------

ProcessBindings::ProcessBindings(std::shared_ptr<brokerstate::SessionStore> store, Probe probe,
                                 daemonclient::ProcStatReader readStat)
    : store_(std::move(store)), probe_(std::move(probe)), readStat_(std::move(readStat)) {
  // The stat reader must be settled first, because the default probe below captures a copy of it.
  if (!readStat_) readStat_ = daemonclient::procStatReader(store_->env());
  if (!probe_) {
    probe_ = [read = readStat_](std::int64_t pid) -> base::Result<std::string> {
      return daemonclient::realProcessIdentity(pid, read);
    };
  }
}

void ProcessBindings::markDegraded(std::string reason) {
  base::MutexLock lock(mu_);
  // Only the first failure sets the reason; later ones leave it, so the text names what started
  // the trouble.
  if (!degraded_) degradedReason_ = std::move(reason);
  degraded_ = true;
}

std::pair<bool, std::string> ProcessBindings::ProcessIdentityDegraded() const {
  base::MutexLock lock(mu_);
  return {degraded_, degradedReason_};
}

// The probe runs before the store's write lock is taken, but its result is judged only after the
// token proved live. A call with an unknown token therefore returns false without marking probing
// as degraded.
bool ProcessBindings::RegisterProcess(std::string_view token, std::int64_t pid) {
  if (pid <= 0) return false;
  auto identity = probe_(pid);
  // The snapshot marks expired sessions first and holds only live ones.
  bool live = false;
  for (const brokerstate::Session& s : store_->Snapshot()) {
    if (s.Token == token) {
      live = true;
      break;
    }
  }
  if (!live) return false;
  if (!identity) {
    markDegraded("identity probe failed: " + identity.error().message());
    return false;
  }
  // An empty identity could not tell this process from a later one with the same pid, so it counts
  // as a failed probe and nothing is bound.
  if (identity->empty()) {
    markDegraded("identity probe unavailable");
    return false;
  }
  // The session may end between the snapshot and this write. The binding is then stale from the
  // start, and ResolveProcess drops it when it meets it.
  store_->WithWriteLock([&](brokerstate::SessionStore::WriteView& view) {
    view.processes().insert_or_assign(
        static_cast<std::uint32_t>(pid),
        brokerstate::processBinding{base::SecretString(token), *identity});
  });
  return true;
}

// Walks the lineage and returns at the first binding that passes both checks. With lineage 900,
// 800, 500, where 800 is bound to an ended session and 500 to a live one, the entry of 800 is
// erased and the session of 500 is returned.
ProcessBindings::Match ProcessBindings::ResolveProcess(std::int64_t pid) {
  const std::vector<std::int64_t> lineage = daemonclient::processLineage(pid, readStat_);
  for (std::int64_t p : lineage) {
    const auto key = static_cast<std::uint32_t>(p);
    // Checks the binding of `p` under the store's lock; a stale one is dropped there.
    std::optional<brokerstate::processBinding> held =
        store_->WithWriteLock([&](brokerstate::SessionStore::WriteView& view)
                                  -> std::optional<brokerstate::processBinding> {
          auto& table = view.processes();
          auto it = table.find(key);
          if (it == table.end()) return std::nullopt;
          std::string reason;
          // Three cases leave the identity unproven: none stored, a failed probe, an empty probe.
          // Each drops the binding and marks degradation, whereas a plain mismatch is normal pid
          // reuse and leaves the flag alone.
          if (it->second.identity.empty()) {
            reason = "identity binding unavailable";
          } else if (auto current = probe_(p); !current) {
            reason = "identity recheck failed: " + current.error().message();
          } else if (current->empty()) {
            reason = "identity recheck unavailable";
          } else if (*current != it->second.identity) {
            table.erase(it);  // the pid now belongs to another process
            return std::nullopt;
          } else {
            return it->second;
          }
          markDegraded(std::move(reason));
          table.erase(it);
          return std::nullopt;
        });
    // A dropped or absent binding does not end the search; an ancestor further up may still hold a
    // good one.
    if (!held) continue;
    // Resolving slides the idle window of a live session and marks an expired one.
    if (auto session = store_->Resolve(held->token.view()))
      return Match{*session, held->token, true};
    // The lock was released after the identity check, so another thread may have bound this pid
    // anew meanwhile. Comparing tokens erases only the binding that just failed to resolve and
    // keeps a newer one.
    store_->WithWriteLock([&](brokerstate::SessionStore::WriteView& view) {
      auto& table = view.processes();
      auto it = table.find(key);
      if (it != table.end() && it->second.token == held->token) table.erase(it);
    });
  }
  return {};
}

// --- Methods -------------------------------------------------------------------------------

Error registerProcessMethod(const brokerRPC& broker, ProcessBindings* bindings,
                            const daemonclient::RegisterProcessRequest& request, daemonclient::RegisterProcessResponse& reply) {
  if (request.SessionToken.empty()) return Error::New("session_token is required");
  if (request.PID <= 0) return Error::New("pid is required");
  // The server passes 0 when it could not look up the peer's pid. Without that pid the lineage
  // check has nothing to rest on, so the call is refused.
  if (broker.peerPID == 0) {
    broker.appendAudit("deny", "daemon",
                       Json{{"action", "session.process.register.reject"},
                            {"reason", "unknown_peer_pid"},
                            {"pid", request.PID}});
    return Error::New("peer pid unavailable; refusing to bind session to caller-supplied pid");
  }
  // The direction matters: peer 800 may bind its child 900, but peer 900 may not bind its parent
  // 800. Without a bindings table the lineage is read through the broker's environment instead.
  const bool sharesLineage =
      bindings != nullptr
          ? bindings->PeerSharesLineage(broker.peerPID, request.PID)
          : daemonclient::peerSharesLineage(broker.peerPID, request.PID,
                                            daemonclient::procStatReader(broker.env()));
  if (!sharesLineage) {
    broker.appendAudit("deny", "daemon",
                       Json{{"action", "session.process.register.reject"},
                            {"reason", "peer_not_in_lineage"},
                            {"req_pid", request.PID},
                            {"peer_pid", broker.peerPID}});
    return base::NewError(
        "pid lineage mismatch: socket peer PID={} shares no lineage with req.PID={}",
        broker.peerPID, request.PID);
  }
  // A missing table, a dead token and a failed probe all give this one error; the cause of a probe
  // failure is kept only in the degraded reason.
  if (bindings == nullptr || !bindings->RegisterProcess(request.SessionToken.view(), request.PID)) {
    return Error::New("session not found");
  }
  broker.appendAudit("approve", "daemon",
                     Json{{"action", "session.process.register"}, {"pid", request.PID}});
  reply.Registered = true;
  return {};
}

Error resolveProcessMethod(const brokerRPC& broker, ProcessBindings* bindings,
                           const daemonclient::ResolveProcessRequest& request, daemonclient::ResolveProcessResponse& reply) {
  if (request.PID <= 0) return Error::New("pid is required");
  if (broker.peerPID == 0) {
    broker.appendAudit("deny", "daemon",
                       Json{{"action", "session.process.resolve.reject"},
                            {"reason", "unknown_peer_pid"},
                            {"pid", request.PID}});
    return Error::New("peer pid unavailable; refusing to resolve caller-supplied pid");
  }
  if (static_cast<std::uint32_t>(request.PID) != broker.peerPID) {
    broker.appendAudit("deny", "daemon",
                       Json{{"action", "session.process.resolve.reject"},
                            {"reason", "peer_pid_mismatch"},
                            {"req_pid", request.PID},
                            {"peer_pid", broker.peerPID}});
    return base::NewError("pid mismatch: socket peer PID={} differs from req.PID={}",
                          broker.peerPID, request.PID);
  }
  if (bindings == nullptr) return {};
  ProcessBindings::Match match = bindings->ResolveProcess(broker.peerPID);
  // Finding nothing is a success that leaves the reply as the caller passed it.
  if (!match.found) return {};
  reply.Found = true;
  reply.SessionToken = match.token;
  reply.Session = match.session.View();
  return {};
}

}  // namespace velk::broker
