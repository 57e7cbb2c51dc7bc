// Cheap password hashing for tests that need a vault but not the real derivation cost: new
// password wraps use Argon2id with 1 pass, 8 KiB and 1 lane.
#pragma once

#include <cstdint>

#include "base/environment.hpp"

namespace velk::testsupport {

// `env` with the cheap cost; pass it to the stores under test.
inline base::Environment CheapKdf(base::Environment env) {
  env.passwordHashing.time = 1;
  env.passwordHashing.memoryKiB = 8;
  env.passwordHashing.parallelism = 1;
  return env;
}

}  // namespace velk::testsupport
