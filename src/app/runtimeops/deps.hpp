// The runtime command family's view of the command line: the `Deps` record through which
// `daemon`, `ping`, `status`, `tui`, `export-backup` and `restore-backup` reach the vault, the
// daemon and the operator's approval streams.
//
// The command line fills the record for each command (`defaultRuntimeDeps` and
// `runtimeDepsWithStarter` in `app`); the family only calls through it. A record is built for
// one command and used on its thread.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/family_types.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "daemonclient/client.hpp"
#include "daemonclient/protocol.hpp"
#include "daemonclient/starter.hpp"
#include "daemonclient/status.hpp"
#include "store/store.hpp"

namespace velk::daemonclient {
class Manager;  // the daemon lifecycle handle
}  // namespace velk::daemonclient

namespace velk::app::runtimeops {

// The way to the daemon: the command line's starter itself.
using Starter = daemonclient::Starter;
using StarterPtr = daemonclient::StarterPtr;

// The daemon client operations the family calls.
class RuntimeClient {
 public:
  virtual ~RuntimeClient() = default;
  virtual base::Error Close() = 0;
  virtual base::Result<daemonclient::LockVaultResponse> LockVaultWithCause(const base::Context& ctx,
                                                                      std::string_view cause) = 0;
  virtual base::Result<daemonclient::PingResponse> Ping(const base::Context& ctx) = 0;
  virtual base::Result<daemonclient::StatusResponse> Status(const base::Context& ctx) = 0;
};
using RuntimeClientPtr = std::shared_ptr<RuntimeClient>;

// The daemon client as the family sees it.
class ClientAdapter final : public RuntimeClient {
 public:
  explicit ClientAdapter(std::shared_ptr<daemonclient::Client> client) : client_(std::move(client)) {}
  base::Error Close() override { return client_->Close(); }
  base::Result<daemonclient::LockVaultResponse> LockVaultWithCause(const base::Context& ctx,
                                                              std::string_view cause) override {
    return client_->LockVaultWithCause(ctx, cause);
  }
  base::Result<daemonclient::PingResponse> Ping(const base::Context& ctx) override {
    return client_->Ping(ctx);
  }
  base::Result<daemonclient::StatusResponse> Status(const base::Context& ctx) override {
    return daemonclient::CallStatus(*client_, ctx);
  }

 private:
  std::shared_ptr<daemonclient::Client> client_;
};

// `client` as the family sees it (none for none).
inline RuntimeClientPtr WrapClient(std::shared_ptr<daemonclient::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<ClientAdapter>(std::move(client));
}

using ui::EnsuredBinding;

// Empty members are allowed; the family says what it does without each.
struct Deps {
  std::function<base::Result<store::Handle>(const base::Context& ctx)> OpenVault;
  std::function<base::Result<store::Store>()> NewVaultStore;
  std::function<base::Result<StarterPtr>()> NewStarter;
  // Writes the JSON reply of `status --json` and `tui --json`.
  std::function<base::Error(std::ostream& out, const base::OrderedJson& value)> WriteJSONResponse;
  // A client of a daemon that already answers, or none; never starts one.
  std::function<RuntimeClientPtr(const base::Context& ctx, const StarterPtr& starter)>
      ConnectIfRunning;
  std::function<base::Result<base::SecretString>(bool fromStdin, int fd, std::string_view envValue,
                                                 std::string_view envName)>
      ReadPassphrase;
  std::function<base::Error(std::ostream& out, const std::vector<std::string>& words)>
      PrintHelpTopic;
  base::Error ErrArgvPassphrase;
  base::Error ErrArgvMasterPassword;
  std::function<base::Result<std::shared_ptr<daemonclient::Manager>>()> NewRuntimeManager;
  std::function<base::Error(std::string message)> NewInternalError;
  std::function<std::shared_ptr<store::Keyring>()> HTTPKeyring;
  // The daemon's lifecycle steps; when empty, the `Manager`'s own.
  std::function<base::Error(daemonclient::Manager& m, const base::Context& ctx)> RunDaemon;
  std::function<base::Error(daemonclient::Manager& m, const base::Context& ctx)> StartDaemon;
  std::function<base::Error(daemonclient::Manager& m)> StopDaemon;
  // Where the operator approval of an HTTP key rotation reads and writes (null: the process's
  // standard input and output).
  std::istream* ApprovalInput = nullptr;
  std::ostream* ApprovalOutput = nullptr;
};

}  // namespace velk::app::runtimeops
