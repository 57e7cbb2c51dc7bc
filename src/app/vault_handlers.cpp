// The root command of the vault family.
#include "app/wiring.hpp"

namespace velk::app {

base::Error vaultCommand(const ui::Invocation& call, const familyEntries& entries) {
  return entries.Vault(call.ctx, call.args, nullptr, call.out,
                       defaultVaultDeps(call.env, call.starter, entries.NewStarter),
                       discardWriter());
}

}  // namespace velk::app
