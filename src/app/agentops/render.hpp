// The result screens of the agent family.
//
// See app/cli/render_parts.hpp for what every renderer promises.
#pragma once

#include <ostream>
#include <string_view>
#include <vector>

#include "app/agentops/deps.hpp"
#include "base/error.hpp"
#include "store/store.hpp"

namespace velk::app::agentops {

// --- agents ---

base::Error renderAgentConsumerSummary(std::ostream& out, std::string_view title,
                                       std::string_view lead, const store::AgentConsumer& agent,
                                       const agentops::AgentSetupOutcome& outcome);
base::Error renderAgentConsumerList(std::ostream& out,
                                    const std::vector<store::AgentConsumer>& agents);

}  // namespace velk::app::agentops
