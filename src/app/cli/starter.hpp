// The daemon starter: how every command reaches the per-user daemon.
//
// The root dispatcher builds one starter per invocation (its options' `NewStarter`) and hands it to
// every root command handler; command families receive the same object as their `Starter`.
// A starter holds no state of its own beyond what it was built over.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "brokerops/session.hpp"
#include "daemonclient/starter.hpp"

namespace velk::app::cli {

using starter = daemonclient::Starter;
using starterPtr = daemonclient::StarterPtr;

// A way to build the default starter in the environment of the run; the command line's is
// `newRuntimeStarter`, and tests pass their own where a fill or handler takes one.
using newStarterFunc = std::function<base::Result<starterPtr>(const base::Environment& env)>;

// Makes the daemon manager over the per-user paths `env` resolves and gives the starter over it,
// or the resolution error unchanged. The starter reads `env`, which must outlive it.
base::Result<starterPtr> newRuntimeStarter(const base::Environment& env);

// What a command answers when it was given no starter.
inline const base::Error ErrDaemonUnavailable =
    base::Error::Sentinel("velk daemon unreachable: the daemon is not available in this build yet");

// The host label of the daemon sessions the command line opens.
inline constexpr std::string_view kCLIHostLabel = "human-cli";

// The command line's starter as the broker layer's way to the daemon (a missing starter answers
// ErrDaemonUnavailable).
class starterConnector final : public brokerops::Connector {
 public:
  explicit starterConnector(starterPtr st);
  base::Result<std::shared_ptr<daemonclient::Client>> Connect(const base::Context& ctx) override;
  base::Error EnsureDaemon(const base::Context& ctx) override;

 private:
  starterPtr st_;
};

}  // namespace velk::app::cli
