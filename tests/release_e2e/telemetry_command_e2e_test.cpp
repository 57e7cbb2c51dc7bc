// The telemetry commands of the real executable, with the built-in endpoint pointed at a local
// HTTPS server.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "release_e2e/hooked_support.hpp"

namespace velk::testing {
namespace {

// Runs telemetry subcommands as separate processes that share one home, so consent and the install
// id pass from run to run through the state file. A successful forget removes that file, while a
// failed one must keep it. The tests check exit status, output, the state file and what reached
// server_. Order matters within a test: enable must come before the blocking variable is set, and
// handler_ is swapped between runs to choose the erasure reply.
class TelemetryCommandTest : public HookedVelkTest {
 protected:
  TelemetryCommandTest() {
    exe_ = installCopy();
    // With the variable set to a blocking value, enable would exit with 1, so it is cleared here
    // and the test about blocking sets it itself.
    env_.erase("VELK_TELEMETRY_DISABLED");
  }
  fs::path stateFile() const { return dir_ / "config" / "velk-telemetry.json"; }
  std::string exe_;
};

TEST_F(TelemetryCommandTest, HelpAndUnknownSubcommands) {
  VelkRun help = velk(exe_, {"telemetry"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("telemetry"), std::string::npos);
  VelkRun unknown = velk(exe_, {"telemetry", "stats"});
  EXPECT_NE(unknown.status, 0);
  EXPECT_NE(unknown.err.find("unknown telemetry subcommand \"stats\""), std::string::npos)
      << unknown.err;
  // A surplus argument is a usage error with status 2, while a refusal such as a cancelled enable
  // gives 1.
  VelkRun extra = velk(exe_, {"telemetry", "status", "now"});
  EXPECT_EQ(extra.status, 2);
  EXPECT_NE(extra.err.find("usage: velk telemetry status [--json]"), std::string::npos);
}

TEST_F(TelemetryCommandTest, FreshMachineIsDisabledAndEnableNeedsConsent) {
  VelkRun status = velk(exe_, {"telemetry", "status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  // The whole line is compared, so key order and the final newline are part of the check. A
  // machine without stored state shows no install_id_hash_prefix.
  EXPECT_EQ(status.out,
            "{\"_schema\":1,\"enabled\":false,\"blocked_by_env\":false,"
            "\"endpoint\":\"https://telemetry.velk.test/v1/cli/ping\",\"schema_version\":1,"
            "\"commands_24h\":0,\"commands_total\":0,\"would_send\":false,"
            "\"reason\":\"telemetry is disabled\"}\n");

  VelkRun cancelled = velk(exe_, {"telemetry", "enable"});  // input at its end
  EXPECT_EQ(cancelled.status, 1);
  EXPECT_NE(cancelled.out.find("It sends daily aggregate command and reliability counters to "
                               "telemetry.velk.test.\n"),
            std::string::npos)
      << cancelled.out;
  EXPECT_TRUE(cancelled.out.ends_with("Enable telemetry? [y/N]: \n")) << cancelled.out;
  EXPECT_NE(cancelled.err.find("telemetry enable cancelled"), std::string::npos);
  // Declining must leave no state file behind, since consent was not given.
  EXPECT_FALSE(fs::exists(stateFile()));

  VelkRun yes = velk(exe_, {"--yes", "telemetry", "enable"});
  ASSERT_EQ(yes.status, 0) << yes.err;
  EXPECT_EQ(yes.out, "telemetry enabled\n");
  VelkRun human = velk(exe_, {"telemetry", "status"});
  EXPECT_TRUE(human.out.starts_with(
      "telemetry: enabled\nendpoint: https://telemetry.velk.test/v1/cli/ping\n"
      "install hash prefix: "))
      << human.out;
}

TEST_F(TelemetryCommandTest, BlockedByTheEnvironment) {
  // Consent is stored before the variable is set, because enable refuses while it is there.
  ASSERT_EQ(velk(exe_, {"telemetry", "enable", "--yes"}).status, 0);
  env_["VELK_TELEMETRY_DISABLED"] = "TRUE";
  VelkRun enable = velk(exe_, {"telemetry", "enable", "--yes"});
  EXPECT_EQ(enable.status, 1);
  EXPECT_NE(enable.err.find("VELK_TELEMETRY_DISABLED is set; remove it before enabling telemetry"),
            std::string::npos);
  VelkRun status = velk(exe_, {"telemetry", "status"});
  EXPECT_TRUE(status.out.starts_with("telemetry: blocked by VELK_TELEMETRY_DISABLED\n"));
  VelkRun preview = velk(exe_, {"telemetry", "preview"});
  EXPECT_EQ(preview.out, "telemetry preview unavailable: VELK_TELEMETRY_DISABLED is set\n");
  // Disabling still works while blocked. The next preview then gives the missing consent as its
  // reason although the variable is still set, so consent takes precedence in that message.
  ASSERT_EQ(velk(exe_, {"telemetry", "disable"}).out, "telemetry disabled\n");
  preview = velk(exe_, {"telemetry", "preview"});
  EXPECT_EQ(preview.out, "telemetry preview unavailable: telemetry is disabled\n");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(TelemetryCommandTest, PreviewShowsThePayloadThatWouldBeSent) {
  ASSERT_EQ(velk(exe_, {"telemetry", "enable", "--yes"}).status, 0);
  VelkRun first = velk(exe_, {"telemetry", "preview", "--json"});
  VelkRun second = velk(exe_, {"telemetry", "preview", "--json"});
  ASSERT_EQ(first.status, 0) << first.err;
  auto a = base::Parse(first.out);
  auto b = base::Parse(second.out);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)["would_send"], true);
  // Equal prefixes from two processes show that preview uses the stored install id and does not
  // make a new one for each run.
  EXPECT_EQ((*a)["install_id_hash_prefix"], (*b)["install_id_hash_prefix"]);
  const std::string hash = (*a)["payload"]["install_id_hash"];
  EXPECT_EQ(hash.substr(0, 12), (*a)["install_id_hash_prefix"]);
  EXPECT_EQ((*a)["payload"]["velk_version"], "1.2.0");

  VelkRun human = velk(exe_, {"telemetry", "preview"});
  // Without --json the output is the payload itself, so schema_version sits at the top level and
  // not under payload.
  auto body = base::Parse(human.out);
  ASSERT_TRUE(body) << human.out;
  EXPECT_EQ((*body)["schema_version"], 1);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(TelemetryCommandTest, ForgetReportsTheErasureOutcome) {
  VelkRun nothing = velk(exe_, {"telemetry", "forget", "--json"});
  ASSERT_EQ(nothing.status, 0) << nothing.err;
  EXPECT_NE(nothing.out.find("\"erasure\":\"not_requested\""), std::string::npos);

  ASSERT_EQ(velk(exe_, {"telemetry", "enable", "--yes"}).status, 0);
  handler_ = [](const HttpRequest&) {
    return HttpReply{500, "Internal Server Error", {}, "", false};
  };
  // A failed request keeps the install id (consent withdrawn) so that forget can be retried.
  VelkRun failed = velk(exe_, {"telemetry", "forget"});
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("telemetry erasure request failed: "), std::string::npos)
      << failed.err;
  EXPECT_NE(failed.err.find("re-run velk telemetry forget to retry"), std::string::npos)
      << failed.err;
  ASSERT_TRUE(fs::exists(stateFile()));
  // Withdrawn consent and a kept id show together here: enabled is false, yet the hash prefix is
  // still reported, unlike on a fresh machine.
  VelkRun status = velk(exe_, {"telemetry", "status", "--json"});
  EXPECT_NE(status.out.find("\"enabled\":false"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\"install_id_hash_prefix\""), std::string::npos) << status.out;

  handler_ = [](const HttpRequest&) { return HttpReply{200, "OK", {}, "", false}; };
  VelkRun retried = velk(exe_, {"telemetry", "forget", "--json"});
  ASSERT_EQ(retried.status, 0) << retried.err;
  EXPECT_NE(retried.out.find("\"erasure\":\"requested\""), std::string::npos) << retried.out;
  EXPECT_FALSE(fs::exists(stateFile()));
  // The failed and the retried erasure are the only two requests, so the first forget, enable and
  // status sent nothing.
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(server_.requests()[0].target, "/v1/cli/erasure");
  // Equal bodies mean that the retry asks for erasure of the same install, which needs the id to
  // survive the failure.
  EXPECT_EQ(server_.requests()[0].body, server_.requests()[1].body);
}

}  // namespace
}  // namespace velk::testing
