#include "app/vaultops/deps.hpp"

namespace velk::app::vaultops {

Starter::~Starter() = default;

GrantOpsDeps StoreGrantOps() {
  return GrantOpsDeps{
      .RevokeAllGrants = [](store::Handle& handle) { return handle.RevokeAllGrants(); },
      .DisableConvenienceUnlock =
          [](store::Handle& handle, const base::Context& ctx) {
            return handle.DisableConvenienceUnlock(ctx);
          },
  };
}

}  // namespace velk::app::vaultops
