/*
 * Binds the administration method names to their handlers, each wrapped by methodRow, in a table
 * the caller owns; since emplace keeps an existing entry, a name registered earlier is not
 * replaced.
 */
#include "broker/admin_methods.hpp"

#include <nlohmann/json.hpp>

#include "broker/access_matrix_methods.hpp"
#include "broker/backup_methods.hpp"
#include "broker/config_methods.hpp"

namespace velk::broker {

void addAdminMethods(std::map<std::string, rpcMethod, std::less<>>& table) {
  table.emplace("AccessMatrix", methodRow(&accessMatrixMethod));
  table.emplace("Config", methodRow(&configMethod));
  table.emplace("SetConfig", methodRow(&setConfigMethod));
  table.emplace("Policy", methodRow(&policyMethod));
  table.emplace("SetPolicy", methodRow(&setPolicyMethod));
  table.emplace("Backup", methodRow(&backupMethod));
}

}  // namespace velk::broker
