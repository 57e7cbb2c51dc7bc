// Brokered execution: the order of checks, the batch it authorizes, what the runner receives,
// manifest targets and their review gate; one run through the real runner.
#include "brokerops/execute.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.hpp"
#include "brokerops/authorization_error.hpp"
#include "base/text.hpp"
#include "broker_fixture.hpp"

namespace velk::brokerops {
namespace {

using namespace std::chrono_literals;

// Target `test` delivers through the environment and has a `root` of its own. Target `ios`
// delivers into a file inside the workspace, which ExpandExecutionTarget refuses. The root is
// relative to the project: "app" reaches the runner as project_ + "/app".
constexpr std::string_view kManifest = R"({
  "version": "v1",
  "references": [{"alias": "secret_01", "item": "API_KEY"}],
  "requirements": [{"ref": "secret_01", "kind": "kv", "required": true, "classification": "secret"}],
  "targets": [
    {"name": "test", "root": "app", "command": ["./test.sh"],
     "literal_env": {"MODE": "ci"},
     "delivery": [{"as": "env", "name": "API_KEY", "ref": "secret_01"}]},
    {"name": "ios", "command": ["xcodebuild"],
     "delivery": [{"as": "xcconfig", "name": "KEY", "ref": "secret_01",
                   "output": "Config/app.xcconfig"}]}
  ]
})";

// Records what the authorizer and the runner were given.
class ExecuteTest : public testing::BrokerTest {
 protected:
  // Builds a request whose hooks stay inside the fixture. Authorize answers each reference `x`
  // with the value `value-x`, in the order asked, and RunnerExecute stores its input instead of
  // starting a process. Env, Files, LiteralEnv and Target stay empty for the test to fill. The
  // hooks capture `this`, so the request must not outlive the fixture.
  ExecuteRequest Request() {
    ExecuteRequest r;
    r.Handle = &h();
    r.BindingID = "binding";
    r.ProjectRoot = project_;
    r.SessionToken = "token";
    r.Argv = {"prog", "arg"};
    r.Authorize =
        [this](const base::Context&, store::Handle&, const std::string&, const std::string&,
               std::string_view, const std::vector<ReferenceAccess>& accesses, const std::string&,
               const std::string&, base::Duration) -> base::Result<std::vector<store::Item>> {
      ++authorizeCalls_;
      accesses_ = accesses;
      std::vector<store::Item> items;
      for (const ReferenceAccess& a : accesses) {
        store::Item item;
        item.Name = "item-" + a.Reference;
        item.Value = "value-" + a.Reference;
        items.push_back(item);
      }
      // Leaves the reply one item shorter than the batch, so that Execute meets an answer that
      // does not match its request.
      if (dropOne_ && !items.empty()) items.pop_back();
      return items;
    };
    r.RunnerExecute = [this](const base::Context&, const runner::Input& in) {
      ++runnerCalls_;
      input_ = in;
      runner::Result res;
      // A nonzero exit code beside an empty error: the pair carries them separately, so a child
      // that failed can be told from a run that could not be made.
      res.ExitCode = 2;
      return std::pair<runner::Result, base::Error>{res, {}};
    };
    return r;
  }
  // An Error converts to true when it holds a failure, hence ASSERT_FALSE. A failed assertion
  // leaves only this helper, and the calling test would go on without a manifest.
  void WriteManifest() {
    ASSERT_FALSE(base::WriteFileAtomic(project_ + "/.velk.manifest.json", kManifest));
  }

  int authorizeCalls_ = 0;
  int runnerCalls_ = 0;
  // Read when the hook is called, not when it is built, so a test may set it after Request() has
  // returned.
  bool dropOne_ = false;
  std::vector<ReferenceAccess> accesses_;
  runner::Input input_;
};

TEST_F(ExecuteTest, AccessesSortedEnvThenFiles) {
  ExecuteRequest r = Request();
  // Written with B first; the batch must still come out as A, then B, with the file after both.
  r.Env = {{"B", "ref_b"}, {"A", "ref_a"}};
  r.Files = {{"Z", "ref_z"}};
  // A literal is its own value, so it adds no access to the batch, yet it reaches the child beside
  // the delivered variables.
  r.LiteralEnv = {{"MODE", "dev"}};
  auto res = Execute(base::Background(), r);
  ASSERT_TRUE(res) << res.error().message();
  // The operation follows the way of delivery: "run" for a variable, "inject" for a file.
  const std::vector<ReferenceAccess> want = {
      {"ref_a", "run"}, {"ref_b", "run"}, {"ref_z", "inject"}};
  EXPECT_EQ(accesses_, want);
  ASSERT_EQ(res->Items.size(), 3u);
  // Index 2 is the file's reference in the batch too: the items keep the order of the accesses.
  EXPECT_EQ(res->Items[2].Name, "item-ref_z");
  EXPECT_EQ(res->Result.ExitCode, 2);  // a failing child is no error here
  // Destinations are the keys, and each reference has been replaced by its item's value. MODE
  // joins the same map, which is why a name shared by env and literal_env has to be refused.
  const std::map<std::string, base::SecretString> wantEnv = {
      {"A", "value-ref_a"}, {"B", "value-ref_b"}, {"MODE", "dev"}};
  EXPECT_EQ(input_.Env, wantEnv);
  EXPECT_EQ(input_.Files, (std::map<std::string, base::SecretString>{{"Z", "value-ref_z"}}));
  EXPECT_EQ(input_.ProjectRoot, project_);
  EXPECT_EQ(input_.Command, r.Argv);
}

