// Internal to the runtime command family: its handlers and the helpers they share.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "app/cli/stream_write.hpp"
#include "app/runtimeops/deps.hpp"
#include "app/runtimeops/runtimeops.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/flags.hpp"

namespace velk::app::runtimeops {

base::Error pingHandler(const base::Context& ctx, const std::vector<std::string>& args,
                        std::ostream& out, const Deps& deps);
base::Error statusHandler(const base::Context& ctx, const std::vector<std::string>& args,
                          std::ostream& out, const Deps& deps);
base::Error tuiHandler(const base::Context& ctx, const std::vector<std::string>& args,
                       std::ostream& out, std::ostream* err, const Deps& deps,
                       const base::Environment& env);
base::Error daemonHandler(const base::Context& ctx, const std::vector<std::string>& args,
                          std::ostream& out, std::ostream& err, const Deps& deps,
                          const base::Environment& env);

// The command's own --json, else the global switch.
bool jsonMode(const base::Context& ctx, bool flag);
// The starter of `deps` (none when unset); its error when making it fails.
base::Result<StarterPtr> starterOf(const Deps& deps);
// A client of a daemon that already answers, or none; never starts one.
RuntimeClientPtr connectIfRunningFn(const base::Context& ctx, const StarterPtr& starter,
                                    const Deps& deps);
// Asks a daemon that already answers to lock the vault with `cause`, which revokes every
// session it holds; true when one answered. Never starts a daemon.
base::Result<bool> lockVaultIfRunning(const base::Context& ctx, std::string_view cause,
                                      const Deps& deps);
// The daemon's lifecycle manager: `NewRuntimeManager` of `deps`, else the standard one of `env`.
base::Result<daemonclient::ManagerPtr> runtimeManagerOf(const Deps& deps,
                                                        const base::Environment& env);

// The start that `ping` and `status` share: their flag set (--json), the starter and a client
// of a daemon that already answers. Without one the not-running result is written and
// `client` is empty.
struct readOnlyStart {
  bool jsonFlag = false;  // the command's own --json
  bool json = false;      // ... or the global switch
  RuntimeClientPtr client;
};
base::Result<readOnlyStart> startReadOnly(const base::Context& ctx, std::string name,
                                          const std::vector<std::string>& args, std::ostream& out,
                                          const Deps& deps);

// Closes the client when the command ends, on every path.
inline auto closeOnExit(RuntimeClientPtr client) {
  return base::ScopeExit([c = std::move(client)] {
    if (c) (void)c->Close();
  });
}

}  // namespace velk::app::runtimeops
