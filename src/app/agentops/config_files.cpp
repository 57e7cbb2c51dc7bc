/*
 * Looks up an agent by id, adds velk to its configuration or takes it out, leaving the edits
 * themselves to agentconfig. Wiring and removal both start from the id's table row, so an unknown
 * id fails before either is attempted. Wiring is a plan followed by its application, and
 * writeAgentConfig chains the two, stopping at the first error.
 */
#include "agentconfig/editors.hpp"
#include "agentconfig/table.hpp"
#include "app/agentops/agent_command.hpp"
#include "app/cli/terminal_helpers.hpp"
#include "base/quote.hpp"
#include "paths/paths.hpp"

namespace velk::app::agentops {

base::Result<agentconfig::setupAgentSpec> agentTableRow(std::string_view agentID,
                                                        const base::Environment& env) {
  auto rows =
      agentconfig::selectSetupAgents(agentconfig::setupSupportedAgents(env), {std::string(agentID)});
  if (!rows) return base::Fail(rows.error());
  // A selection can succeed and still hold no row; this check must precede front(), which is
  // undefined on an empty vector.
  if (rows->empty()) {
    return base::Fail(base::NewError("unsupported setup agent {}", base::Quote(agentID)));
  }
  return rows->front();
}

base::Result<std::string> agentHome(const base::Environment& env) {
  auto resolved = paths::Resolve(env);
  if (!resolved) return base::Fail(resolved.error());
  return cli::absoluteFromHere(resolved->HomeDir, env);
}

base::Result<agentconfig::plannedAgentConfig> planAgentWiring(std::string_view agentID,
                                                              std::string_view home,
                                                              const base::Environment& env) {
  auto row = agentTableRow(agentID, env);
  if (!row) return base::Fail(row.error());
  return agentconfig::planAgentConfig(*row, home, env);
}

base::Result<AgentSetupOutcome> applyAgentWiring(const agentconfig::plannedAgentConfig& plan,
                                                 const base::Environment& env) {
  auto o = agentconfig::applyAgentConfig(plan, env);
  if (!o) return base::Fail(o.error());
  // Filled by position: the first four fields are all strings, so a swapped pair would still
  // compile.
  return AgentSetupOutcome{o->ID, o->Label, o->ConfigPath, o->BackupPath, o->Changed, o->Dropped};
}

base::Result<AgentSetupOutcome> writeAgentConfig(std::string_view agentID, std::string_view home,
                                                 const base::Environment& env) {
  auto plan = planAgentWiring(agentID, home, env);
  if (!plan) return base::Fail(plan.error());
  return applyAgentWiring(*plan, env);
}

base::Error removeAgentConfig(std::string_view agentID, std::string_view path,
                              const base::Environment& env) {
  auto row = agentTableRow(agentID, env);
  if (!row) return row.error();
  std::string home;
  // Only this format needs the home. For others it stays empty, so a home that cannot be resolved
  // does not block their removal.
  if (row->Format == "pi-package") {
    auto resolved = agentHome(env);
    if (!resolved) return resolved.error();
    home = *resolved;
  }
  return agentconfig::removeAgentConsumerConfig(*row, path, home, env);
}

}  // namespace velk::app::agentops