TEST_F(ExecuteTest, ChecksStopBeforeTheRunner) {
  struct Case {
    const char* name;
    std::function<void(ExecuteRequest&)> change;
    const char* want;
    // Shows how far the request got: 0 when the fixture's authorizer was not reached, 1 when it
    // answered and its answer was refused.
    int wantAuthorizeCalls;
  };
  const Case cases[] = {
      {"literal and env share a name",
       [](ExecuteRequest& r) {
         r.Env = {{"KEY", "ref"}};
         r.LiteralEnv = {{"KEY", "x"}};
       },
       "environment destination \"KEY\" appears in both env and literal_env", 0},
      {"unreviewed target", [](ExecuteRequest& r) { r.Target.Name = "deploy"; },
       "manifest target \"deploy\" requires local review; inspect the value-free target shape, "
       "then run `velk project target review deploy`",
       0},
      {"incomplete set",
       [this](ExecuteRequest& r) {
         r.Env = {{"KEY", "ref"}};
         // One mapping asks for one item, so dropping one leaves an empty reply to a batch of one.
         dropOne_ = true;
       },
       "authorization returned an incomplete reference set", 1},
      {"authorizer error through the hook",
       [](ExecuteRequest& r) {
         // Takes the place of the counting hook, so the wanted count is 0 although an authorizer
         // does run in this case.
         r.Authorize = [](auto&&...) -> base::Result<std::vector<store::Item>> {
           return base::Fail(base::Error::New("denied"));
         };
         // base::Wrap puts its text before the cause, so "denied" comes out as "wrapped: denied".
         r.WrapAuthorizeError = [](const base::Error& e) { return base::Wrap(e, "wrapped"); };
       },
       "wrapped: denied", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters belong to the fixture, which lives through the whole table; without the reset a
    // case would see the calls of those before it.
    authorizeCalls_ = runnerCalls_ = 0;
    // Has to come before c.change(r), which sets it again for the incomplete set.
    dropOne_ = false;
    ExecuteRequest r = Request();
    c.change(r);
    auto res = Execute(base::Background(), r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.want);
    EXPECT_EQ(authorizeCalls_, c.wantAuthorizeCalls);
    // Wherever in the order the refusal happens, no child may have been started.
    EXPECT_EQ(runnerCalls_, 0);
  }
}

// An empty batch is still put to the authorizer, once, instead of going straight to the runner.
TEST_F(ExecuteTest, NoMappingsStillAuthorizes) {
  auto res = Execute(base::Background(), Request());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(authorizeCalls_, 1);
  EXPECT_TRUE(accesses_.empty());
}

// Without mappings the vault decides a stand-in "list" request; its refusal names the run.
TEST_F(ExecuteTest, ARefusedRunWithoutMappingsIsNamedARun) {
  ExecuteRequest r = Request();
  r.Authorize = [](const base::Context&, store::Handle&, const std::string&, const std::string&,
                   std::string_view, const std::vector<ReferenceAccess>&, const std::string&,
                   const std::string&, base::Duration) -> base::Result<std::vector<store::Item>> {
    AuthorizationError denied;
    denied.Reason = "project_lease_required";
    denied.Requirement = "project_lease";
    denied.Operation = std::string(store::kOperationList);
    // The typed error stays inside the Error, so base::As can open it again below and read its
    // fields.
    return base::Fail(ToError(denied));
  };
  auto res = Execute(base::Background(), std::move(r));
  ASSERT_FALSE(res);
  // The requirement "project_lease" is written "project lease" in the text, and the reason follows
  // the colon unchanged.
  EXPECT_EQ(res.error().message(), "project lease required for run: project_lease_required");
  const auto* denied = base::As<AuthorizationError>(res.error());
  ASSERT_NE(denied, nullptr);
  // The field changes along with the text, so callers that read the operation and not the message
  // see "run" as well.
  EXPECT_EQ(denied->Operation, "run");
}

// ExpandExecutionTarget turns a target's name into the mappings, literals and command of a run.
// The three arguments after the name are the caller's own env mappings, file mappings and command
// words; the first two exclude a target, the third overrides its command.
TEST_F(ExecuteTest, TargetExpansion) {
  WriteManifest();
  auto t = ExpandExecutionTarget(project_, "test", {}, {}, {}, env_);
  ASSERT_TRUE(t) << t.error().message();
  // The delivery's `name` becomes the destination and its `ref` the reference, still to be
  // authorized; no value is read at this stage.
  EXPECT_EQ(t->Env, (Mapping{{"API_KEY", "secret_01"}}));
  EXPECT_EQ(t->LiteralEnv, (Mapping{{"MODE", "ci"}}));
  EXPECT_EQ(t->Argv, (std::vector<std::string>{"./test.sh"}));
  EXPECT_EQ(t->Expansion.Name, "test");

  // The caller's words replace the target's command as a whole; they are not appended to
  // ./test.sh.
  auto own = ExpandExecutionTarget(project_, "test", {}, {}, {"make", "check"}, env_);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Argv, (std::vector<std::string>{"make", "check"}));

  // X does not clash with the target's API_KEY and is refused all the same: explicit mappings and
  // a target's are not merged.
  auto mixed = ExpandExecutionTarget(project_, "test", {{"X", "@Y"}}, {}, {}, env_);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message(),
            "target cannot be combined with explicit env or files mappings");

  // The target is found in the manifest, but its value would be written to Config/app.xcconfig in
  // the project, so it cannot be expanded for a run and the message names the command to use.
  auto xc = ExpandExecutionTarget(project_, "ios", {}, {}, {}, env_);
  ASSERT_FALSE(xc);
  EXPECT_EQ(xc.error().message(),
            "target \"ios\" contains workspace-visible delivery; use velk write-env --target");

  auto unknown = ExpandExecutionTarget(project_, "nope", {}, {}, {}, env_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown manifest target \"nope\"");

  // With an empty name the given mappings come back as they are, even though a manifest exists.
  // The empty Expansion.Name marks a run without a target, which Execute lets through without a
  // review.
  auto none = ExpandExecutionTarget(project_, "", {{"X", "@Y"}}, {}, {"cmd"}, env_);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Env, (Mapping{{"X", "@Y"}}));
  EXPECT_TRUE(none->Expansion.Name.empty());
}

