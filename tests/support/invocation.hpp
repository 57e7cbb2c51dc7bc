// Running a root command's handler in a test: the invocation over the test's own context, words,
// streams and starter, with the real machine as its environment, or the test's own one.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "app/ui/invocation.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"

namespace velk::testsupport {

template <class Handler>
base::Error Invoke(const Handler& handler, const base::Context& ctx,
                   const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                   std::ostream& err, const daemonclient::StarterPtr& starter = nullptr) {
  static const base::Environment env = base::Environment::System();
  return handler(app::ui::Invocation{ctx, args, in, out, err, starter, env});
}

// The same in `env`.
template <class Handler>
base::Error Invoke(const Handler& handler, const base::Environment& env, const base::Context& ctx,
                   const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                   std::ostream& err, const daemonclient::StarterPtr& starter = nullptr) {
  return handler(app::ui::Invocation{ctx, args, in, out, err, starter, env});
}

}  // namespace velk::testsupport
