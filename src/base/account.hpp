// The account name of this process's user, for callers that need a real name.
#pragma once

#include <unistd.h>

#include <string>

#include "base/environment.hpp"
#include "base/error.hpp"

namespace velk::base {

// The environment's user lookup names a user the system does not know by the numeric id; here
// such a user is an error ("user: unknown userid <uid>"), not a name.
inline Result<std::string> AccountName(const Environment& env) {
  auto name = env.processes.CurrentUser();
  if (name && *name == std::to_string(::geteuid())) {
    return Fail(NewError("user: unknown userid {}", ::geteuid()));
  }
  return name;
}

}  // namespace velk::base