// The plan both the command line and the MCP tools use: the given mappings or the target's,
// and the check of the result either way.
TEST_F(ExecuteTest, PlanExecutionTarget) {
  WriteManifest();
  struct Case {
    std::string name;
    std::string target;
    // The cases fill this by position: the second pair of braces is Env, the fourth LiteralEnv and
    // the fifth Argv.
    ExecutionTarget given;
    // Empty when the plan must succeed. The fields after it are compared only then, so the failing
    // cases leave them out.
    std::string wantErr;
    Mapping wantEnv, wantLiteral;
    std::vector<std::string> wantArgv;
  };
  const std::vector<Case> cases = {
      {"no target keeps what was given",
       "",
       {{}, {{"X", "@Y"}}, {}, {{"MODE", "dev"}}, {"cmd"}},
       "",
       {{"X", "@Y"}},
       {{"MODE", "dev"}},
       {"cmd"}},
      {"no target is still checked",
       "",
       {{}, {{"KEY", "ref"}}, {}, {{"KEY", "v"}}, {"cmd"}},
       "environment destination \"KEY\" appears in both env and literal_env"},
      {"target expands", "test", {}, "", {{"API_KEY", "secret_01"}}, {{"MODE", "ci"}}, {"./test.sh"}},
      {"own command words win",
       "test",
       {{}, {}, {}, {}, {"make"}},
       "",
       {{"API_KEY", "secret_01"}},
       {{"MODE", "ci"}},
       {"make"}},
      {"target with explicit env",
       "test",
       {{}, {{"X", "@Y"}}, {}, {}, {}},
       "target cannot be combined with explicit env or files mappings"},
      {"unknown target", "nope", {}, "unknown manifest target \"nope\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto planned = PlanExecutionTarget(project_, c.target, c.given, env_);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(planned);
      EXPECT_EQ(planned.error().message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(planned) << planned.error().message();
    EXPECT_EQ(planned->Env, c.wantEnv);
    EXPECT_EQ(planned->LiteralEnv, c.wantLiteral);
    EXPECT_EQ(planned->Argv, c.wantArgv);
    // Holds without a target too, where both names are empty.
    EXPECT_EQ(planned->Expansion.Name, c.target);
  }
}

TEST_F(ExecuteTest, ReviewGateAndExecutionRoot) {
  WriteManifest();
  auto t = ExpandExecutionTarget(project_, "test", {}, {}, {}, env_);
  ASSERT_TRUE(t);
  // With no vault handle there is no recorded review to find, so the target counts as not
  // reviewed.
  EXPECT_TRUE(
      base::As<TargetReviewRequiredError>(RequireReviewedTarget(nullptr, project_, t->Expansion)));
  // Records the review of exactly this expansion. Execute passes below because the request carries
  // the same one.
  ASSERT_FALSE(h().RecordManifestTargetReview(project_, t->Expansion));

  ExecuteRequest r = Request();
  r.Env = t->Env;
  r.LiteralEnv = t->LiteralEnv;
  // Target is what the review gate looks at, while Env and LiteralEnv are what gets delivered.
  // Argv stays the one from Request(), as a caller's own words may replace the target's.
  r.Target = t->Expansion;
  auto res = Execute(base::Background(), r);
  ASSERT_TRUE(res) << res.error().message();
  // The target's root "app" is joined to the project only for the runner. The fixture never
  // creates that directory, which the recording runner does not need.
  EXPECT_EQ(input_.ProjectRoot, project_ + "/app");

  // A changed command needs a renewed review.
  store::ManifestTargetExpansion changed = t->Expansion;
  changed.Command = std::vector<std::string>{"./other.sh"};
  // The word "renewed" tells a target that was reviewed in another shape from one never reviewed,
  // whose message stands in ChecksStopBeforeTheRunner.
  base::Error err = RequireReviewedTarget(&h(), project_, changed);
  ASSERT_TRUE(base::As<TargetReviewRequiredError>(err));
  EXPECT_EQ(err.message(),
            "manifest target \"test\" requires renewed local review after manifest changes; "
            "inspect the value-free target shape, then run `velk project target review test`");
  // Only the manifest's hash differs: still reviewed.
  store::ManifestTargetExpansion rehashed = t->Expansion;
  // So an edit elsewhere in the manifest does not cost this target its review.
  rehashed.ManifestHash = "different";
  EXPECT_FALSE(RequireReviewedTarget(&h(), project_, rehashed));
}

// The real authorizer and runner: values reach the child as variables and private files.
TEST_F(ExecuteTest, RealRunDeliversValuesAndRemovesFiles) {
  AddItem("API_KEY", "value-123456");
  // The trailing newline matters: `cat` prints the bytes as they are, and without it the path
  // echoed next would run on in lines[1].
  AddItem("CERT", "cert-bytes\n", "", "file");
  const std::string binding = Bind({{"secret_01", "API_KEY"}, {"file_01", "CERT"}});

  std::string out;
  // Gathers the child's output in `out`, which the callback holds by reference. The empty Error it
  // returns reports a successful write.
  redactor::FuncWriter sink([&](std::string_view p) {
    out += p;
    return base::Error();
  });
  // Starts from an empty request, not from Request(): with neither hook set, Execute uses the real
  // authorizer and runner.
  ExecuteRequest r;
  r.Handle = &h();
  r.BindingID = binding;
  r.ProjectRoot = project_;
  r.SessionToken = "token";
  r.ProjectScope = "once";
  r.Env = {{"KEY", "secret_01"}};
  // "@CERT" names the item itself, whereas KEY above goes through the binding's alias secret_01,
  // so the run covers both forms of reference.
  r.Files = {{"CERT_PATH", "@CERT"}};
  // Prints four lines: the value, the file's content, the file's path and the working directory.
  // The path is printed so that the test can look for the file once the child has ended.
  r.Argv = {"/bin/sh", "-c", "echo \"$KEY\"; cat \"$CERT_PATH\"; echo \"$CERT_PATH\"; pwd"};
  r.RunnerInput.Stdout = &sink;
  r.RunnerInput.Paths = paths_;
  auto res = Execute(base::Background(), r);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->Result.ExitCode, 0);
  std::vector<std::string> lines = base::Split(out, "\n");
  // An ASSERT, because the indexes 0 to 3 below would otherwise read past the end.
  ASSERT_GE(lines.size(), 4u) << out;
  EXPECT_EQ(lines[0], "value-123456");
  EXPECT_EQ(lines[1], "cert-bytes");
  // An exact comparison works because the fixture makes the scratch directory canonical; a link in
  // its path could make `pwd` print another spelling.
  EXPECT_EQ(lines[3], project_);
  // The child could read this path while it ran, as lines[1] proves, so its absence now means that
  // the file was removed and not that it never existed.
  EXPECT_FALSE(std::filesystem::exists(lines[2])) << lines[2];
}

}  // namespace
}  // namespace velk::brokerops
