// Helpers shared by the tests of the session store, the broker, its client and the daemon: a
// hand-driven clock and deterministic session hooks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "base/environment.hpp"
#include "base/time.hpp"
#include "brokerstate/sessions.hpp"
#include "support/cheap_kdf.hpp"
#include "support/support.hpp"

namespace velk::testsupport {

// A clock that stands still until moved; with `tick`, each reading advances it by 1ns.
struct FakeClock {
  base::Time now = base::Time::FromUnix(1'800'000'000, 0);
  bool tick = false;
  base::Time read() {
    base::Time t = now;
    if (tick) now = now.Add(std::chrono::nanoseconds(1));
    return t;
  }
  void advance(base::Duration d) { now = now.Add(d); }
  std::function<base::Time()> fn() {
    return [this] { return read(); };
  }
};

// A test's own environment with a fixed user, so that sessions do not depend on the machine,
// and the cheap password derivation for the vaults made in it. Stores made over `env` see
// both; nothing process-wide changes.
struct SessionHooks {
  SessionHooks() {
    env.processes.CurrentUser = [] { return base::Result<std::string>("tester"); };
  }
  base::Environment env = CheapKdf(base::Environment::System());
};

}  // namespace velk::testsupport
