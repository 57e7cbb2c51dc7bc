// The session command family's view of the command line: the `Deps` record through which
// `velk session` reaches the vault, the daemon and the output functions, and the records of
// the operator-side grant steps.
//
// The command line fills the record for each command (`defaultSessionDeps` in `app`); the
// family only calls through it. A record is built for one command and used on its thread.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/ui/family_types.hpp"
#include "app/vaultops/deps.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/proc.hpp"
#include "base/time.hpp"
#include "daemonclient/protocol.hpp"
#include "daemonclient/starter.hpp"
#include "store/store.hpp"

namespace velk::app::sessionops {

// The way to the daemon: the command line's starter itself.
using Starter = daemonclient::Starter;
using StarterPtr = daemonclient::StarterPtr;

using ui::ColorOptions;

// The operator-side steps of plaintext and mutation grants.
struct LocalDeps {
  // Asks the operator to approve a plaintext use; success means approved.
  std::function<base::Error(const brokerstate::SessionView& session, std::string_view itemName,
                            const store::PlaintextAction& action)>
      Approve;
  std::function<base::Result<store::PlaintextGrant>(
      store::Handle& handle, std::string_view sessionToken, std::string_view itemName,
      const store::PlaintextAction& action, base::Duration window)>
      UseGrant;
  std::function<base::Error(const brokerstate::SessionView& session, std::string_view itemName,
                            const store::SecretMutationAction& action)>
      ApproveMutation;
  std::function<base::Result<store::MutationGrant>(
      store::Handle& handle, std::string_view bindingID, std::string_view sessionToken,
      std::string_view itemName, const store::SecretMutationAction& action, base::Duration window)>
      UseMutationGrant;
  std::function<base::Result<std::string>()> LocalUser;
};

// How the operator is asked to confirm a plaintext grant.
struct ConfirmPlaintextGrantDeps {
  std::string GOOS;  // the platform the program was built for
  // Builds the command that runs `name` with `args` (the program looked up on PATH).
  std::function<base::Result<base::SpawnOptions>(std::string_view name,
                                                 const std::vector<std::string>& args)>
      Command;
  // True when the running executable is a test program.
  std::function<bool()> UnderTest;
  // The controlling terminal the question is asked on and the answer read from; a pipe or a
  // file never answers.
  std::string TerminalPath = "/dev/tty";
};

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
  std::function<LocalDeps()> DefaultLocalDeps;
  // Refuses an operator grant asked for from an agent-protected process (the plaintext gate's
  // checks, failing closed): an approval must never come from the agent it would serve.
  // `grantKind` is "plaintext" or "secret mutation".
  std::function<base::Error(const base::Context& ctx, store::Handle& handle,
                            std::string_view grantKind)>
      RefuseProtectedCaller;
};

}  // namespace velk::app::sessionops
