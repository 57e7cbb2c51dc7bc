#include "broker/method_table.hpp"

#include <nlohmann/json.hpp>

#include "broker/admin_methods.hpp"
#include "broker/daemon_state.hpp"
#include "broker/integration_methods.hpp"
#include "broker/job_methods.hpp"

namespace velk::runtime {

const std::map<std::string, rpcMethod, std::less<>>& methodTable() {
  static const std::map<std::string, rpcMethod, std::less<>> table = [] {
    std::map<std::string, rpcMethod, std::less<>> rows = {
        {"Ping", methodRow(&brokerRPC::Ping)},
        {"OpenSession", methodRow(&brokerRPC::OpenSession)},
        {"ResolveSession", methodRow(&brokerRPC::ResolveSession)},
        {"RevokeSession", methodRow(&brokerRPC::RevokeSession)},
        {"RevokeAllSessions", methodRow(&brokerRPC::RevokeAllSessions)},
        {"LockVault", methodRow(&brokerRPC::LockVault)},
    };
    addStateMethods(rows);  // status, process binding, leases, approvals (daemon_state.cpp)
    addJobMethods(rows);    // background jobs (job_methods.cpp)
    // integration targets and profiles (integration_methods.cpp)
    addIntegrationMethods(rows);
    addAdminMethods(rows);  // access matrix, configuration, policy, backups
    return rows;
  }();
  return table;
}

}  // namespace velk::runtime
