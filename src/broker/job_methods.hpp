// The job methods of the "VELK" service: `VELK.StartJob`, `VELK.GetJob` and `VELK.CancelJob`.
// Each first checks that the request comes with a live session of the same project root, then
// hands it to the daemon run's job store. Stateless; safe on any connection thread.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/error.hpp"
#include "broker/broker.hpp"
#include "broker/jobs.hpp"
#include "broker/method_table.hpp"

namespace velk::broker {

// Errors: "job service unavailable" (the run has no job store), "session not found", "project
// root mismatch".
base::Error checkJobSession(const brokerRPC& broker, const jobStore* jobs, std::string_view token,
                            std::string_view projectRoot);

// Adds StartJob, GetJob and CancelJob.
void addJobMethods(std::map<std::string, rpcMethod, std::less<>>& table);

}  // namespace velk::broker
