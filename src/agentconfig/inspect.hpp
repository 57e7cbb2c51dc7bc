// Read-only checks of how far an agent is wired: the state of its configuration file and of
// its managed wrapper, as `velk agent status` reports them.
#pragma once

#include <string>
#include <string_view>

#include "agentconfig/table.hpp"
#include "base/environment.hpp"

namespace velk::agentconfig {

struct configInspection {
  std::string State;   // "manual", "missing", "unreadable", "current", "unverified", ...
  std::string Detail;  // the sentence that goes with the state
  std::string Repair;  // what to do instead of re-connecting, when re-connecting cannot help
};

// The state of the row's configuration file for the velk home and wrapper path.
configInspection inspectAgentConfig(const setupAgentSpec& spec, std::string_view home,
                                    std::string_view wrapper, const base::Environment& env);
// "missing", "unreadable", "not_regular", "not_executable", "broken" (an empty or cut-short
// wrapper, which `velk agent connect` replaces), "current" or "unverified".
std::string inspectAgentWrapper(std::string_view wrapperPath, std::string_view home,
                                std::string_view id, const base::Environment& env);
// True when `content` is the wrapper this build (`env`'s executable) would write, or names the
// same executable file another way.
bool agentWrapperMatchesCurrentBinary(std::string_view content, std::string_view home,
                                      std::string_view id, const base::Environment& env);
// The text's lines that are not blank, joined with newlines.
std::string agentConfigNonemptyLines(std::string_view text);

}  // namespace velk::agentconfig
