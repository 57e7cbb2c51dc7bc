// The plaintext gate: before the command line shows or copies a secret value, or changes an
// item's classification, it works out whether this process runs in an agent-protected context
// and, when it does, refuses unless the local operator granted a one-time plaintext use for
// exactly that session, item and action.
//
// The policy is worked out afresh on every call and never cached. The daemon lookups come in
// through `PlaintextGateDeps` (the daemon client lives above this package); the command line
// fills them. Everything runs on the caller's thread.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/secretops/deps.hpp"
#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "store/store.hpp"

namespace velk::app::secretops {

// The plaintext policy of the current context. A policy that is not protected has every field
// empty.
struct secretPlaintextPolicy {
  bool Protected = false;
  std::string Source;  // "process_tree", "session", "env" or "connected_agent_repo"
  base::SecretString SessionToken;
  std::string ProjectRoot;
  std::vector<std::string> AgentConsumers;

  friend bool operator==(const secretPlaintextPolicy&, const secretPlaintextPolicy&) = default;
};

// What a daemon lookup found: the session's token and the parts of its view the gate reads.
// `Unreachable` says the daemon could not be asked at all (nothing found then).
struct secretSessionLookup {
  bool Found = false;
  base::SecretString SessionToken;
  bool AgentSafe = false;
  std::string ProjectRoot;
  std::string ConsumerName;
  bool Unreachable = false;
};

using SessionLookupFunc =
    std::function<base::Result<secretSessionLookup>(const base::Context& ctx)>;
// (writer, reader, question) -> yes.
using PlaintextConfirmFunc =
    std::function<base::Result<bool>(std::ostream& out, std::istream& in, std::string_view q)>;

// What the gate reaches outside the vault handle.
struct PlaintextGateDeps {
  // This process's session through the daemon's process registry (a failed dial: not found
  // and unreachable).
  SessionLookupFunc SessionFromProcessTree;
  // The session named by VELK_SESSION_TOKEN (none set: not found; a failed dial: not found and
  // unreachable).
  SessionLookupFunc SessionFromEnv;
  // The project context of the working directory (`SecretProjectContext` with an empty root).
  std::function<base::Result<ProjectContext>(const base::Context& ctx, std::string_view root)>
      SecretProjectContext;
  std::function<std::string()> ActorLabel;
  std::function<void(std::string_view eventType, const base::Json& details)> AppendAuditCLI;
};

// The variable's value, lower-cased and trimmed, is "1", "y", "on", "yes" or "true".
bool envTruthy(std::string_view name, const base::Environment& env);

// "copy" or "reveal" (lower-cased, trimmed); else "unsupported plaintext action %q".
base::Result<store::PlaintextAction> parsePlaintextAction(std::string_view word);
// "hide", "delete" or "expose"; else "unsupported secret mutation action %q".
base::Result<std::string> parseSecretMutationAction(std::string_view word);

// The four checks in order: process tree, session token, VELK_AGENT_SAFE_MODE, connected agent
// repository. The first that finds protection decides. The gate fails closed: when the daemon
// could not be asked, a process that carries VELK_SESSION_TOKEN or VELK_AGENT_SAFE_MODE (any
// value) is protected, since the variables alone cannot prove the process is not an agent's.
base::Result<secretPlaintextPolicy> secretPlaintextPolicyForContext(const base::Context& ctx,
                                                                    store::Handle& handle,
                                                                    const PlaintextGateDeps& deps);

// Empty when the value may be shown; an active grant is consumed and audited.
base::Error enforceSecretPlaintextPolicy(const base::Context& ctx, store::Handle& handle,
                                         std::string_view itemName,
                                         const store::PlaintextAction& action,
                                         const PlaintextGateDeps& deps);

// As above, but a blocked use in a protected session may be granted once (60 seconds) by the
// confirmation, which may be empty.
base::Error enforceSecretPlaintextPolicyInteractive(const base::Context& ctx, store::Handle& handle,
                                                    std::string_view itemName,
                                                    const store::PlaintextAction& action,
                                                    std::istream& in, std::ostream& out,
                                                    const PlaintextConfirmFunc& confirm,
                                                    const PlaintextGateDeps& deps);

// Asks on `out` and reads one line from `in` when `isTerminal` says standard error is a
// terminal; otherwise answers no without writing anything.
base::Result<bool> defaultPlaintextTTYConfirmWithDeps(std::ostream& out, std::istream& in,
                                                      std::string_view question,
                                                      const std::function<bool()>& isTerminal);

// True when this process's standard error is a terminal.
bool defaultStderrIsTerminal(const base::Environment& env);

// Refuses every classification change in a protected context.
base::Error enforceClassificationChange(const base::Context& ctx, store::Handle& handle,
                                        std::string_view itemName, const PlaintextGateDeps& deps);

// Gives the value to wl-copy, xclip or xsel on standard input (resolved through PATH); the error
// of the last attempt when none succeeds.
base::Error copySecretToClipboard(base::ByteView value, const base::Environment& env);

}  // namespace velk::app::secretops
