#include "app/starter.hpp"

#include "runtime/client.hpp"
#include "runtime/manager.hpp"

namespace velk::app {
namespace {

// The starter over the daemon manager of the resolved per-user paths.
class runtimeStarter final : public starter {
 public:
  explicit runtimeStarter(runtime::ManagerPtr manager) : manager_(std::move(manager)) {}

  base::Result<std::shared_ptr<runtime::Client>> Connect(const base::Context& ctx) override {
    return runtime::Client::Dial(ctx, manager_->SocketPath());
  }
  base::Error EnsureDaemon(const base::Context& ctx) override {
    return manager_->EnsureDaemon(ctx);
  }

 private:
  runtime::ManagerPtr manager_;
};

}  // namespace

std::function<base::Result<starterPtr>()> newStarter = newRuntimeStarter;

base::Result<starterPtr> newRuntimeStarter() {
  auto manager = runtime::NewManager();
  if (!manager) return base::Fail(manager.error());
  return std::make_shared<runtimeStarter>(std::move(*manager));
}

}  // namespace velk::app
