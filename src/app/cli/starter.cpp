/*
 * Builds the default daemon starter and adapts a starter to the broker layer's connector,
 * forwarding its calls.
 */
#include "app/cli/starter.hpp"

#include "daemonclient/manager.hpp"

namespace velk::app::cli {

base::Result<starterPtr> newRuntimeStarter(const base::Environment& env) {
  auto manager = daemonclient::NewManager(env);
  if (!manager) return base::Fail(manager.error());
  // The starter takes the manager over by move.
  return daemonclient::NewManagerStarter(std::move(*manager));
}

starterConnector::starterConnector(starterPtr st) : st_(std::move(st)) {}

base::Result<std::shared_ptr<daemonclient::Client>> starterConnector::Connect(
    const base::Context& ctx) {
  // Tested per call, so a connector over a null starter can be built and fails only when used.
  if (!st_) return base::Fail(ErrDaemonUnavailable);
  return st_->Connect(ctx);
}

base::Error starterConnector::EnsureDaemon(const base::Context& ctx) {
  if (!st_) return ErrDaemonUnavailable;
  return st_->EnsureDaemon(ctx);
}

}  // namespace velk::app::cli
