// Running a root command's handler in a test: the invocation over the test's own context, words,
// streams and starter, with the real machine as its environment or the test's own one, and the
// test's own settings (none: empty ones). Such an invocation has no help printer: asking it for a
// help topic fails.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "app/ui/invocation.hpp"
#include "app/ui/settings.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

namespace velk::testsupport {

// The help printer of a test's invocation.
inline base::Error NoHelpPrinter(std::ostream&, const std::vector<std::string>& words) {
  return base::NewError("no help printer in this test (topic {})", base::Join(words, " "));
}

// The handler run in `env` with `settings`.
template <class Handler>
base::Error Invoke(const Handler& handler, const base::Environment& env,
                   const app::ui::Settings& settings, const base::Context& ctx,
                   const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                   std::ostream& err, const daemonclient::StarterPtr& starter = nullptr) {
  return handler(
      app::ui::Invocation{ctx, args, in, out, err, starter, env, settings, NoHelpPrinter});
}

// The same with empty settings.
template <class Handler>
base::Error Invoke(const Handler& handler, const base::Environment& env, const base::Context& ctx,
                   const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                   std::ostream& err, const daemonclient::StarterPtr& starter = nullptr) {
  static const app::ui::Settings none;
  return Invoke(handler, env, none, ctx, args, in, out, err, starter);
}

// The same on the real machine.
template <class Handler>
base::Error Invoke(const Handler& handler, const base::Context& ctx,
                   const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                   std::ostream& err, const daemonclient::StarterPtr& starter = nullptr) {
  static const base::Environment env = base::Environment::System();
  return Invoke(handler, env, ctx, args, in, out, err, starter);
}

}  // namespace velk::testsupport
