/*
 * Routes the three job calls through one shared path. Each handler passes its store call as a
 * lambda to `withJobs`, which fetches the store, has `checkJobSession` vet the token and project
 * root, and only then runs the lambda. A failure comes back as the return value and leaves the
 * reply untouched.
 */
#include "broker/job_methods.hpp"

#include <nlohmann/json.hpp>

#include "broker/daemon_state.hpp"

namespace velk::broker {
namespace {

using base::Error;

std::shared_ptr<jobStore> jobsOf(const brokerRPC& broker) {
  return broker.daemon ? broker.daemon->jobs() : nullptr;
}

// Runs `op` on the run's job store once the session checks out.
template <class Req, class Op>
Error withJobs(const brokerRPC& broker, const Req& request, daemonclient::JobStatus& reply, Op op) {
  // This shared pointer keeps the store alive until the call returns. It may be null here:
  // `checkJobSession` turns that into an error, so `*jobs` below is reached only with a store.
  auto jobs = jobsOf(broker);
  if (Error err =
          checkJobSession(broker, jobs.get(), request.SessionToken.view(), request.ProjectRoot)) {
    return err;
  }
  auto status = op(*jobs, request);
  if (!status) return status.error();
  reply = std::move(*status);
  return {};
}

Error startJob(const brokerRPC& broker, const daemonclient::JobStartRequest& request, daemonclient::JobStatus& reply) {
  return withJobs(broker, request, reply,
                  [](jobStore& jobs, const daemonclient::JobStartRequest& r) { return jobs.start(r); });
}

Error getJob(const brokerRPC& broker, const daemonclient::JobQuery& query, daemonclient::JobStatus& reply) {
  return withJobs(broker, query, reply,
                  [](jobStore& jobs, const daemonclient::JobQuery& q) { return jobs.get(q); });
}

Error cancelJob(const brokerRPC& broker, const daemonclient::JobQuery& query, daemonclient::JobStatus& reply) {
  return withJobs(broker, query, reply,
                  [](jobStore& jobs, const daemonclient::JobQuery& q) { return jobs.cancelJob(q); });
}

}  // namespace

Error checkJobSession(const brokerRPC& broker, const jobStore* jobs, std::string_view token,
                      std::string_view projectRoot) {
  if (jobs == nullptr) return Error::New("job service unavailable");
  std::optional<brokerstate::Session> session;
  if (broker.sessions) session = broker.sessions->Resolve(token);
  if (!session) return Error::New("session not found");
  // The roots are compared as plain text, so a session for "/work/a" does not match a request for
  // "/work/a/".
  if (session->ProjectRoot != projectRoot) return Error::New("project root mismatch");
  return {};
}

void addJobMethods(std::map<std::string, rpcMethod, std::less<>>& table) {
  // `emplace` leaves an existing entry of the same name in place, so the first registration wins.
  table.emplace("StartJob", methodRow(&startJob));
  table.emplace("GetJob", methodRow(&getJob));
  table.emplace("CancelJob", methodRow(&cancelJob));
}

}  // namespace velk::broker
