/*
 * Works out which agent a session command acts for, which project it belongs to and which token
 * its environment carries. In the MCP start-up agentConsumerFor runs first, completeProjectRoot
 * then fills in a missing root, and sessionTokenOf reads the token from the environment built for
 * that consumer.
 */
#include "app/agentops/session_env.hpp"

#include "app/agentops/agent_command.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "projectcontext/projectcontext.hpp"
#include "store/bindings.hpp"
#include "store/errors.hpp"

namespace velk::app::agentops {

base::FlagSet newFlagSet(std::string_view name) {
  return base::FlagSet(std::string(name), base::ErrorHandling::continueOnError);
}

std::pair<std::string, std::vector<std::string>> splitAgentID(
    const std::vector<std::string>& args) {
  // {"a1", "--x"} splits into "a1" and {"--x"}; {"--x", "a1"} gives an empty id and keeps both
  // words for the option parser.
  if (!args.empty() && !base::HasPrefix(args[0], "-")) {
    return {args[0], std::vector<std::string>(args.begin() + 1, args.end())};
  }
  return {"", args};
}

base::Error notConfigured(std::string_view field) {
  return base::NewError("agentops: {} not configured", field);
}

base::Result<store::AgentConsumer> agentConsumerFor(store::Handle& handle, std::string_view id,
                                                    const Deps& deps) {
  if (!deps.StoreGetAgent) return base::Fail(notConfigured("StoreGetAgent"));
  auto saved = deps.StoreGetAgent(handle, id);
  if (saved) return saved;
  // Only a not-found error leads to the unsaved consumer; any other store error is returned, so a
  // failing store is not mistaken for an unknown agent.
  if (!base::Is(saved.error(), store::ErrConsumerNotFound)) return saved;
  store::AgentConsumer unsaved;
  unsaved.Name = std::string(id);
  unsaved.AgentID = std::string(id);
  unsaved.ProjectRoot = base::TrimSpace(
      handle.store().env().processes.Getenv("VELK_AGENT_PROJECT_ROOT").value_or(""));
  if (deps.AgentConfigPaths) {
    const auto paths = deps.AgentConfigPaths();
    if (auto it = paths.find(std::string(id)); it != paths.end()) unsaved.ConfigPath = it->second;
  }
  return unsaved;
}

std::string completeProjectRoot(const base::Context& ctx, std::string_view root,
                                const base::Environment& env) {
  // A root that is set comes back untrimmed, which is why prepareAgentMCPEnv trims the result.
  if (!base::TrimSpace(root).empty()) return std::string(root);
  std::string fromEnv =
      base::TrimSpace(env.processes.Getenv("VELK_AGENT_PROJECT_ROOT").value_or(""));
  if (!fromEnv.empty()) return fromEnv;
  auto wd = env.files.Abs(".");
  if (!wd) return "";
  auto resolved = projectContextOf(ctx, *wd, env);
  // A working directory that cannot be resolved or is no git repository gives an empty root, not
  // an error.
  if (resolved && resolved->LooksLikeGitRepo) return resolved->Root;
  return "";
}

base::Result<ProjectContext> projectContextOf(const base::Context& ctx, std::string_view root,
                                              const base::Environment& env) {
  auto canonical = store::CanonicalProjectRoot(ctx, base::TrimSpace(root), env);
  if (!canonical) return base::Fail(canonical.error());
  return ProjectContext{*canonical, projectcontext::pathLooksLikeGitRepo(*canonical, env)};
}

base::SecretString sessionTokenOf(const base::EnvList& env) {
  constexpr std::string_view kPrefix = "VELK_SESSION_TOKEN=";
  for (const base::SecretString& entry : env) {
    // An entry with nothing after the "=" reads the same as no entry.
    if (base::HasPrefix(entry.view(), kPrefix)) return entry.view().substr(kPrefix.size());
  }
  return {};
}

}  // namespace velk::app::agentops
