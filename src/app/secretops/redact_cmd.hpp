// `velk redact`: copies standard input to standard output with every stored value masked.
#pragma once

#include <istream>
#include <ostream>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velk::app::secretops {

// Opens the vault with VELK_MASTER_PASSWORD, reads all of `in`, replaces every stored
// confidential value of at least 6 bytes (in each of its encoded forms) by its marker and
// writes the result to `out` in one write, nothing added. Writes no audit event.
base::Error redactCommand(const base::Context& ctx, std::istream& in, std::ostream& out);

}  // namespace velk::app::secretops
