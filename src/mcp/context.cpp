// The per-call context: vault, project root, session and project authorization.
#include "mcp/context.hpp"

#include <map>
#include <nlohmann/json.hpp>

#include "auditlog/auditlog.hpp"
#include "base/environment.hpp"
#include "base/quote.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "base/thread_annotations.hpp"
#include "brokerops/authorization_error.hpp"
#include "store/bindings.hpp"
#include "store/errors.hpp"
#include "store/keyring.hpp"

namespace velk::mcp {

namespace {

std::string variable(const base::Environment& env, std::string_view name) {
  return env.processes.Getenv(name).value_or("");
}

// The variable as a secret, its plain copy wiped.
base::SecretString secretVariable(const base::Environment& env, std::string_view name) {
  std::optional<std::string> value = env.processes.Getenv(name);
  if (!value) return {};
  return base::SecretString(std::move(*value));
}

// The agent consumer this server serves, or "" when none.
std::string agentConsumer(const base::Environment& env) {
  return base::TrimSpace(variable(env, "VELK_AGENT_CONSUMER"));
}

// Whether a session may serve this server: with an agent consumer only an agent-safe session of
// that consumer may.
bool servesConsumer(const brokerops::BrokerSession& s, std::string_view consumer) {
  return consumer.empty() || (s.Session.AgentSafe && s.Session.ConsumerName == consumer);
}

// What every open of a call does once the vault is open: names the agent as the grant actor,
// installs the vault's audit key and seeds the keyed audit chain.
void installCallVault(store::Handle& handle, const base::Environment& env) {
  // Grants minted or spent during a tool call are the agent's doing, not the user's.
  const std::string consumer = agentConsumer(env);
  handle.SetGrantActor(consumer.empty() ? "agent" : "agent:" + consumer);
  env.auditKey->Set(handle.AuditHMACKey());
  std::optional<audit::ChainHead> recorded;
  if (const auto& start = handle.state().keyed_audit_start) {
    recorded = audit::ChainHead{start->Sequence, start->Hash};
  }
  if (auto start = auditlog::EnsureKeyedChainSeed(recorded, env)) {
    (void)handle.RecordKeyedAuditStart({start->Sequence, start->Hash});
  }
}

}  // namespace

base::Result<store::Handle> openHandle(const base::Context& ctx, const base::Environment& env,
                                       Connection* conn) {
  const base::SecretString password = secretVariable(env, "VELK_MASTER_PASSWORD");
  auto st = store::Store::New(env, store::NewDefaultKeyring());
  if (!st) return base::Fail(st.error());
  base::Result<store::Handle> handle = base::Fail(base::Error());
  if (!base::TrimSpaceView(password.view()).empty()) {
    if (conn) {
      base::MutexLock lock(conn->vaultKey.mu);
      handle = st->OpenWithPasswordCached(ctx, password.view(), conn->vaultKey.key);
    } else {
      handle = st->OpenWithPassword(ctx, password.view());
    }
  } else {
    handle = st->OpenWithConvenienceUnlock(ctx);
    if (!handle && base::Is(handle.error(), store::ErrKeyringUnavailable)) {
      // Agents start this server with an environment of their own choosing; say which variable
      // is missing and how it gets there, not only that the keyring failed.
      return base::Fail(base::Errorf(
          handle.error(),
          "VELK_MASTER_PASSWORD is not set in the environment of this MCP server and convenience "
          "unlock is unavailable ({}); export VELK_MASTER_PASSWORD in the shell that starts the "
          "agent, and make sure the agent passes it on to MCP servers (for Codex CLI, re-run "
          "velk agent connect codex-cli, which lists it in env_vars)",
          handle.error()));
    }
  }
  if (!handle) return base::Fail(handle.error());
  installCallVault(*handle, env);
  return handle;
}

base::Result<store::Handle*> openHandleThroughView(const base::Context& ctx,
                                                   const base::Environment& env, Connection& conn,
                                                   store::ValuelessView& view,
                                                   std::optional<store::Handle>& opened) {
  const base::SecretString password = secretVariable(env, "VELK_MASTER_PASSWORD");
  if (base::TrimSpaceView(password.view()).empty()) {
    auto handle = openHandle(ctx, env, &conn);
    if (!handle) return base::Fail(handle.error());
    opened.emplace(std::move(*handle));
    return &*opened;
  }
  auto st = store::Store::New(env, store::NewDefaultKeyring());
  if (!st) return base::Fail(st.error());
  base::Result<store::Handle*> handle = base::Fail(base::Error());
  {
    base::MutexLock lock(conn.vaultKey.mu);
    handle = view.Open(*st, ctx, password.view(), conn.vaultKey.key);
  }
  if (!handle) return base::Fail(handle.error());
  installCallVault(**handle, env);
  return handle;
}

std::string defaultMCPProjectRoot(const base::Environment& env) {
  std::string root = defaultOptionalMCPProjectRoot(env);
  return root.empty() ? "." : root;
}

std::string defaultOptionalMCPProjectRoot(const base::Environment& env) {
  return base::TrimSpace(variable(env, "VELK_AGENT_PROJECT_ROOT"));
}

std::string projectRootArgument(const base::Json& args, const base::Environment& env) {
  auto it = args.find("project_root");
  if (it != args.end() && it->is_string()) return it->get<std::string>();
  return defaultMCPProjectRoot(env);
}

std::string stringArgument(const base::Json& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it != args.end() && it->is_string()) return it->get<std::string>();
  return "";
}

