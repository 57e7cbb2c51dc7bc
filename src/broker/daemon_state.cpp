#include "broker/daemon_state.hpp"

#include <nlohmann/json.hpp>

#include "base/thread_annotations.hpp"
#include "broker/lease_methods.hpp"

namespace velk::broker {
namespace {

using base::Error;

Error status(const brokerRPC& broker, const daemonclient::StatusRequest&,
             daemonclient::StatusResponse& reply) {
  reply = statusSnapshot(broker);
  return {};
}

// A broker without daemon state passes null bindings on, so the outcome in that case is up to
// registerProcessMethod.
Error registerProcess(const brokerRPC& broker, const daemonclient::RegisterProcessRequest& request,
                      daemonclient::RegisterProcessResponse& reply) {
  const auto& state = broker.daemon;
  return registerProcessMethod(broker, state ? &state->processes() : nullptr, request, reply);
}

Error resolveProcess(const brokerRPC& broker, const daemonclient::ResolveProcessRequest& request,
                     daemonclient::ResolveProcessResponse& reply) {
  const auto& state = broker.daemon;
  return resolveProcessMethod(broker, state ? &state->processes() : nullptr, request, reply);
}

// The broker is left unnamed because neither it nor the run's approval queue is handed on; the
// socket's answer is formed from the request.
Error listApprovals(const brokerRPC&, const daemonclient::ListApprovalsRequest& request,
                    approvals::Response& reply) {
  return ListApprovalsOverSocket(request, reply);
}

Error decideApproval(const brokerRPC&, const daemonclient::DecideApprovalRequest& request,
                     daemonclient::DecideApprovalResponse& reply) {
  return DecideApprovalOverSocket(request, reply);
}

}  // namespace

// Members are initialised in their declared order, so approvals_ reads the environment from
// `sessions` before processes_ moves that pointer away. Declaring them the other way round would
// dereference an emptied pointer. `sessions` must not be null.
daemonState::daemonState(std::shared_ptr<brokerstate::SessionStore> sessions,
                         brokerstate::EventHubPtr events, std::shared_ptr<jobStore> jobs)
    : approvals_(std::make_shared<ApprovalStore>(sessions->env())),
      processes_(std::make_unique<ProcessBindings>(std::move(sessions))),
      jobs_(std::move(jobs)) {
  // The callback holds the hub pointer itself, since the constructor's parameter is gone by the
  // time an approval is queued.
  approvals_->SetOnQueue([events = std::move(events)](const approvals::Approval& approval) {
    publishQueuedApproval(events, approval);
  });
}

void daemonState::setHTTP(daemonclient::httpSideStatus status) {
  base::MutexLock lock(mu_);
  http_ = std::move(status);
}

// Returns a copy made under the lock, so the caller can read it while setHTTP replaces the
// original.
daemonclient::httpSideStatus daemonState::http() const {
  base::MutexLock lock(mu_);
  return http_;
}

daemonclient::StatusResponse statusSnapshot(const brokerRPC& broker) {
  const auto& state = broker.daemon;
  const auto [pending, oldest] = approvalStats(state ? state->approvals().get() : nullptr);
  daemonclient::httpSideStatus http;
  // Only the error is taken from the run's HTTP status; the remaining fields keep their defaults
  // even after setHTTP has filled them.
  if (state) http.error = state->http().error;
  // Without daemon state this is false with an empty text, that is, not degraded.
  const std::pair<bool, std::string> identity =
      state ? state->processes().ProcessIdentityDegraded() : std::pair<bool, std::string>{};
  // Never written, so never reads its clock.
  static const brokerstate::AuditState healthy([] { return base::Time(); });
  return daemonclient::buildStatusResponse(broker.startedAt, *broker.sessions,
                                           broker.auditState ? *broker.auditState : healthy, http,
                                           pending, broker.paths, oldest, identity);
}

// emplace leaves an existing row alone, so a name already in the table keeps its earlier method.
// The two lease methods already have the required form and need no adapter.
void addStateMethods(std::map<std::string, rpcMethod, std::less<>>& table) {
  table.emplace("Status", methodRow(&status));
  table.emplace("RegisterProcess", methodRow(&registerProcess));
  table.emplace("ResolveProcess", methodRow(&resolveProcess));
  table.emplace("ListLeases", methodRow(&listLeasesMethod));
  table.emplace("RevokeLease", methodRow(&revokeLeaseMethod));
  table.emplace("ListApprovals", methodRow(&listApprovals));
  table.emplace("DecideApproval", methodRow(&decideApproval));
}

}  // namespace velk::broker
