// `velk redact`: copies standard input to standard output with every stored value masked.
#pragma once

#include <istream>
#include <ostream>
#include <vector>

#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "redactor/redactor.hpp"

namespace velk::app::secretops {

// Opens the vault with VELK_MASTER_PASSWORD and copies `in` to `out` through `redactStream`
// against every stored item. Writes no audit event.
base::Error redactCommand(const base::Context& ctx, std::istream& in, std::ostream& out,
                          const base::Environment& env);

// Copies `in` to `out` with every managed value of `secrets` (in each of its encoded forms)
// replaced by its marker, nothing added: the bytes one-shot redaction of the whole input gives.
// The input streams through as it arrives, in bounded memory, whatever the values.
base::Error redactStream(std::istream& in, std::ostream& out,
                         const std::vector<redactor::Secret>& secrets);

}  // namespace velk::app::secretops
