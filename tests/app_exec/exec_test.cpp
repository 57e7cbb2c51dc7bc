// The run and inject commands in process: a scratch home with a cheap vault, a real git
// project, a daemon server in this process and the real runner.
#include "app/execops/exec.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "app/cli/command_helpers.hpp"
#include "app/cli/errors.hpp"
#include "audit/log.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/proc.hpp"
#include "broker/rpc_server.hpp"
#include "brokered_project_fixture.hpp"
#include "brokerops/authorization_error.hpp"
#include "daemonclient/client.hpp"
#include "daemonclient/socket.hpp"
#include "paths/paths.hpp"
#include "store/store.hpp"
#include "support/real_machine.hpp"

namespace velk::app::execops {
namespace {

using testsupport::RealMachine;

namespace fs = std::filesystem;

// SeedVault stores this as the value of API_KEY, and the redaction test also types it as a plain
// argument, so one constant serves both the output check and the audit check. It is 16 bytes long,
// which base64 turns into 24 characters on a single line.
constexpr char kValue[] = "s3cr3t-value-123";

// Result of one in-process command. An error that tests false means success, and the two streams
// are kept apart because the plan and notices go to the error stream while the child's output goes
// to the other.
struct Outcome {
  base::Error err;
  std::string out, errText;
};

// Runs the commands against the daemon server that the base fixture starts: Run sends arguments
// through the command code and the shared starter, and Events reads back what was logged under the
// same paths. GoogleTest builds a new fixture for each test, so event counts and the starter's
// counter begin at zero in each one, but they add up over several Run calls inside one test.
class ExecCommandTest : public BrokeredProjectTest {
 protected:
  ExecCommandTest() : BrokeredProjectTest("velk-exec") {}
  // Three items are stored but only two are bound to the project. HIDDEN stays unbound so that a
  // test can tell an item that exists but is not exposed from a name such as NOPE that the vault
  // does not hold. The bound items can be named by item, as in @API_KEY, or by alias, as in
  // secret_01. A failed assertion here only leaves this function; SetUp then checks for the
  // failure and stops before it starts the server.
  void SeedVault(store::Handle& h) override {
    ASSERT_TRUE(h.UpsertItem("API_KEY", "kv", kValue, {}));
    ASSERT_TRUE(h.UpsertItem("HIDDEN", "kv", "hidden-value-999", {}));
    ASSERT_TRUE(h.UpsertItem("CERT", "file", "cert-contents-777", {}));
    auto b = h.UpsertBinding(base::Background(), project_,
                             {{"secret_01", "API_KEY"}, {"file_01", "CERT"}}, "auto", false);
    ASSERT_TRUE(b) << b.error().message();
  }

  // Runs one command to its end and collects its error and both streams. Unless the arguments
  // already name a project root, the scratch project is passed as one.
  Outcome Run(std::vector<std::string> args, bool inject = false) {
    if (std::find(args.begin(), args.end(), "--project-root") == args.end()) {
      // The flag goes in front because arguments may contain "--", and whatever follows that
      // belongs to the child command. Appended at the end, it would be handed to the child.
      args.insert(args.begin(), {"--project-root", project_});
    }
    std::ostringstream out, err;
    // Built anew for each call, since the dependencies are moved into the command below.
    execDeps deps = defaultExecDeps(machine_);
    deps.RunnerStdin = -1;
    cli::clearAuditHMACKey(machine_);  // as every command-line process starts
    Outcome o;
    o.err = executeCommandWithDeps(base::Background(), args, out, err,
                                   {inject, starter_, std::move(deps)}, machine_);
    o.out = out.str();
    o.errText = err.str();
    return o;
  }

