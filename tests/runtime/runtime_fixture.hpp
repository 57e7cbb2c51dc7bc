// Helpers shared by the runtime tests: a hand-driven clock and deterministic session hooks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "../audit/test_support.hpp"
#include "base/time.hpp"
#include "runtime/sessions.hpp"

namespace velk::runtime::testing {

using testsupport::Swap;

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

// Fixed user and no git, so that sessions do not depend on the machine.
class SessionHooks {
 public:
  SessionHooks()
      : user_(sessionUserLookup, [] { return base::Result<std::string>("tester"); }),
        git_(daemonGitTopLevel, [](std::string_view) -> base::Result<std::string> {
          return base::Fail(base::Error::New("not a git repository"));
        }) {}

 private:
  Swap<std::function<base::Result<std::string>()>> user_;
  Swap<std::function<base::Result<std::string>(std::string_view)>> git_;
};

}  // namespace velk::runtime::testing
