#include "app/telemetry_command.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/invocation.hpp"

namespace velk::app {
namespace {

// Each word reaches its own subcommand: a stray word gives that subcommand's usage error, before
// any telemetry state is read or written.
TEST(TelemetryCommand, EachWordReachesItsOwnSubcommand) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"status", "x"}, "usage: velk telemetry status [--json]"},
      {{"preview", "x"}, "usage: velk telemetry preview [--json]"},
      {{"enable", "x"}, "usage: velk telemetry enable [--yes] [--json]"},
      {{"disable", "x"}, "usage: velk telemetry disable [--json]"},
      {{"forget", "x"}, "usage: velk telemetry forget [--json]"},
      {{"Status"}, "unknown telemetry subcommand \"Status\""},
      {{"send"}, "unknown telemetry subcommand \"send\""},
  };
  for (const auto& [args, want] : cases) {
    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(testsupport::Invoke(telemetryCommand, base::Context::Background(), args, in, out, err)
                  .message(),
              want)
        << args[0];
    EXPECT_EQ(out.str() + err.str(), "");
  }
}

}  // namespace
}  // namespace velk::app