  // Reads the log afresh and returns the events of one type in log order. A failed read is
  // recorded as a test failure and gives an empty list, so a test that expects no events still
  // fails when the log can't be read.
  std::vector<audit::Event> Events(std::string_view type) {
    auto events = audit::NewForPaths(paths_, machine_)->Events();
    EXPECT_TRUE(events);
    std::vector<audit::Event> out;
    // The conditional yields a temporary vector, which the range-for keeps alive until the loop
    // ends.
    for (auto& e : events ? *events : std::vector<audit::Event>{}) {
      if (e.Type == type) out.push_back(e);
    }
    return out;
  }
};

// The child prints the secret as it is, then in base64, then the master password variable. The
// last argument is the secret typed in the clear: sh takes it as $0 and the script ignores it, so
// it matters only for the audit check.
TEST_F(ExecCommandTest, RunRedactsEveryFormAndAudits) {
  Outcome o =
      Run({"--env", "KEY=@API_KEY", "--grant-project", "once", "--", "sh", "-c",
           "echo \"$KEY\"; printf %s \"$KEY\" | base64; echo \"$VELK_MASTER_PASSWORD\"", kValue});
  ASSERT_FALSE(o.err) << o.err.message();
  // The third line is empty: the fixture sets VELK_MASTER_PASSWORD for the command, yet the child
  // sees no value for it.
  EXPECT_EQ(o.out, "[REDACTED]\n[REDACTED_B64]\n\n");
  EXPECT_EQ(o.out.find(kValue), std::string::npos);
  EXPECT_EQ(o.errText, "");  // --project-root given: no notice

  auto redact = Events("redact");
  // Two forms of the value were masked, but they belong to one item and one run, so there is a
  // single event naming API_KEY once.
  ASSERT_EQ(redact.size(), 1u);
  EXPECT_EQ(redact[0].Details["redacted_items"], base::Json::array({"API_KEY"}));
  EXPECT_EQ(redact[0].Details["project_root"], project_);
  auto run = Events("run");
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(run[0].Details["exit_code"], 0);
  EXPECT_EQ(run[0].Details["literal_env_names"], base::Json::array());
  // The value typed on the command line does not reach the audit log.
  const base::Json& args = run[0].Details["args"];
  // The recorded arguments are sh, -c, the script and the typed value, which puts the value at
  // index 3.
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[3], "[REDACTED]");
  EXPECT_EQ(starter_->ensured, 1);
}

// The child reports on its own file: stat prints the octal mode, then echo prints the path. This
// proves the file existed while the child ran, and the path lets the test look for it again
// afterwards.
TEST_F(ExecCommandTest, InjectDeliversAPrivateFileThatIsGoneAfterwards) {
  Outcome o = Run({"--file", "CERT_PATH=file_01", "--grant-project", "once", "--", "sh", "-c",
                   "stat -c %a \"$CERT_PATH\"; echo \"$CERT_PATH\""},
                  true);
  ASSERT_FALSE(o.err) << o.err.message();
  std::istringstream lines(o.out);
  std::string mode, path;
  std::getline(lines, mode);
  std::getline(lines, path);
  // Octal 600 is read and write for the owner and nothing for group or others.
  EXPECT_EQ(mode, "600");
  EXPECT_FALSE(path.empty());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(Events("run").size(), 1u);
  // The child printed only a mode and a path, never the contents, so nothing was there to mask.
  EXPECT_TRUE(Events("redact").empty());
}

// The child's exit code appears in the message and in the audit event, while the command itself
// exits with 1 in both cases.
TEST_F(ExecCommandTest, FailingChildIsReportedAfterTheRunEvent) {
  struct Case {
    const char* script;
    const char* want;
    int wantCode;
  };
  // In the second script the shell kills itself with a signal, so it has no exit code of its own
  // and -1 is reported instead.
  const Case cases[] = {{"exit 3", "command exited with code 3", 3},
                        {"kill -9 $$", "command exited with code -1", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Both cases write to the same log, so each is measured against the count before it: 0 to 1,
    // then 1 to 2.
    size_t before = Events("run").size();
    Outcome o = Run({"--grant-project", "session", "--", "sh", "-c", c.script});
    ASSERT_TRUE(o.err);
    EXPECT_EQ(o.err.message(), c.want);
    EXPECT_EQ(cli::appErrorExitCode(o.err), 1);
    auto run = Events("run");
    ASSERT_EQ(run.size(), before + 1);
    EXPECT_EQ(run.back().Details["exit_code"], c.wantCode);
  }
}

// Each refusal is checked after classification, which supplies the code and the hint that a user
// would see. An empty wantMessage means the message is not compared.
TEST_F(ExecCommandTest, RefusalsCarryCodesAndHints) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string wantCode;
    std::string wantMessage;
    std::string wantHint;
  };
  const Case cases[] = {
      {"no lease",
       {"--env", "KEY=@API_KEY", "--", "true"},
       std::string(cli::E_GRANT_DENIED),
       "project lease required for run: project_lease_required (item \"API_KEY\")",
       "retry the same command with --grant-project once after approving this operation"},
      {"not exposed",
       {"--env", "KEY=@HIDDEN", "--grant-project", "once", "--", "true"},
       std::string(cli::E_USER_INPUT),
       "",
       "run `velk secret expose --project-root . HIDDEN` to expose this existing secret to the "
       "project"},
      {"unknown reference",
       {"--env", "KEY=@NOPE", "--grant-project", "once", "--", "true"},
       std::string(cli::E_USER_INPUT),
       "",
       "list the references this project can use with `velk project status`; use an exposed @NAME "
       "or repo alias. For an ordinary "
       "configuration value, use --literal-env NAME=VALUE. Reference mappings never fall back to "
       "literal values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Run(c.args);
    ASSERT_TRUE(o.err);
    auto classified = cli::classifyAppError(o.err);
    ASSERT_TRUE(classified);
    EXPECT_EQ(classified->Code, c.wantCode) << o.err.message();
    if (!c.wantMessage.empty()) {
      EXPECT_EQ(classified->Message, c.wantMessage);
    }
    EXPECT_EQ(classified->Hint, c.wantHint);
    EXPECT_EQ(o.out, "");
  }
  // Checked once after the loop: a run event left by any of the cases would show here.
  EXPECT_TRUE(Events("run").empty());
}

// Argument mistakes must be reported before a daemon is asked for. Some cases hold two problems on
// purpose, to pin which one is reported first: the inject case also has a bogus grant value, and
// the target case names a target although the project has no manifest.
TEST_F(ExecCommandTest, ChecksBeforeAnythingIsContacted) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool inject;
    std::string want;
  };
  const Case cases[] = {
      {"no command",
       {"--env", "A=@API_KEY"},
       false,
       "usage: velk run --project-root <path> [--target <name>|--env NAME=REF] [--file NAME=REF] "
       "[--literal-env NAME=VALUE] [--session-token <token>] [--grant-project "
       "once|session|window|<duration>] [--grant-secret once|session|window|<duration>] "
       "[--grant-window 15m] [--explain [--dry-run]] -- <command>"},
      {"inject without a file, before grant flags",
       {"--env", "A=@API_KEY", "--grant-project", "bogus", "--", "true"},
       true,
       "inject requires at least one --file NAME=REFERENCE mapping (use velk run for env-only "
       "delivery)"},
      {"target with mappings, before the manifest is read",
       {"--target", "deploy", "--literal-env", "MODE=x", "--", "true"},
       false,
       "--target cannot be combined with explicit --env, --file, or --literal-env mappings"},
      {"bad mapping",
       {"--env", "A", "--", "true"},
       false,
       "invalid value for flag -env: expected NAME=REFERENCE"},
      {"literal and env share a name",
       {"--env", "A=@API_KEY", "--literal-env", "A=1", "--", "true"},
       false,
       "environment destination \"A\" appears in both env and literal_env"},
      {"unknown plan format",
       {"--explain", "--explain-format", "yaml", "--", "true"},
       false,
       "unknown --explain-format \"yaml\" (want text or json)"},
      {"grant window conflict",
       {"--grant-project", "10m", "--grant-secret", "20m", "--", "true"},
       false,
       "grant durations conflict: 10m0s vs 20m0s (drop one)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Run(c.args, c.inject);
    ASSERT_TRUE(o.err);
    EXPECT_EQ(o.err.message(), c.want);
  }
  // The counter covers the whole loop, so a single daemon start in any case would make it nonzero.
  EXPECT_EQ(starter_->ensured, 0);
  EXPECT_TRUE(Events("run").empty());
}

