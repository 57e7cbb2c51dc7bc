/*
 * Wraps a runtime client in the RuntimeClient interface, so command handlers can work without
 * naming the concrete type. Calls are forwarded as they come, and results and errors go back
 * unchanged.
 */
#include "app/runtimeops/deps.hpp"

#include "runtime/client.hpp"
#include "runtime/status.hpp"

namespace velk::app::runtimeops {
namespace {

class clientAdapter final : public RuntimeClient {
 public:
  explicit clientAdapter(std::shared_ptr<runtime::Client> client) : client_(std::move(client)) {}
  base::Error Close() override { return client_->Close(); }
  base::Result<runtime::LockVaultResponse> LockVaultWithCause(const base::Context& ctx,
                                                              std::string_view cause) override {
    return client_->LockVaultWithCause(ctx, cause);
  }
  base::Result<runtime::PingResponse> Ping(const base::Context& ctx) override {
    return client_->Ping(ctx);
  }
  base::Result<runtime::StatusResponse> Status(const base::Context& ctx) override {
    return runtime::CallStatus(*client_, ctx);
  }

 private:
  std::shared_ptr<runtime::Client> client_;
};

}  // namespace

Starter::~Starter() = default;
RuntimeClient::~RuntimeClient() = default;

RuntimeClientPtr WrapClient(std::shared_ptr<runtime::Client> client) {
  // Null stays null instead of becoming an adapter around nothing: callers test the pointer to
  // learn whether a daemon answered.
  if (!client) return nullptr;
  return std::make_shared<clientAdapter>(std::move(client));
}

}  // namespace velk::app::runtimeops
