// The `version` command and the global --version switch.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "app/ui/invocation.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace velk::app {

// Prints the version text, or with --json (its own or the global one) the build facts as one
// JSON object. With the global verbose switch it adds the key-derivation defaults and, when
// other copies on PATH deserve a word, the PATH diagnostics. Any word left after the flags
// fails with "usage: velk version [--json]".
base::Error versionCommand(const ui::Invocation& call);

}  // namespace velk::app
