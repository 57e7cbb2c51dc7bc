#include "app/starter.hpp"

#include "paths/paths.hpp"

namespace velk::app {
namespace {

// The starter over the resolved paths while the daemon manager is not part of the build.
class unavailableStarter final : public starter {
 public:
  explicit unavailableStarter(paths::Paths p) : paths_(std::move(p)) {}
  base::Result<std::shared_ptr<runtime::Client>> Connect(const base::Context&) override {
    return base::Fail(ErrDaemonUnavailable);
  }
  base::Error EnsureDaemon(const base::Context&) override { return ErrDaemonUnavailable; }

 private:
  paths::Paths paths_;
};

}  // namespace

std::function<base::Result<starterPtr>()> newStarter = newRuntimeStarter;

base::Result<starterPtr> newRuntimeStarter() {
  auto resolved = paths::Resolve();
  if (!resolved) return base::Fail(resolved.error());
  return std::make_shared<unavailableStarter>(std::move(*resolved));
}

}  // namespace velk::app
