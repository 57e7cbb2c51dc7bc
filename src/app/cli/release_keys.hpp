// The release-signing public keys built into the executable.
#pragma once

#include <vector>

#include "base/crypto.hpp"

namespace velk::app::cli {

// The build-time comma-separated hexadecimal keys; entries that are blank, not hexadecimal or
// not exactly 32 bytes long are skipped. Never fails.
std::vector<base::Bytes> PinnedPublicKeys();

}  // namespace velk::app::cli
