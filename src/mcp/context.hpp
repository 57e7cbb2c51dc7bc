// The ground every tool call of the agent tool server stands on.
//
// A tool call works against the vault (opened afresh for the call), a project root, a daemon
// session and the project's binding. This header gives the tool handlers those pieces: the
// connection's session cache, the per-call context a handler receives, the argument defaults
// taken from the agent's environment, the session request, the binding and the project-level
// authorization by project lease.
//
// A connection is served on one thread; the session cache's mutex is the only lock and is held
// across the daemon round trip of a session request. The replaceable operations below are swapped
// by tests while nothing else runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "brokerops/session.hpp"
#include "mcp/call_stop.hpp"
#include "mcp/daemon_link.hpp"
#include "mcp/tool_reply.hpp"
#include "projectcontext/projectcontext.hpp"
#include "store/store.hpp"
#include "store/valueless_view.hpp"

namespace velk::mcp {

// One connection's session tokens, keyed by canonical project root. Made when `Serve` starts and
// dropped when it returns; the daemon sessions it names expire on their own.
struct SessionCache {
  base::Mutex mu;
  std::map<std::string, base::SecretString> tokens GUARDED_BY(mu);
};

// The password key a connection keeps so that reopening the vault for every call costs no key
// derivation while the vault file's password wrap stays the same. Wiped when dropped.
struct VaultKeyCache {
  base::Mutex mu;
  std::optional<store::DerivedPasswordKey> key GUARDED_BY(mu);
};

// What `velk_list` keeps from one call to the next: the vault's records without their values
// (see store/valueless_view.hpp), and the project view it resolved last from them. Neither holds
// a value.
struct ListingState {
  store::ValuelessView view;
  // The rows of the project view resolved from the records `view.Records()` named, for the
  // binding `merged` as the manifest and the records merged it: the same records and the same
  // binding give the same rows.
  uint64_t records = 0;
  store::Binding merged;
  std::vector<store::VisibleReference> references;
  // Whether the current call's project view is the one `references` are the rows of (it may
  // then hold neither rows nor aliases of its own: they are not copied for it; `merged` is its
  // binding).
  bool served = false;
  // `references` as the listing's reply writes them, made on first use.
  struct RowsText {
    std::shared_ptr<const KeptText> text;     // in the result's text
    std::shared_ptr<const KeptText> compact;  // in its map
  };
  std::shared_ptr<const RowsText> rowsText;
};

// The connection's `ListingState`: a call takes it out and puts it back when it ends, so that a
// call still winding down after its cancellation never shares it with the next one.
struct ListingCache {
  base::Mutex mu;
  std::unique_ptr<ListingState> state GUARDED_BY(mu);
};

// Opens a broker session for a call, or resumes the one a token names: (context, project root,
// token, host label, agent consumer); the consumer, when not empty, makes a newly opened session
// agent-safe for it.
using SessionOpener = std::function<base::Result<brokerops::BrokerSession>(
    const base::Context&, std::string_view, std::string_view, std::string_view, std::string_view)>;

// What one connection carries from call to call: the environment its calls read (variables,
// files, clock, and the audit key its calls install: `Serve` gives each connection one of its
// own), the session cache and the derived key, and the way its calls reach the daemon (one
// daemon connection, kept; see daemon_link.hpp).
struct Connection {
  explicit Connection(const base::Environment& environment) : env(environment) {}