SessionToken mcpSessionToken(const base::Json& args, const base::Environment& env) {
  auto it = args.find("session_token");
  if (it != args.end()) {
    base::SecretString token;
    if (it->is_string()) token = base::TrimSpace(it->get_ref<const std::string&>());
    if (token.empty()) return {};
    return {std::move(token), TokenSource::explicitArg};
  }
  base::SecretString inherited(
      base::TrimSpaceView(secretVariable(env, "VELK_SESSION_TOKEN").view()));
  if (inherited.empty()) return {};
  return {std::move(inherited), TokenSource::inherited};
}

std::string defaultMCPHostLabel(const base::Json& args, const base::Environment& env) {
  auto it = args.find("host_label");
  if (it != args.end() && it->is_string()) return it->get<std::string>();
  std::string consumer = agentConsumer(env);
  if (!consumer.empty()) return "agent:" + consumer;
  return "mcp-stdio";
}

bool isRecoverableInheritedSessionError(const base::Error& err) {
  const std::string& text = err.message();
  return (text.find("resolve session:") != std::string::npos &&
          text.find("session not found") != std::string::npos) ||
         text.find("session project root mismatch:") != std::string::npos;
}

// The cache's lock is held exactly while `useCache`, which the analysis cannot follow.
base::Result<brokerops::BrokerSession> ensureMCPSession(CallContext& call, const base::Json& args,
                                                        std::string_view projectRoot)
    NO_THREAD_SAFETY_ANALYSIS {
  SessionToken token = mcpSessionToken(args, call.env);
  SessionCache* cache = call.conn ? &call.conn->sessions : nullptr;
  const bool useCache = cache && token.source != TokenSource::explicitArg;
  std::string canonical;
  std::unique_lock<base::Mutex> lock;
  if (useCache) {
    auto root = store::CanonicalProjectRoot(call.ctx, projectRoot, call.env);
    if (!root) return base::Fail(root.error());
    canonical = *root;
    lock = std::unique_lock(cache->mu);
    if (auto it = cache->tokens.find(canonical); it != cache->tokens.end()) {
      token.token = it->second;
    }
  }
  const std::string hostLabel = defaultMCPHostLabel(args, call.env);
  const std::string consumer = agentConsumer(call.env);
  const SessionOpener& ensureSession =
      call.conn ? call.conn->ensureSession : SessionOpener([&call](const auto&... a) {
        return brokerops::EnsureSessionWithManagerFor(a..., call.env);
      });
  auto session = ensureSession(call.ctx, projectRoot, token.token.view(), hostLabel, consumer);
  bool stale = false;
  if (!session) {
    stale = !token.token.empty() && isRecoverableInheritedSessionError(session.error());
    if (stale && token.source == TokenSource::explicitArg) {
      return base::Fail(base::Errorf(
          session.error(),
          "{}; explicit session_token is stale or bound to another project, omit session_token "
          "to let MCP open a fresh local session",
          session.error()));
    }
  } else if (!servesConsumer(*session, consumer)) {
    // A resolved session that is not the agent-safe session of this server's consumer is never
    // used in its place: an explicit one is refused, a cached or inherited one replaced.
    if (token.source == TokenSource::explicitArg) {
      return base::Fail(base::NewError(
          "session is not an agent-safe session for consumer {}; omit session_token to let MCP "
          "open a fresh local session",
          base::Quote(consumer)));
    }
    stale = true;
  }
  if (stale) {
    if (useCache) cache->tokens.erase(canonical);
    session = ensureSession(call.ctx, projectRoot, "", hostLabel, consumer);
  }
  if (!session) return base::Fail(session.error());
  if (useCache) cache->tokens[canonical] = session->Token;
  return session;
}