// The plan goes to the error stream as JSON and the output stream stays empty. No command follows
// the flags, which a dry run accepts, whereas an ordinary run without one gets the usage error.
TEST_F(ExecCommandTest, DryRunPrintsThePlanOnly) {
  Outcome o = Run({"--dry-run", "--explain-format", "json", "--env", "B=@X", "--env", "A=@API_KEY",
                   "--env", "B=@API_KEY", "--literal-env", "MODE=dev", "--grant-project", "15m"});
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(o.out, "");
  auto plan = base::Parse(o.errText);
  ASSERT_TRUE(plan) << o.errText;
  EXPECT_EQ((*plan)["dry_run"], true);
  EXPECT_EQ((*plan)["command"], "run");
  // B was given twice and the later mapping wins, so the unknown @X is dropped without an error.
  EXPECT_EQ((*plan)["env_refs"], (base::Json{{"A", "@API_KEY"}, {"B", "@API_KEY"}}));
  EXPECT_EQ((*plan)["literal_env_names"], base::Json::array({"MODE"}));
  EXPECT_EQ((*plan)["project_lease"], "window");
  // The window is in nanoseconds: 15 minutes are 900 seconds, or 900 * 10^9. Giving a duration
  // instead of a word is what makes the lease kind "window".
  EXPECT_EQ((*plan)["grant_window"], 900000000000LL);
  EXPECT_EQ((*plan)["checks"].size(), 8u);
  EXPECT_EQ((*plan)["checks"]["command_execution"], "not_started");
  EXPECT_EQ(starter_->ensured, 0);
}

