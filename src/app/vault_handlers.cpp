// The root command of the vault family.
#include "app/wiring.hpp"

namespace velk::app {

base::Error vaultCommand(const base::Context& ctx, const std::vector<std::string>& args,
                         std::ostream& out, const starterPtr& st) {
  return vaultCommandEntry(ctx, args, nullptr, out, defaultVaultDeps(st), discardWriter());
}

}  // namespace velk::app
