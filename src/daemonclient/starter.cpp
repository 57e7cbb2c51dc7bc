/*
 * Adapts a shared daemon manager to the `Starter` interface. `Connect` dials the manager's socket
 * path and does not itself call `EnsureDaemon`, so a caller that may need the daemon started calls
 * that first.
 */
#include "daemonclient/starter.hpp"

#include "daemonclient/client.hpp"
#include "daemonclient/manager.hpp"

namespace velk::daemonclient {
namespace {

class managerStarter final : public Starter {
 public:
  explicit managerStarter(ManagerPtr manager) : manager_(std::move(manager)) {}

  base::Result<std::shared_ptr<Client>> Connect(const base::Context& ctx) override {
    return Client::Dial(ctx, manager_->SocketPath());
  }
  base::Error EnsureDaemon(const base::Context& ctx) override {
    return manager_->EnsureDaemon(ctx);
  }

 private:
  ManagerPtr manager_;
};

}  // namespace

StarterPtr NewManagerStarter(std::shared_ptr<Manager> manager) {
  return std::make_shared<managerStarter>(std::move(manager));
}

}  // namespace velk::daemonclient