base::Result<projectcontext::Defaults> loadProjectDefaultsMCP(const base::Environment& env) {
  return projectcontext::loadProjectDefaults(env);
}

bool pathLooksLikeGitRepoMCP(std::string_view path, const base::Environment& env) {
  return projectcontext::pathLooksLikeGitRepo(path, env);
}

namespace {

// The project view as an agent is given it. The repository's manifest is written by whoever
// writes to the repository, the agent included, so once the vault holds the project's binding a
// manifest reference to an item the vault does not expose to the project is answered for exactly
// as one to a missing item: the answer tells nothing of what other projects or the vault alone
// hold. (Before the project is bound the view only decides whether to bind it.)
//
// `checkAgentAliases` gives the error of the first alias of the merged view (in alias order)
// whose item is missing (looked for with `checkLive`) or, once the project is bound, not exposed
// to it.
base::Error checkAgentAliases(const store::Handle& vault, const store::Binding& merged,
                              bool checkLive) {
  auto stored = vault.state().bindings.find(merged.CanonicalRoot);
  const bool bound = stored != vault.state().bindings.end();
  if (!bound && !checkLive) return {};
  const store::StateIndex& index = vault.index();
  // An alias of the stored binding exposes its item (the manifest cannot name another item under
  // it), so only the manifest's own aliases are looked up. Both tables are in alias order.
  std::map<std::string, std::string>::const_iterator next, end;
  if (bound) {
    next = stored->second.Aliases.begin();
    end = stored->second.Aliases.end();
  }
  for (const auto& [alias, name] : merged.Aliases) {
    bool served = !checkLive || index.LiveItem(name) != nullptr;
    if (served && bound) {
      while (next != end && next->first < alias) ++next;
      served = (next != end && next->first == alias) ||
               !index.AliasOf(merged.CanonicalRoot, name).empty();
    }
    if (!served) {
      return store::MissingBindingItemError{merged.CanonicalRoot, alias, name}.AsError();
    }
  }
  return {};
}

base::Result<store::BindingView> agentBindingView(store::Handle& vault, const base::Context& ctx,
                                                  std::string_view root) {
  auto view = vault.ResolveBindingView(ctx, root);
  if (!view) {
    // An alias names an item that is not live; an earlier alias may name one that is live but
    // not exposed, and that one is reported.
    auto merged = vault.resolvedBinding(ctx, root);
    if (!merged) return view;
    if (base::Error e = checkAgentAliases(vault, *merged, true)) return base::Fail(e);
    return view;
  }
  // Every item is live.
  if (base::Error e = checkAgentAliases(vault, view->View, false)) return base::Fail(e);
  return view;
}

// `agentBindingView` without the rows, for the tools that use only the binding (a project of
// thousands of references would cost thousands of rows a call).
base::Result<store::BindingView> agentBindingWithoutRows(store::Handle& vault,
                                                         const base::Context& ctx,
                                                         std::string_view root) {
  auto merged = vault.resolvedBinding(ctx, root);
  if (!merged) return base::Fail(merged.error());
  if (base::Error e = checkAgentAliases(vault, *merged, true)) return base::Fail(e);
  return store::BindingView{std::move(*merged), {}};
}

// `agentBindingView`, answered from `listing` when the handle holds the records it was resolved
// from and the binding merges the same (only the merge reads the manifest; the rest depends on
// the records alone); the view then holds neither rows nor aliases, and `listing.served` says
// that the kept rows and `listing.merged` are the view's.
base::Result<store::BindingView> keptBindingView(ListingState& listing, store::Handle& vault,
                                                 const base::Context& ctx, std::string_view root) {
  listing.served = false;
  const uint64_t records = listing.view.Records();
  if (records == 0) return agentBindingView(vault, ctx, root);
  if (listing.records == records) {
    auto same = vault.StillResolvesTo(ctx, root, listing.merged);
    if (!same) return agentBindingView(vault, ctx, root);
    if (*same) {
      // Neither the rows nor the aliases are copied: the listing writes the kept rows, and
      // `merged` holds the aliases (see `ListingState::served`).
      listing.served = true;
      store::Binding members;
      members.ID = listing.merged.ID;
      members.CanonicalRoot = listing.merged.CanonicalRoot;
      members.DefaultCapturePolicy = listing.merged.DefaultCapturePolicy;
      members.HookInstalled = listing.merged.HookInstalled;
      return store::BindingView{std::move(members), {}};
    }
  }
  listing.records = 0;
  listing.references.clear();
  listing.rowsText.reset();
  auto view = agentBindingView(vault, ctx, root);
  // Kept with the binding it was resolved for, which the next call checks; an error is not kept.
  if (view) {
    listing.merged = view->View;
    listing.references = view->References;
    listing.records = records;
    listing.served = true;
  }
  return view;
}

}  // namespace

