/*
 * Holds the table that turns a method name into its runnable row, and the size checks on free-text
 * request members. For each request the server looks up the row, runs checkTextBounds over the
 * first parameter, and only then lets the row decode it. Neither part keeps state that changes
 * after the table is built.
 */
#include "broker/method_table.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "broker/admin_methods.hpp"
#include "broker/daemon_state.hpp"
#include "broker/integration_methods.hpp"
#include "broker/job_methods.hpp"

namespace velk::broker {
namespace {

// Folding ignores case but not underscores, which is why project_root and ProjectRoot have
// separate rows. The pointer leads into a constant array and stays valid.
const textBound* boundOf(std::string_view member) {
  for (const textBound& b : kTextBounds) {
    if (base::EqualFold(b.member, member)) return &b;
  }
  return nullptr;
}

base::Error tooLong(std::string_view member, std::size_t size, std::size_t bound) {
  return base::NewError("{} is too long: {} bytes (at most {})", member, size, bound);
}

// The bytes of a text, or of every text of a list; nothing for other values.
std::optional<std::size_t> textBytes(const base::Json& value) {
  // Counts bytes, not characters. In a list, elements that are not strings are skipped: ["ls", 5,
  // "-la"] gives 2 + 3 = 5.
  if (value.is_string()) return value.get_ref<const std::string&>().size();
  if (!value.is_array()) return std::nullopt;
  std::size_t total = 0;
  bool any = false;
  for (const base::Json& word : value) {
    if (!word.is_string()) continue;
    total += word.get_ref<const std::string&>().size();
    any = true;
  }
  return any ? std::optional<std::size_t>(total) : std::nullopt;
}

}  // namespace

// The bound itself is allowed: a reason of 1024 bytes passes and one of 1025 is refused. Members
// without a bound pass at any size.
base::Error checkTextBound(std::string_view member, std::string_view value) {
  const textBound* bound = boundOf(member);
  if (bound == nullptr || value.size() <= bound->maxBytes) return {};
  return tooLong(member, value.size(), bound->maxBytes);
}

base::Error checkTextBounds(const base::Json& param) {
  if (param.is_array()) {
    for (const base::Json& element : param) {
      if (base::Error err = checkTextBounds(element)) return err;
    }
    return {};
  }
  if (!param.is_object()) return {};
  for (const auto& [key, value] : param.items()) {
    if (const textBound* bound = boundOf(key)) {
      if (auto size = textBytes(value); size && *size > bound->maxBytes) {
        return tooLong(key, *size, bound->maxBytes);
      }
    }
    // Descends even into a member that passed its own bound, since objects nested in it may hold
    // bounded members too.
    if (base::Error err = checkTextBounds(value)) return err;
  }
  return {};
}

const std::map<std::string, rpcMethod, std::less<>>& methodTable() {
  // Built on the first call; the language makes this initialisation run once even when connection
  // threads race to it. The transparent comparator lets the server look up a string_view without
  // building a string.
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

}  // namespace velk::broker
