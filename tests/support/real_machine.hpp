// The real machine, for tests that set up and check the files around the code under test: one
// environment shared by a test program, never changed (a test that fakes a member makes its own
// copy).
#pragma once

#include "base/environment.hpp"

namespace velk::testsupport {

inline const base::Environment& RealMachine() {
  static const base::Environment env = base::Environment::System();
  return env;
}

}  // namespace velk::testsupport
