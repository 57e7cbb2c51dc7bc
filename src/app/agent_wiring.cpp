/*
 * Prepares daemon sessions for agents and reports how an agent is set up and protected.
 * buildAgentExecutionEnv binds the project, opens a session and returns the environment entries
 * holding its token; registerProtectedProcess ties a process id to such a token. agentStatus looks
 * from the other side: it inspects the installed files, then asks the daemon whether the current
 * process belongs to a session, first by process tree and then by the token in the environment.
 * The session functions get their client from ensureClient, while the status probes dial the
 * socket directly. Each client obtained here is closed after its one call.
 */
#include "app/agent_wiring.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>

#include "agentconfig/editors.hpp"
#include "agentconfig/generic.hpp"
#include "agentconfig/inspect.hpp"
#include "agentconfig/table.hpp"
#include "agentconfig/wrapper.hpp"
#include "app/agentops/agent_command.hpp"
#include "app/cli/shell_words.hpp"
#include "app/cli/vault_access.hpp"
#include "app/secretops/plaintext_gate.hpp"
#include "app/secretops/secret_cmd.hpp"
#include "app/wiring.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "daemonclient/lineage_calls.hpp"
#include "daemonclient/client.hpp"
#include "daemonclient/manager.hpp"
#include "paths/paths.hpp"

