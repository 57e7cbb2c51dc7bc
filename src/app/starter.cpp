/*
 * Builds the daemon manager, then moves it into a starter; a failed build returns its error
 * instead.
 */
#include "app/starter.hpp"

#include "runtime/manager.hpp"

namespace velk::app {

std::function<base::Result<starterPtr>()> newStarter = newRuntimeStarter;

base::Result<starterPtr> newRuntimeStarter() {
  auto manager = runtime::NewManager();
  if (!manager) return base::Fail(manager.error());
  return runtime::NewManagerStarter(std::move(*manager));
}

}  // namespace velk::app
