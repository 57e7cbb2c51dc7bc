// Who the grant events of this process name as their actor.
//
// Grants are minted and spent by whoever drives the process: the user at the command line, or
// the coding agent that started the tool server. The tool server names its agent once at start;
// every other process keeps "user". Safe to read and set from any thread.
#pragma once

#include <string>

namespace velk::store {

// "user" unless `SetGrantActor` named someone else.
std::string GrantActor();
void SetGrantActor(std::string actor);

}  // namespace velk::store
