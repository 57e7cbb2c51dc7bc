/*
 * Obtains the daemon session a command works under, either by resuming the token it was given or
 * by opening a new session. The public functions differ only in how they reach the daemon: through
 * a given connector, through a manager built from the environment, or over a client the caller
 * already holds. The connector paths meet in ensureSessionAs, which canonicalizes the root, makes
 * sure a daemon runs, connects and closes the connection at the end. Every path finishes in
 * sessionOn, which expects a root that is already canonical.
 */
#include "brokerops/session.hpp"

#include "base/fd.hpp"
#include "base/text.hpp"
#include "daemonclient/client.hpp"
#include "daemonclient/manager.hpp"
#include "daemonclient/starter.hpp"
#include "store/bindings.hpp"

namespace velk::brokerops {

namespace {

// The session steps on a connected client, for the canonical root `root`; a new session gets the
// audit key installed in `env`.
base::Result<BrokerSession> sessionOn(const base::Context& ctx, daemonclient::Client& client,
                                      const std::string& root, std::string_view sessionToken,
                                      std::string_view hostLabel, std::string_view agentConsumer,
                                      const base::Environment& env) {
  // A blank token, such as two spaces, counts as no token and falls through to opening a session.
  // A token that is not blank never falls through: if it cannot be resolved, the call fails and no
  // replacement session is opened.
  if (!base::TrimSpaceView(sessionToken).empty()) {
    auto resolved = client.ResolveSession(ctx, sessionToken);
    if (!resolved) {
      return base::Fail(base::Errorf(resolved.error(), "resolve session: {}", resolved.error()));
    }
    // This is an exact string comparison, so both callers must pass the canonical root. A token
    // opened for "/work/a" and used with root "/work/b" is refused.
    if (resolved->Session.ProjectRoot != root) {
      return base::Fail(base::NewError("session project root mismatch: have {} want {}",
                                       resolved->Session.ProjectRoot, root));
    }
    // Opened keeps its default of false, which tells the caller that the session existed before
    // this call. The agent consumer and host label have no effect on a resumed session.
    return BrokerSession{base::SecretString(sessionToken), resolved->Session};
  }

  daemonclient::OpenSessionRequest request;
  request.HostLabel = std::string(hostLabel);
  request.ProjectRoot = root;
  request.TTLSeconds = kSessionTTLSeconds;
  request.AuditHMACKey = env.auditKey->Get();
  // The name is sent trimmed, and the agent-safe flag is set only together with a name.
  if (!base::TrimSpace(agentConsumer).empty()) {
    request.AgentSafe = true;
    request.ConsumerName = base::TrimSpace(agentConsumer);
  }
  auto opened = client.OpenSession(ctx, request);
  if (!opened) return base::Fail(opened.error());
  // The view is put together field by field from the reply. OpenedAt and Internal are not set here
  // and keep their defaults, unlike in a resumed session, whose view is taken whole from the
  // daemon.
  BrokerSession out;
  out.Opened = true;
  out.Token = opened->SessionToken;
  out.Session.ID = opened->SessionID;
  out.Session.LocalUser = opened->LocalUser;
  out.Session.HostLabel = opened->HostLabel;
  out.Session.AgentSafe = opened->AgentSafe;
  out.Session.ConsumerName = opened->ConsumerName;
  out.Session.ProjectRoot = opened->ProjectRoot;
  out.Session.ExpiresAt = opened->ExpiresAt;
  out.Session.LastSeenAt = opened->LastSeenAt;
  return out;
}

// `EnsureSession`; a new session is agent-safe for `agentConsumer` when that is not blank.
base::Result<BrokerSession> ensureSessionAs(const base::Context& ctx, Connector& connector,
                                            std::string_view projectRoot,
                                            std::string_view sessionToken,
                                            std::string_view hostLabel,
                                            std::string_view agentConsumer,
                                            const base::Environment& env) {
  // The root comes first so that a path that cannot be canonicalized fails before any daemon is
  // started.
  auto root = store::CanonicalProjectRoot(ctx, projectRoot, env);
  if (!root) return base::Fail(root.error());
  if (base::Error err = connector.EnsureDaemon(ctx)) return base::Fail(err);
  auto client = connector.Connect(ctx);
  if (!client) return base::Fail(client.error());
  // From here on the connection is closed on every return, including a failure in sessionOn. The
  // guard holds its own copy of the client handle, and the result is built before the guard runs.
  const base::ScopeExit closer([c = *client] {
    if (c) (void)c->Close();  // fails only when already closed
  });
  return sessionOn(ctx, **client, *root, sessionToken, hostLabel, agentConsumer, env);
}

}  // namespace

base::Result<BrokerSession> EnsureSession(const base::Context& ctx, Connector& connector,
                                          std::string_view projectRoot,
                                          std::string_view sessionToken,
                                          std::string_view hostLabel,
                                          const base::Environment& env) {
  return ensureSessionAs(ctx, connector, projectRoot, sessionToken, hostLabel, "", env);
}

base::Result<BrokerSession> EnsureSessionOn(const base::Context& ctx, daemonclient::Client& client,
                                            std::string_view projectRoot,
                                            std::string_view sessionToken,
                                            std::string_view hostLabel,
                                            std::string_view agentConsumer,
                                            const base::Environment& env) {
  // The client stays open on success and on failure, because its owner decides when to close it.
  auto root = store::CanonicalProjectRoot(ctx, projectRoot, env);
  if (!root) return base::Fail(root.error());
  return sessionOn(ctx, client, *root, sessionToken, hostLabel, agentConsumer, env);
}

base::Result<BrokerSession> EnsureSessionWithManagerFor(const base::Context& ctx,
                                                        std::string_view projectRoot,
                                                        std::string_view sessionToken,
                                                        std::string_view hostLabel,
                                                        std::string_view agentConsumer,
                                                        const base::Environment& env) {
  auto manager = daemonclient::NewManager(env);
  if (!manager) return base::Fail(manager.error());
  // The starter takes over the manager and lives until this function returns, which covers the
  // whole use of the connector below.
  auto connector = daemonclient::NewManagerStarter(std::move(*manager));
  return ensureSessionAs(ctx, *connector, projectRoot, sessionToken, hostLabel, agentConsumer, env);
}

base::Result<BrokerSession> EnsureSessionWithManager(const base::Context& ctx,
                                                     std::string_view projectRoot,
                                                     std::string_view sessionToken,
                                                     std::string_view hostLabel,
                                                     const base::Environment& env) {
  return EnsureSessionWithManagerFor(ctx, projectRoot, sessionToken, hostLabel, "", env);
}

}  // namespace velk::brokerops
