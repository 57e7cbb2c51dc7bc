/*
 * Runs the telemetry command in process and checks its errors, its JSON output and the state file
 * it leaves. The first test only looks at how words are dispatched; the second redirects the
 * configuration directory into a scratch one and runs enable followed by status, which relies on
 * the state saved by the first run.
 */
#include "app/telemetry_command.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "app/ui/settings.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "support/invocation.hpp"
#include "support/real_machine.hpp"
#include "support/support.hpp"

namespace velk::app {
namespace {

using testsupport::RealMachine;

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
    // The error is only returned; the command itself prints nothing on either stream.
    EXPECT_EQ(out.str() + err.str(), "");
  }
}

// The subcommands keep their state where the run's environment puts it and name the endpoint
// of the run's settings.
TEST(TelemetryCommand, UsesTheRunsEnvironmentAndSettings) {
  testsupport::TempDir dir("velk-telemetry-command");
  base::Environment env = base::Environment::System();
  env.processes.UserConfigDir = [&dir] { return base::Result<std::string>(dir.path()); };
  // Every variable reads as unset, so the machine's own environment cannot change the outcome.
  env.processes.Getenv = [](std::string_view) { return std::optional<std::string>(); };
  ui::Settings settings;
  settings.telemetry.Endpoint = " https://ping.velk.test/v1/cli/ping ";
  // Captures settings by reference, so the endpoint cleared further down is seen by the next run.
  auto run = [&](const std::vector<std::string>& args) {
    std::istringstream in;
    std::ostringstream out, err;
    base::Error e = testsupport::Invoke(telemetryCommand, env, settings,
                                        base::Context::Background(), args, in, out, err);
    EXPECT_FALSE(e) << e.message();
    return nlohmann::json::parse(out.str());
  };

  nlohmann::json enabled = run({"enable", "--yes", "--json"});
  EXPECT_EQ(enabled["enabled"], true);
  EXPECT_EQ(enabled["endpoint"], "https://ping.velk.test/v1/cli/ping");
  EXPECT_EQ(enabled["would_send"], true);
  // The saved state must land in the redirected directory, or the test would touch the user's own
  // configuration.
  EXPECT_TRUE(RealMachine().files.Lstat(dir.file("velk-telemetry.json")).has_value());

  // Being enabled and being able to send are separate: the saved choice stays true without an
  // endpoint, while would_send turns false and a reason is given.
  settings.telemetry.Endpoint = "";
  nlohmann::json status = run({"status", "--json"});
  EXPECT_EQ(status["enabled"], true);
  EXPECT_FALSE(status.contains("endpoint"));
  EXPECT_EQ(status["would_send"], false);
  EXPECT_EQ(status["reason"], "telemetry endpoint is not configured");
}

}  // namespace
}  // namespace velk::app