projectcontext::ProjectContextDeps projectContextDepsMCP(const base::Environment& env) {
  projectcontext::ProjectContextDeps deps = projectcontext::commandLineDeps(env);
  deps.ResolveBindingView = agentBindingView;
  deps.LoadDefaults = [&env] { return loadProjectDefaultsMCP(env); };
  deps.LooksLikeGitRepo = [&env](std::string_view path) {
    return pathLooksLikeGitRepoMCP(path, env);
  };
  deps.CanonicalProjectRoot = [&env](const base::Context& ctx, std::string_view root) {
    return store::CanonicalProjectRoot(ctx, root, env);
  };
  return deps;
}

base::Result<projectcontext::EnsureResult> ensureProjectBindingMCP(const base::Context& ctx,
                                                                   store::Handle& vault,
                                                                   std::string_view projectRoot,
                                                                   const base::Environment& env) {
  return projectcontext::Ensure(ctx, vault, projectRoot, projectContextDepsMCP(env));
}

base::Result<store::Binding> ensureProjectBindingOnlyMCP(const base::Context& ctx,
                                                         store::Handle& vault,
                                                         std::string_view projectRoot,
                                                         const base::Environment& env) {
  projectcontext::ProjectContextDeps deps = projectContextDepsMCP(env);
  deps.ResolveBindingView = agentBindingWithoutRows;
  auto project = projectcontext::Ensure(ctx, vault, projectRoot, deps);
  if (!project) return base::Fail(project.error());
  return std::move(project->Binding);
}

base::Error requireProjectBindingMCP(const store::Binding& binding, std::string_view projectRoot) {
  return projectcontext::requireProjectBinding(binding, projectRoot);
}

base::Result<std::string> parseScope(std::string_view value, std::string_view def) {
  std::string scope = base::TrimSpace(value);
  if (scope.empty()) return std::string(def);
  if (scope == "once" || scope == "session" || scope == "window") return scope;
  return base::Fail(base::NewError("unsupported grant scope {}", base::Quote(value)));
}

base::Result<ProjectAccess> requireMCPProjectAuthorization(CallContext& call,
                                                           const base::Json& args,
                                                           std::string_view projectRoot) {
  const std::string grantProject = stringArgument(args, "grant_project");
  auto session = ensureMCPSession(call, args, projectRoot);
  if (!session) return base::Fail(session.error());
  store::Handle& vault = *call.vault;
  projectcontext::ProjectContextDeps deps = projectContextDepsMCP(call.env);
  if (call.listing) {
    deps.ResolveBindingView = [listing = call.listing](store::Handle& h, const base::Context& ctx,
                                                       std::string_view root) {
      return keptBindingView(*listing, h, ctx, root);
    };
  }
  auto project = projectcontext::Ensure(call.ctx, vault, projectRoot, deps);
  if (!project) return base::Fail(project.error());
  if (base::Error e = requireProjectBindingMCP(project->Binding, projectRoot)) return base::Fail(e);
  const std::string& bindingID = project->Binding.ID;
  if (!grantProject.empty()) {
    auto scope = parseScope(grantProject, "once");
    if (!scope) return base::Fail(scope.error());
    auto lease =
        vault.GrantProjectLease(bindingID, session->Token.view(), *scope, kProjectLeaseLength);
    if (!lease) return base::Fail(lease.error());
  }
  store::AccessRequest request;
  request.Operation = "list";
  request.BindingID = bindingID;
  request.SessionToken = session->Token;
  // A vault opened through the connection's view decides without its locked change when
  // nothing would be spent (the same decision, without decrypting the vault to change it).
  std::optional<store::AccessDecision> unchanged;
  if (call.listing) {
    auto decided = call.listing->view.DecideWithoutChange(request);
    if (!decided) return base::Fail(decided.error());
    unchanged = std::move(*decided);
  }
  auto decision = unchanged ? base::Result<store::AccessDecision>(std::move(*unchanged))
                            : vault.AuthorizeAndConsume(request);
  if (!decision) return base::Fail(decision.error());
  if (!decision->Allowed) {
    return base::Fail(
        brokerops::ToError(brokerops::NewAuthorizationError(&vault, *decision, request)));
  }
  return ProjectAccess{std::move(*session), std::move(*project)};
}

}  // namespace velk::mcp
