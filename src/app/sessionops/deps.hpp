// The session command family's view of the command line: the `Deps` record through which
// `velk session` reaches the vault, the daemon, the operator's terminal and the output
// functions.
//
// The command line fills the record for each command (`defaultSessionDeps` in `app`); the
// family only calls through it. A record is built for one command and used on its thread.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/family_types.hpp"
#include "app/vaultops/deps.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "daemonclient/starter.hpp"
#include "store/store.hpp"

namespace velk::app::sessionops {

// The way to the daemon: the command line's starter itself.
using Starter = daemonclient::Starter;
using StarterPtr = daemonclient::StarterPtr;

using ui::ColorOptions;

using vaultops::HumanRenderer;
using vaultops::LabelValues;
using vaultops::RenderJSONOrHumanFunc;
using vaultops::RenderSimpleActionFunc;

struct Deps {
  std::function<base::Result<store::Handle>(const base::Context& ctx)> OpenVault;
  std::function<base::Result<StarterPtr>()> NewStarter;
  std::function<base::Error(std::ostream& out, const std::vector<std::string>& words)>
      PrintHelpTopic;
  std::function<base::Result<store::PlaintextAction>(std::string_view word)> ParsePlaintextAction;
  std::function<base::Result<store::SecretMutationAction>(std::string_view word)>
      ParseMutationAction;
  std::function<store::GrantScope(std::string_view word)> ParseGrantScope;
  // Refuses an operator grant asked for from an agent-protected process (the plaintext gate's
  // checks, failing closed): an approval must never come from the agent it would serve.
  // `grantKind` is "plaintext" or "secret mutation".
  std::function<base::Error(const base::Context& ctx, store::Handle& handle,
                            std::string_view grantKind)>
      RefuseProtectedCaller;
  // The controlling terminal on which the operator confirms a grant and types the answer; a
  // pipe or a file never answers.
  std::string TerminalPath = "/dev/tty";
};

}  // namespace velk::app::sessionops
