#include "app/secretops/secret_cmd.hpp"
#include "app/secretops/secretops.hpp"
#include "app/wiring.hpp"

namespace velk::app {

base::Error secretCommand(const base::Context& ctx, const std::vector<std::string>& args,
                          std::istream& in, std::ostream& out, std::ostream& err) {
  secretops::Deps deps = defaultSecretDeps();
  secretops::fillSecretPromptDeps(deps);
  return secretops::SecretCommand(ctx, args, in, out, deps, err);
}

}  // namespace velk::app
