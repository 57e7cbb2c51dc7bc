/*
 * Writes agent screens to a stream: a stage line with title and lead, then either key/value rows
 * for one agent or bullets for a list of them. Each renderer stops at the first write error and
 * returns it, so a failing stream can be left with part of a screen.
 */
#include "app/agentops/render.hpp"

#include <fmt/format.h>

#include "app/cli/output.hpp"
#include "app/cli/render_parts.hpp"
#include "app/cli/stream_write.hpp"
#include "base/text.hpp"

namespace velk::app::agentops {
// --- agents ---

base::Error renderAgentConsumerSummary(std::ostream& out, std::string_view title,
                                       std::string_view lead, const store::AgentConsumer& agent,
                                       const agentops::AgentSetupOutcome& outcome) {
  if (auto err = cli::cliWriteStage(out, title, lead)) return err;
  std::vector<cli::labelValue> rows = {
      {"Name", agent.Name},
      {"Agent ID", agent.AgentID},
      {"Project root", cli::cliDisplayPath(out, agent.ProjectRoot)},
      {"Config path", cli::cliDisplayPath(out, agent.ConfigPath)},
      {"Changed", cli::setupYesNo(outcome.Changed)},
      {"Backup path", cli::cliDisplayPath(out, outcome.BackupPath)}};
  // The row exists only when setup dropped something: keys "a" and "b" give "a, b (the backup
  // keeps them)".
  if (!outcome.Dropped.empty()) {
    rows.push_back(
        {"Dropped keys", base::Join(outcome.Dropped, ", ") + " (the backup keeps them)"});
  }
  return cli::cliWriteKeyValues(out, "Agent", rows);
}

base::Error renderAgentConsumerList(std::ostream& out,
                                    const std::vector<store::AgentConsumer>& agents) {
  long long n = static_cast<long long>(agents.size());
  std::string lead = agents.empty()
                         ? "No connected agents."
                         : fmt::format("{} connected {}.", n, cli::cliPlural(n, "agent", "agents"));
  if (auto err = cli::cliWriteStage(out, "Agents", lead)) return err;
  // For an empty list the lead is the whole screen, and the call still succeeds.
  if (agents.empty()) return {};
  if (auto err = cli::cliSection(out, "Agents")) return err;
  for (const store::AgentConsumer& agent : agents) {
    // Only the project root goes through the optional form, because an agent outside a project has
    // an empty one.
    if (auto err = cli::bulletLine(
            out, agent.Name,
            {cli::bracketed(out, agent.AgentID),
             cli::bracketed(out, cli::cliDisplayPath(out, agent.ConfigPath)),
             cli::bracketedIfSet(out, cli::cliDisplayPath(out, agent.ProjectRoot))})) {
      return err;
    }
  }
  return {};
}

}  // namespace velk::app::agentops