// Calls the command directly because Run would add --project-root, and the notice appears only
// when the root is found from the working directory. Without --dry-run, the plan is printed and
// the command still runs.
TEST_F(ExecCommandTest, ExplainThenRunWithANoticeForAnImplicitRoot) {
  std::ostringstream out, err;
  execDeps deps = defaultExecDeps(machine_);
  deps.RunnerStdin = -1;
  const std::string cwd = fs::current_path().string();
  fs::current_path(project_);
  cli::clearAuditHMACKey(machine_);
  base::Error e = executeCommandWithDeps(
      base::Background(), {"--explain", "--grant-project", "once", "--", "echo", "hi"}, out, err,
      {false, starter_, std::move(deps)}, machine_);
  // The working directory belongs to the whole process. It is restored before the first assertion,
  // since a failing ASSERT returns at once and would leave later tests inside this scratch
  // project.
  fs::current_path(cwd);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(out.str(), "hi\n");
  EXPECT_NE(err.str().find("[velk] execution plan: run\n"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("[velk] project-root resolved to " + project_ + "\n"), std::string::npos)
      << err.str();
}

// The same command line is run twice, and only the approval recorded in between turns the refusal
// into a success.
TEST_F(ExecCommandTest, TargetNeedsAReviewAndIsRecordedAfterSuccess) {
  ASSERT_FALSE(RealMachine().files.WriteFile(project_ + "/.velk.manifest.json", R"({
    "version": "v1",
    "references": [{"alias": "secret_01", "item": "API_KEY"}],
    "requirements": [{"ref": "secret_01", "kind": "kv", "required": true,
                      "classification": "secret"}],
    "targets": [{"name": "show", "command": ["sh", "-c", "echo \"$KEY\""],
                 "delivery": [{"as": "env", "name": "KEY", "ref": "secret_01"}]}]
  })",
                                             0600));
  Outcome first = Run({"--target", "show", "--grant-project", "session"});
  ASSERT_TRUE(first.err);
  EXPECT_NE(first.errText.find("manifest target \"show\" has not been locally reviewed"),
            std::string::npos)
      << first.errText;
  EXPECT_EQ(first.err.message(),
            "manifest target \"show\" requires local review; inspect the value-free target "
            "shape, then run `velk project target review show`");

  {
    // The inner scope closes this vault handle before the second run.
    auto h = store::Store::New(machine_)->OpenWithPassword(base::Background(), kPassword);
    ASSERT_TRUE(h);
    // The approval is recorded for the target as expanded from the manifest on disk, so the
    // manifest has to be written first.
    auto t = store::ExpandManifestTarget(project_, "show", machine_);
    ASSERT_TRUE(t);
    ASSERT_FALSE(h->RecordManifestTargetReview(project_, *t));
  }
  Outcome second = Run({"--target", "show", "--grant-project", "session"});
  ASSERT_FALSE(second.err) << second.err.message();
  EXPECT_EQ(second.out, "[REDACTED]\n");
  auto run = Events("run");
  // One event for two runs: the refused one left none.
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(run[0].Details["target"], "show");
  // The event names the manifest's alias, not the item API_KEY behind it.
  EXPECT_EQ(run[0].Details["target_refs"], base::Json::array({"secret_01"}));
}

