// What a daemon run keeps beside its server state: the approval queue, the process bindings
// with their identity health, and where the HTTP side stands. The server state holds it
// (`rpcServer::daemon`) and every broker copy of the run shares it (`brokerRPC::daemon`).
//
// Also the methods of the "VELK" service that stand on this state (status, process binding,
// leases, approvals), added to the service's method table by `addStateMethods`.
//
// Safe to use from several threads: the stores guard themselves and the HTTP side's status is
// guarded by its own lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/thread_annotations.hpp"
#include "broker/approval_store.hpp"
#include "broker/broker.hpp"
#include "broker/lineage.hpp"
#include "broker/method_table.hpp"
#include "brokerstate/sessions.hpp"
#include "daemonclient/status.hpp"

namespace velk::broker {

class jobStore;

class daemonState {
 public:
  // A fresh approval queue (publishing queued approvals on `events`) and process bindings
  // over `sessions`; `jobs` are the run's background jobs (none: the job methods refuse).
  daemonState(std::shared_ptr<brokerstate::SessionStore> sessions, brokerstate::EventHubPtr events,
              std::shared_ptr<jobStore> jobs = nullptr);

  const std::shared_ptr<ApprovalStore>& approvals() const { return approvals_; }
  ProcessBindings& processes() { return *processes_; }
  const std::shared_ptr<jobStore>& jobs() const { return jobs_; }

  void setHTTP(daemonclient::httpSideStatus status);
  daemonclient::httpSideStatus http() const;

 private:
  std::shared_ptr<ApprovalStore> approvals_;
  std::unique_ptr<ProcessBindings> processes_;
  std::shared_ptr<jobStore> jobs_;
  mutable base::Mutex mu_;
  daemonclient::httpSideStatus http_ GUARDED_BY(mu_);
};

// `VELK.Status` of the broker: the status reply with the HTTP side's status of the run (an
// empty host and port 0 on the socket). Never fails.
daemonclient::StatusResponse statusSnapshot(const brokerRPC& broker);

// Adds Status, RegisterProcess, ResolveProcess, ListLeases, RevokeLease, ListApprovals and
// DecideApproval.
void addStateMethods(std::map<std::string, rpcMethod, std::less<>>& table);

}  // namespace velk::broker
