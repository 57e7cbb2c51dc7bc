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

namespace velk::store {

// The cheap cost on the process's environment while the guard lives, for tests whose code under
// test still opens stores on the process's environment. Not for use while other threads run.
class ScopedCheapKdf {
 public:
  ScopedCheapKdf() : saved_(base::Env().passwordHashing) {
    base::Env().passwordHashing = testsupport::CheapKdf(base::Env()).passwordHashing;
  }
  ~ScopedCheapKdf() { base::Env().passwordHashing = saved_; }
  ScopedCheapKdf(const ScopedCheapKdf&) = delete;
  ScopedCheapKdf& operator=(const ScopedCheapKdf&) = delete;

 private:
  base::PasswordHashing saved_;
};

}  // namespace velk::store
