// The managed agent wrapper: a small bash script per agent, <velk home>/bin/velk-agent-<id>,
// that an agent starts as its MCP server. It pins VELK_HOME and replaces itself with
// `velk agent mcp <id>` run by the velk executable that wrote it (or VELK_AGENT_VELK when that
// one is unavailable). Every value in the script is a single-quoted shell word, so a home or
// executable path holding `$(...)`, a backtick or a quote stays plain text.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment.hpp"
#include "base/error.hpp"

namespace velk::agentconfig {

// The marker line that makes a file a managed wrapper.
inline constexpr std::string_view kAgentWrapperMarker = "# velk-managed agent wrapper";

// The velk executable a new wrapper names: the running executable when its last element is
// "velk", else the `velk` found on PATH, else the bare word "velk" (`env`'s executable and lookup).
std::string setupVelkCommandPath(const base::Environment& env);
// <home>/bin/velk-agent-<id> from the trimmed home and id; "velk home is required" or
// "agent id is required" when one is blank.
base::Result<std::string> setupAgentWrapperPath(std::string_view home, std::string_view id);
// The wrapper's bytes.
std::string setupAgentWrapperContent(std::string_view home, std::string_view velkPath,
                                     std::string_view id);
// Writes the wrapper (mode 0700, its bin directory 0700 when created) through a temporary file
// and a rename, and returns its path. A path that is not a regular file, or a file that is not
// a wrapper (neither holds the marker line nor is an empty or cut-short one), is never
// overwritten.
base::Result<std::string> setupInstallAgentWrapper(std::string_view home, std::string_view velkPath,
                                                   std::string_view id,
                                                   const base::Environment& env);

// A wrapper install worked out before anything is written.
struct plannedAgentWrapper {
  std::string path;
  std::string content;
  std::optional<std::string> previous;  // the wrapper there now, if any
  mode_t previousMode = 0;
  // What is there holds `content` already.
  bool current() const { return previous && *previous == content; }
};
// The checks of `setupInstallAgentWrapper`, with its messages, writing nothing.
base::Result<plannedAgentWrapper> planAgentWrapper(std::string_view home, std::string_view velkPath,
                                                   std::string_view id,
                                                   const base::Environment& env);
// The writing half of `setupInstallAgentWrapper`.
base::Error writePlannedAgentWrapper(const plannedAgentWrapper& plan, const base::Environment& env);
// True when `text` is a wrapper cut short (or an empty file): `setupInstallAgentWrapper`
// replaces it.
bool agentWrapperTorn(std::string_view text);

// The velk executable a wrapper's text names: its `configured_velk=` line, read in the current
// single-quoted form or the older double-quoted one; empty when there is none.
std::string managedWrapperConfiguredPath(std::string_view text);
// The executable of a wrapper from earlier versions that named it in its exec line.
std::string legacyManagedWrapperConfiguredPath(std::string_view text);

}  // namespace velk::agentconfig