  const base::Environment& env;
  SessionCache sessions;
  VaultKeyCache vaultKey;
  ListingCache listing;
  std::shared_ptr<DaemonLink> daemon = std::make_shared<DaemonLink>(env);
  SessionOpener ensureSession = [link = daemon](const base::Context& ctx, std::string_view root,
                                                std::string_view token, std::string_view label,
                                                std::string_view consumer) {
    return link->EnsureSession(ctx, root, token, label, consumer);
  };
};

// The context of one tool call. `env` is the environment the call reads; `conn` is null when a
// tool runs outside `Serve`; `vault` is the vault opened for this call (null for the tools that
// do not open it); `listing`, when not null, holds the view `vault` was opened through.
struct CallContext {
  const base::Context& ctx;
  const base::Environment& env;
  Connection* conn = nullptr;
  store::Handle* vault = nullptr;
  CallStop* stop = nullptr;  // how the client's cancellation reaches the call; null: it cannot
  ListingState* listing = nullptr;
};

// A grant length of this server: every project lease it mints lasts 15 minutes.
inline constexpr base::Duration kProjectLeaseLength = std::chrono::minutes(15);

// Opens the vault of `env` for one call: with `VELK_MASTER_PASSWORD` (exactly as read) when it is
// not blank, else by convenience unlock; reuses the connection's derived key when `conn` has one
// for the file's current password wrap. On success names the agent as the handle's grant actor,
// installs the vault's audit key in `env` and seeds the keyed audit chain. The open error comes
// back unchanged.
base::Result<store::Handle> openHandle(const base::Context& ctx, const base::Environment& env,
                                       Connection* conn);
// `openHandle` through `view` (see store/valueless_view.hpp): the same errors, the same grant
// actor, audit key and keyed audit chain; with `VELK_MASTER_PASSWORD` blank the view is not used
// and the vault opened by convenience unlock comes back in `opened`. The handle lives until the
// view is released, or as long as `opened`.
base::Result<store::Handle*> openHandleThroughView(const base::Context& ctx,
                                                   const base::Environment& env, Connection& conn,
                                                   store::ValuelessView& view,
                                                   std::optional<store::Handle>& opened);

// `VELK_AGENT_PROJECT_ROOT` (of `env`) trimmed when not empty, else ".".
std::string defaultMCPProjectRoot(const base::Environment& env);
// `VELK_AGENT_PROJECT_ROOT` trimmed, possibly empty.
std::string defaultOptionalMCPProjectRoot(const base::Environment& env);
// The `project_root` argument when it is a string (as given), else `defaultMCPProjectRoot()`.
std::string projectRootArgument(const base::Json& args, const base::Environment& env);

enum class TokenSource { none, explicitArg, inherited };
struct SessionToken {
  base::SecretString token;
  TokenSource source = TokenSource::none;
};
// The `session_token` argument when the key is present (a non-string or blank value gives none
// and the environment is not read), else `VELK_SESSION_TOKEN` of `env`; trimmed.
SessionToken mcpSessionToken(const base::Json& args, const base::Environment& env);
// The `host_label` argument when it is a string (as given), else "agent:" and
// `VELK_AGENT_CONSUMER` (of `env`) trimmed when that is set, else "mcp-stdio".
std::string defaultMCPHostLabel(const base::Json& args, const base::Environment& env);

// A string argument, or "" when absent or not a string.
std::string stringArgument(const base::Json& args, std::string_view key);

// The broker session of this call for `projectRoot`: a cached or inherited token is resolved and
// replaced by a fresh session when stale; an explicit token must resolve. When
// `VELK_AGENT_CONSUMER` is set, new sessions are agent-safe sessions for that consumer.
base::Result<brokerops::BrokerSession> ensureMCPSession(CallContext& call, const base::Json& args,
                                                        std::string_view projectRoot);
// Whether a session error allows opening a fresh session in place of the failed one.
bool isRecoverableInheritedSessionError(const base::Error& err);

// The binding of `projectRoot` and its visible references, binding it first when the saved
// defaults allow; an unbound root comes back with an empty binding id.
base::Result<projectcontext::EnsureResult> ensureProjectBindingMCP(const base::Context& ctx,
                                                                   store::Handle& vault,
                                                                   std::string_view projectRoot,
                                                                   const base::Environment& env);
// The binding alone, decided and checked as `ensureProjectBindingMCP` decides and checks it.
base::Result<store::Binding> ensureProjectBindingOnlyMCP(const base::Context& ctx,
                                                         store::Handle& vault,
                                                         std::string_view projectRoot,
                                                         const base::Environment& env);
// "project %q is not managed yet; ..." when the binding has no id.
base::Error requireProjectBindingMCP(const store::Binding& binding, std::string_view projectRoot);
// The project defaults of the saved command-line configuration.
base::Result<projectcontext::Defaults> loadProjectDefaultsMCP(const base::Environment& env);
// Whether `path` is a git working tree (a ".git" entry and a git top level).
bool pathLooksLikeGitRepoMCP(std::string_view path, const base::Environment& env);
// The six operations of the binding decision as this server wires them.
projectcontext::ProjectContextDeps projectContextDepsMCP(const base::Environment& env);

// The outcome of project-level authorization.
struct ProjectAccess {
  brokerops::BrokerSession session;
  projectcontext::EnsureResult project;  // binding (with an id) and visible references
};
// Session, binding (required), project lease from `grant_project` when given, then one consumed
// "list" decision for the binding and session. A denial is an `AuthorizationError`.
base::Result<ProjectAccess> requireMCPProjectAuthorization(CallContext& call,
                                                           const base::Json& args,
                                                           std::string_view projectRoot);
// A grant scope: trimmed; empty gives `def`; "once", "session" and "window" give themselves;
// anything else fails with "unsupported grant scope %q" naming the value as given.
base::Result<std::string> parseScope(std::string_view value, std::string_view def);

}  // namespace velk::mcp
