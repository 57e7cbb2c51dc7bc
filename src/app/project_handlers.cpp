#include "app/projectops/projectops.hpp"
#include "app/wiring.hpp"

namespace velk::app {

base::Error projectCommand(const base::Context& ctx, const std::vector<std::string>& args,
                           std::ostream& out, std::ostream& err) {
  return projectops::projectCommandWithStderr(ctx, args, out, &err, defaultProjectDeps());
}

base::Error templateRootCommand(const base::Context& ctx, const std::vector<std::string>& args,
                                std::ostream& out) {
  return projectops::templateCommand(ctx, args, out, defaultProjectDeps());
}

}  // namespace velk::app
