/*
 * Holds the opening steps that the read-only commands share: parse --json, get a starter, look for
 * a daemon that answers, and report when there is none.
 */
#include "app/runtimeops/helpers.hpp"

#include <nlohmann/json.hpp>

#include "app/cli/global_flags.hpp"
#include "app/cli/vault_access.hpp"
#include "base/tabwriter.hpp"
#include "base/text.hpp"
#include "daemonclient/client.hpp"

namespace velk::app::runtimeops {

bool jsonMode(const base::Context& ctx, bool flag) {
  return flag || cli::globalFlagsFromContext(ctx).json;
}

base::Result<StarterPtr> starterOf(const Deps& deps) {
  // An unset hook gives a successful result holding a null starter, so callers must test the
  // pointer as well as the result.
  if (!deps.NewStarter) return StarterPtr();
  return deps.NewStarter();
}

RuntimeClientPtr connectIfRunningFn(const base::Context& ctx, const StarterPtr& starter,
                                    const Deps& deps) {
  // The hook takes precedence and is called even with a null starter.
  if (deps.ConnectIfRunning) return deps.ConnectIfRunning(ctx, starter);
  if (!starter) return nullptr;
  auto client = starter->Connect(ctx);
  // A failed connect is read as "no daemon", and its error is dropped.
  if (!client) return nullptr;
  return WrapClient(std::move(*client));
}

base::Result<readOnlyStart> startReadOnly(const base::Context& ctx, std::string name,
                                          const std::vector<std::string>& args, std::ostream& out,
                                          const Deps& deps) {
  base::FlagSet flags(std::move(name));
  bool* jsonFlag = flags.Bool("json", false, "print JSON");
  if (base::Error err = flags.Parse(args)) return base::Fail(err);
  auto starter = starterOf(deps);
  if (!starter) return base::Fail(starter.error());
  readOnlyStart start;
  start.jsonFlag = *jsonFlag;
  start.json = jsonMode(ctx, *jsonFlag);
  start.client = connectIfRunningFn(ctx, *starter, deps);
  // Still a success: the output is already written, so callers must test `client` and stop quietly
  // when it is empty.
  if (!start.client) {
    if (base::Error err = cli::renderNotRunning(out, start.json)) return base::Fail(err);
  }
  return start;
}

}  // namespace velk::app::runtimeops
