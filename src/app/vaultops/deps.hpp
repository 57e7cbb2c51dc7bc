// The vault command family's view of the command line: the `Deps` record through which
// `velk vault` reaches the vault, the daemon and the output functions.
//
// The command line fills the record for each command (`defaultVaultDeps` in `app`); the
// family only calls through it. A record is built for one command and used on its thread.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ui/family_types.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "store/store.hpp"

namespace velk::daemonclient {
class Client;
}  // namespace velk::daemonclient

namespace velk::app::vaultops {

// The way to a running daemon. The vault family never starts one: it only connects.
class Starter {
 public:
  virtual ~Starter() = default;
  // A connected client (the caller closes it), or the dial error.
  virtual base::Result<std::shared_ptr<daemonclient::Client>> Connect(const base::Context& ctx) = 0;
};
using StarterPtr = std::shared_ptr<Starter>;

// The grant operations of `vault lock` (also used by the session family).
struct GrantOpsDeps {
  std::function<base::Result<int>(store::Handle& handle)> RevokeAllGrants;
  // Whether a convenience wrap was there to remove.
  std::function<base::Result<bool>(store::Handle& handle, const base::Context& ctx)>
      DisableConvenienceUnlock;
};

// The vault's own `RevokeAllGrants` and `DisableConvenienceUnlock`: what an empty `GrantOps`
// stands for.
inline GrantOpsDeps StoreGrantOps() {
  return GrantOpsDeps{
      .RevokeAllGrants = [](store::Handle& handle) { return handle.RevokeAllGrants(); },
      .DisableConvenienceUnlock =
          [](store::Handle& handle, const base::Context& ctx) {
            return handle.DisableConvenienceUnlock(ctx);
          },
  };
}

using ui::HumanRenderer;
using ui::LabelValues;
using ui::RenderJSONOrHumanFunc;
using ui::RenderSimpleActionFunc;

struct Deps {
  std::function<base::Result<store::Handle>(const base::Context& ctx)> OpenVaultHandle;
  std::function<base::Result<StarterPtr>()> NewStarter;
  std::function<GrantOpsDeps()> GrantOps;  // empty: `StoreGrantOps`
  std::function<base::Result<base::SecretString>()> LoadMasterPassword;
  std::function<base::Result<base::SecretString>()> LoadNewMasterPassword;
  // Stops the running daemon as `velk daemon stop` does (after a rekey it still holds the old
  // password). Empty: the daemon is left alone.
  std::function<base::Error()> StopDaemon;
  RenderJSONOrHumanFunc RenderJSONOrHuman;
  RenderSimpleActionFunc RenderSimpleAction;
  std::function<base::Error(std::ostream& out, const std::vector<std::string>& words)>
      PrintHelpTopic;
};

}  // namespace velk::app::vaultops
