/*
 * Keeps a static table of mutexes keyed by path text, locking the table itself during lookup.
 */
#include "base/path_mutex.hpp"

#include <map>
#include <memory>
#include <string>

namespace velk::base {

std::mutex& PathMutex(std::string_view path) {
  static std::mutex tableMu;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> table;
  std::lock_guard<std::mutex> guard(tableMu);
  auto it = table.find(path);
  if (it == table.end()) it = table.emplace(path, std::make_unique<std::mutex>()).first;
  // Entries are never erased, so the reference outlives the table lock.
  return *it->second;
}

}  // namespace velk::base
