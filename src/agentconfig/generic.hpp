// The generic compatibility surface: how an agent without a shipped profile reaches velk (MCP
// over standard input and output, or the command line), and the configuration snippets shown
// for it. Shown by `velk agent list-supported` and the bootstrap commands; never written to a
// file.
#pragma once

#include <string>

#include "base/json.hpp"

namespace velk::agentconfig {

// A new map of the surface's eleven members.
base::Json genericCompatibilitySurface();
// The JSON snippet for MCP clients that read an "mcpServers" object.
std::string genericJSONSnippet();
// The TOML snippet for the Codex configuration.
std::string genericTOMLSnippet();

}  // namespace velk::agentconfig