// One flag object takes all the inputs in turn, so the final check also shows that rejected inputs
// leave nothing behind. Spaces around name and reference are trimmed, which makes "A= " an empty
// reference and therefore an error.
TEST(ExecHelpers, MappingFlag) {
  struct Case {
    const char* in;
    const char* wantErr;
  };
  const Case cases[] = {{"A=@X", ""},
                        {" B = secret_01 ", ""},
                        {"A", "expected NAME=REFERENCE"},
                        {"=x", "expected NAME=REFERENCE"},
                        {"A= ", "expected NAME=REFERENCE"},
                        {"A=@Y", ""}};
  mappingFlag m;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    base::Error err = m.Set(c.in);
    EXPECT_EQ(err ? err.message() : "", c.wantErr);
  }
  // The later A=@Y replaced A=@X, and the mappings are printed in name order.
  EXPECT_EQ(m.String(), "A=@Y,B=secret_01");
}

// Covers the ways a refusal is recognised: a typed authorization error inside a wrapper, a typed
// not-exposed error, and a plain error known only by its text. The hint drops the leading @ of a
// reference and shows <NAME> when the error carries no name.
TEST(ExecHelpers, WrapAuthorizeReferenceError) {
  store::ReferenceNotExposedError byRef{"@ONLY_REF", ""};
  struct Case {
    const char* name;
    base::Error in;
    std::string wantCode;
    std::string wantHint;
  };
  brokerops::AuthorizationError denied;
  denied.Reason = "secret_session_grant_required";
  // The requirement concerns the secret rather than the project, so the expected hint offers
  // --grant-secret.
  denied.Requirement = "secret_grant";
  denied.Operation = "run";
  const Case cases[] = {
      {"authorization", base::Wrap(brokerops::ToError(denied), "outer"),
       std::string(cli::E_GRANT_DENIED),
       "retry the same command with --grant-secret once after approving this operation"},
      {"not exposed by reference", byRef.AsError(), std::string(cli::E_USER_INPUT),
       "run `velk secret expose --project-root . ONLY_REF` to expose this existing secret to the "
       "project"},
      {"not exposed without names", store::ReferenceNotExposedError{}.AsError(),
       std::string(cli::E_USER_INPUT),
       "run `velk secret expose --project-root . <NAME>` to expose the existing secret to this "
       "project"},
      {"lease text", base::Error::New("x: project lease required for run: y"),
       std::string(cli::E_GRANT_DENIED),
       "retry the same command with --grant-project once after approving this operation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = cli::classifyAppError(wrapAuthorizeReferenceError(c.in));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, c.wantCode);
    EXPECT_EQ(e->Hint, c.wantHint);
  }
  // An unrelated error must come back as the same error, not as a wrapped copy.
  base::Error other = base::Error::New("disk full");
  EXPECT_TRUE(wrapAuthorizeReferenceError(other).SameAs(other));
}

// The merged list is sorted and holds an item once even when both inputs name it, as with A here.
TEST(ExecHelpers, MergeRedactedItems) {
  EXPECT_EQ(mergeRedactedItems({"B", "A"}, {"C", "A"}), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(mergeRedactedItems({}, {}).empty());
}

}  // namespace
}  // namespace velk::app::execops
