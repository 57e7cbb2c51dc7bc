// The daemon's administration methods in the service's method table: the access matrix,
// configuration, policy and backups.
#pragma once

#include <map>
#include <string>

#include "broker/method_table.hpp"

namespace velk::broker {

// Adds AccessMatrix, Config, SetConfig, Policy, SetPolicy and Backup.
void addAdminMethods(std::map<std::string, rpcMethod, std::less<>>& table);

}  // namespace velk::broker
