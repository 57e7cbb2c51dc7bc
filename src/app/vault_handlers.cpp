// The root command of the vault family.
#include "app/wiring.hpp"

namespace velk::app {

base::Error vaultCommand(const base::Context& ctx, const std::vector<std::string>& args,
                         std::ostream& out, const cli::starterPtr& st, const familyEntries& entries) {
  return entries.Vault(ctx, args, nullptr, out, defaultVaultDeps(st, entries.NewStarter),
                       discardWriter());
}

}  // namespace velk::app