namespace velk::app {

base::Error agentConsumerCommand(const ui::Invocation& call) {
  return agentops::AgentCommand(call.ctx, call.args, call.in, call.out, defaultAgentDeps(call.env),
                                call.err, call.env);
}

// --- session environment ---

daemonclient::OpenSessionRequest agentOpenSessionRequest(std::string_view hostLabel,
                                                         const store::AgentConsumer& consumer,
                                                         const base::Environment& env) {
  // AgentSafe marks the session as the kind that agentStatus later accepts as protection. The
  // session is asked to last 1800 seconds, which is 30 minutes. env.auditKey must be set, since it
  // is dereferenced here.
  daemonclient::OpenSessionRequest request;
  request.AgentSafe = true;
  request.HostLabel = std::string(hostLabel);
  request.ProjectRoot = consumer.ProjectRoot;
  request.TTLSeconds = 1800;
  request.ConsumerName = consumer.Name;
  request.AuditHMACKey = env.auditKey->Get();
  return request;
}

base::Result<daemonclient::OpenSessionResponse> openAgentSession(
    const base::Context& ctx, const std::shared_ptr<daemonclient::Client>& client,
    std::string_view hostLabel, const store::AgentConsumer& consumer,
    const base::Environment& env) {
  return client->OpenSession(ctx, agentOpenSessionRequest(hostLabel, consumer, env));
}

// The project is bound before the session is opened, so a refused binding leaves no session
// behind. A consumer without a project root skips the binding and gets no VELK_AGENT_PROJECT_ROOT
// entry. On failure the caller receives the error alone, not a partial list.
base::Result<base::EnvList> buildAgentExecutionEnv(const base::Context& ctx, store::Handle& handle,
                                                   const daemonclient::StarterPtr& starter,
                                                   std::string_view hostLabel,
                                                   const store::AgentConsumer& consumer) {
  auto home = agentops::agentHome(handle.store().env());
  if (!home) return base::Fail(home.error());
  base::EnvList env;
  env.emplace_back("VELK_HOME=" + *home);
  env.emplace_back("VELK_AGENT_SAFE_MODE=1");
  env.emplace_back("VELK_AGENT_CONSUMER=" + consumer.Name);
  if (!consumer.ProjectRoot.empty()) {
    auto bound = secretops::ensureProjectBindingExplicit(ctx, handle, consumer.ProjectRoot);
    if (!bound) return base::Fail(bound.error());
  }
  auto client = cli::ensureClient(ctx, starter);
  if (!client) return base::Fail(client.error());
  auto opened = openAgentSession(ctx, *client, hostLabel, consumer, handle.store().env());
  (void)(*client)->Close();  // fails only when already closed
  if (!opened) return base::Fail(opened.error());
  constexpr std::string_view kTokenName = "VELK_SESSION_TOKEN=";
  base::SecretString& tokenEntry = env.emplace_back();
  // Reserves the exact final length, 19 characters for the name with its `=` plus the token, so
  // the buffer need not grow while the token is appended. The reference is last used before the
  // next emplace_back, which may move the entries.
  tokenEntry.reserve(kTokenName.size() + opened->SessionToken.size());
  tokenEntry.append(kTokenName).append(opened->SessionToken);
  if (!consumer.ProjectRoot.empty()) {
    env.emplace_back("VELK_AGENT_PROJECT_ROOT=" + consumer.ProjectRoot);
  }
  return env;
}

base::Error registerProtectedProcess(const base::Context& ctx,
                                     const daemonclient::StarterPtr& starter,
                                     std::string_view token, int pid) {
  if (base::TrimSpaceView(token).empty() || pid <= 0) return {};
  auto client = cli::ensureClient(ctx, starter);
  if (!client) return client.error();
  base::Error err = daemonclient::CallRegisterProcess(**client, ctx, token, pid);
  (void)(*client)->Close();  // fails only when already closed
  return err;
}

// --- status ---

namespace {

// `session` holds meaningful data only when `found` is true; a default probe means that no session
// was seen.
struct sessionProbe {
  bool found = false;
  brokerstate::SessionView session;
};

// The session the daemon registered for this process or one of its ancestors.
base::Result<sessionProbe> probeProcessTree(const base::Context& ctx,
                                          const base::Environment& env) {
  auto manager = daemonclient::NewManager(env);
  if (!manager) return base::Fail(manager.error());
  auto client = daemonclient::Client::Dial(ctx, (*manager)->SocketPath());
  // No reachable daemon counts as no session here, so agentStatus goes on to the environment
  // token. A failed call after the connection is made is an error and is reported as
  // "unavailable".
  if (!client) return sessionProbe{};
  auto reply = daemonclient::CallResolveProcess(**client, ctx, static_cast<std::int64_t>(::getpid()));
  (void)(*client)->Close();  // fails only when already closed
  if (!reply) return base::Fail(reply.error());
  return sessionProbe{reply->Found, reply->Session};
}

// The session named by VELK_SESSION_TOKEN; a daemon that cannot be reached is an error.
base::Result<sessionProbe> probeEnvironment(const base::Context& ctx,
                                            const base::Environment& env) {
  const base::SecretString token(
      base::TrimSpaceView(cli::secretVariable(env, "VELK_SESSION_TOKEN").view()));
  // Without a token the daemon is not contacted, and the result is an ordinary "nothing found",
  // not an error.
  if (token.empty()) return sessionProbe{};
  auto manager = daemonclient::NewManager(env);
  if (!manager) return base::Fail(manager.error());
  auto client = daemonclient::Client::Dial(ctx, (*manager)->SocketPath());
  if (!client) return base::Fail(client.error());
  auto reply = (*client)->ResolveSession(ctx, token.view());
  (void)(*client)->Close();  // fails only when already closed
  if (!reply) return base::Fail(reply.error());
  return sessionProbe{true, reply->Session};
}

void addSession(base::Json& report, const brokerstate::SessionView& s) {
  report["session_id"] = s.ID;
  report["session_project_root"] = s.ProjectRoot;
  report["session_consumer"] = s.ConsumerName;
}

}  // namespace

// Works in two stages. Failing to find the agent's row, the home or the wrapper path ends the call
// with an error. After that, a missing program, an outdated file or a silent daemon becomes a
// value in the report.
base::Result<base::Json> agentStatus(const base::Context& ctx, std::string_view agentID,
                                     const base::Environment& env) {
  auto row = agentops::agentTableRow(base::TrimSpace(agentID), env);
  if (!row) return base::Fail(row.error());
  auto resolved = agentops::agentHome(env);
  if (!resolved) return base::Fail(resolved.error());
  const std::string& home = *resolved;
  auto wrapper = agentconfig::setupAgentWrapperPath(home, row->ID);
  if (!wrapper) return base::Fail(wrapper.error());
  const std::string program = agentconfig::agentProgramName(row->ID);
  auto found = agentconfig::setupLookPath(program, env);
  const std::string binary = found ? *found : "";
  const agentconfig::configInspection config =
      agentconfig::inspectAgentConfig(*row, home, *wrapper, env);
  const std::string wrapperState = agentconfig::inspectAgentWrapper(*wrapper, home, row->ID, env);

  base::Json report = base::Json::object();
  report["agent_id"] = std::string(agentID);
  report["client_installed"] = !binary.empty();
  report["client_binary"] = binary;
  report["config_path"] = row->ConfigPath ? row->ConfigPath("") : "";
  report["configuration"] = config.State;
  report["configuration_detail"] = config.Detail;
  report["wrapper_path"] = *wrapper;
  report["wrapper"] = wrapperState;
  report["connection"] = "not_observed";
  report["connection_hint"] =
      "Call velk_status from the client's VELK tools to verify that transport.";
  report["process_scope"] = "current_command_and_ancestors";
  report["process_protection"] = "not_observed";
  report["project_plaintext_policy"] = "not_checked";
  report["plaintext_grant"] = "not_checked";
  report["repair"] =
      config.Repair.empty() ? "velk agent connect " + std::string(agentID) : config.Repair;
  report["protected_launch"] =
      cli::shellJoinArgs({"velk", "agent", "launch", std::string(agentID), "--", program});
  // Both parts must be "current"; whether the client program is installed is reported separately
  // and does not count here.
  report["configured"] = config.State == "current" && wrapperState == "current";

  // One second covers both probes together: if the process tree takes 0.7 s, the environment probe
  // has about 0.3 s left. Each return below calls cancel() first.
  auto [probeCtx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(1));
  auto tree = probeProcessTree(probeCtx, env);
  // A failed probe sets only a provisional value; a session found through the environment token
  // below replaces it. A session that is not agent-safe is treated like none.
  if (!tree) {
    report["process_protection"] = "unavailable";
  } else if (tree->found && tree->session.AgentSafe) {
    report["process_protection"] = "daemon_process_tree";
    addSession(report, tree->session);
    cancel();
    return report;
  }
  auto fromEnv = probeEnvironment(probeCtx, env);
  if (!fromEnv) {
    report["session_state"] = "unavailable";
  } else if (fromEnv->found && fromEnv->session.AgentSafe) {
    report["process_protection"] = "daemon_session_environment";
    addSession(report, fromEnv->session);
    cancel();
    return report;
  }
  // The weakest evidence, used when neither probe found an agent-safe session: the variable alone
  // says that the mode was asked for, with no session confirming it. It replaces "not_observed" or
  // "unavailable".
  if (secretops::envTruthy("VELK_AGENT_SAFE_MODE", env))
    report["process_protection"] = "environment_guard";
  cancel();
  return report;
}

}  // namespace velk::app
