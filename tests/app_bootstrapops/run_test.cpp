// Bootstrap runs and bootstrap doctors against a private home and a real git repository, with a
// cheap key derivation.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "app/bootstrapops/bootstrap.hpp"
#include "app/cli/vault_access.hpp"
#include "base/proc.hpp"
#include "store/errors.hpp"
#include "support/cheap_kdf.hpp"
#include "support/support.hpp"

namespace velk::app::bootstrapops {
namespace {

namespace fs = std::filesystem;

// Keeps each test's vault, user directory and configuration under one temporary directory. SetUp
// creates the user directory and an empty git repository but not the vault home, so a test starts
// without a vault and vaultExists() tells whether a run made one. The dependencies are the real
// functions, bound to the environment with the cheap key derivation.
class BootstrapRun : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("VELK_HOME", (root() / "home").string());
    env_.Set("HOME", (root() / "user").string());
    env_.Set("XDG_CONFIG_HOME", (root() / "config").string());
    env_.Set("VELK_MASTER_PASSWORD", "correct-horse-battery");
    // Removes the variable, so a socket set in the developer's shell cannot reach the run.
    env_.Set("VELK_SOCKET", std::nullopt);
    fs::create_directories(root() / "user");
    repo_ = root() / "repo";
    fs::create_directories(repo_);
    base::SpawnOptions git;
    git.path = "/usr/bin/git";
    git.argv = {"git", "init", "-q", repo_.string()};
    // Git gets just these two variables. HOME points into the temporary directory, which keeps the
    // user's own git configuration out of the new repository.
    git.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + (root() / "user").string()};
    auto run = base::RunCapture(base::Context::Background(), git, "");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // repository. Testing exited first separates a normal exit from an end by signal.
    ASSERT_TRUE(run && run->status.exited && run->status.code == 0);
    deps_.Verify = [this](bool enabled, const profiles::Profile& profile) {
      return bootstrapVerification(enabled, profile, machine_);
    };
    // Passes on whatever arguments the caller gives and appends the test environment, so the root
    // is resolved with the same settings as the run.
    deps_.CanonicalRoot = [this](const auto&... a) {
      return store::CanonicalProjectRoot(a..., machine_);
    };
    deps_.ResolveBindingView = [](store::Handle& h, const base::Context& ctx,
                                  std::string_view root) {
      return h.ResolveBindingView(ctx, root);
    };
  }

  // Runs a bootstrap command line; the output (JSON when asked) lands in `out_`.
  base::Error bootstrap(std::vector<std::string> args, const std::string& input = "") {
    std::istringstream in(input);
    // Emptied before each run, so a test that checks for empty output after a failure does not see
    // what an earlier run printed.
    out_.str("");
    return bootstrapCommandWithInputAndDeps(base::Context::Background(), args, in, out_, deps_,
                                            machine_);
  }

  // Only of use after a run with --json, as the plain report does not parse.
  base::Json outJson() const {
    std::string text = out_.str();
    return base::Json::parse(text);
  }

  fs::path root() const { return fs::path(dir_.path()); }

  bool vaultExists() const { return fs::exists(root() / "home" / "vault.json.enc"); }

  testsupport::TempDir dir_{"velk-bootstrap-test"};
  testsupport::EnvGuard env_;
  fs::path repo_;
  bootstrapDeps deps_;
  const base::Environment machine_ = testsupport::CheapKdf(base::Environment::System());
  std::ostringstream out_;
};

TEST_F(BootstrapRun, CreatesBindsImportsAndReportsOnce) {
  // One pass through the whole path: "-" reads two assignments from the input, the "export "
  // prefix is dropped from the second, and --bind-imports gives both items aliases without naming
  // them on the command line.
  base::Error err = bootstrap({"--profile", "codex-cli", "--project-root", repo_.string(),
                               "--import", "-", "--bind-imports", "--json"},
                              "API_KEY=supersecretvalue\nexport OTHER=anothervalue\n");
  ASSERT_FALSE(err) << err.message();
  base::Json first = outJson();
  EXPECT_EQ(first["init_state"], "created");
  EXPECT_EQ(first["hooks_enabled"], true);
  EXPECT_EQ(first["binding"]["hook_installed"], true);
  EXPECT_EQ(first["bound_aliases"], (base::Json{{"secret_01", "API_KEY"}, {"secret_02", "OTHER"}}));
  EXPECT_EQ(first["imported"].size(), 2u);
  EXPECT_EQ(first["import_previews"][0]["source"], "stdin");
  EXPECT_EQ(first["visible"].size(), 2u);
  EXPECT_EQ(first["notes"].size(), 4u);
  EXPECT_EQ(first["verification"]["surface"], "velk agent mcp codex-cli");
  EXPECT_TRUE(first.contains("release_gate")) << "a shipped profile always carries its gate";
  EXPECT_EQ(out_.str().find("supersecretvalue"), std::string::npos) << "a value was printed";
  // Looks for the hook on disk, so hook_installed above is backed by a real file.
  EXPECT_TRUE(fs::exists(repo_ / ".git" / "hooks" / "pre-commit"));

  // The second run meets the vault and binding of the first. It imports nothing and names one of
  // the two items, so bound_aliases lists that item alone.
  err = bootstrap({"--profile", "codex-cli", "--project-root", repo_.string(), "--bind-item",
                   "API_KEY", "--default-policy", "access", "--json"});
  ASSERT_FALSE(err) << err.message();
  base::Json second = outJson();
  EXPECT_EQ(second["init_state"], "existing");
  EXPECT_EQ(second["bound_aliases"], (base::Json{{"secret_01", "API_KEY"}}))
      << "the alias the binding already had is reused";
  EXPECT_EQ(second["binding"]["default_capture_policy"], "access");
  // The same id under a changed policy shows that the binding was updated and not replaced by a
  // new one.
  EXPECT_EQ(second["binding"]["id"], first["binding"]["id"]);
  // Without an import the key is left out altogether; a reader of the report has to test for it.
  EXPECT_FALSE(second.contains("imported"));
}

TEST_F(BootstrapRun, MissingPasswordOrWeakPasswordCreatesNothing) {
  env_.Set("VELK_MASTER_PASSWORD", std::nullopt);
  base::Error err = bootstrap({"--profile", "codex-cli", "--project-root", repo_.string()});
  EXPECT_EQ(err.message(),
            "vault not initialized; set VELK_MASTER_PASSWORD to let bootstrap initialize it");
  // The message carries advice, but the error still matches the store's sentinel, which callers
  // can test for without comparing text.
  EXPECT_TRUE(base::Is(err, store::ErrVaultNotInitialized));
  EXPECT_FALSE(vaultExists());

  // Eleven characters fail the password policy. The error names the flag that lifts it, and the
  // check comes before creation, so no vault file appears.
  env_.Set("VELK_MASTER_PASSWORD", "elevenchars");
  err = bootstrap({"generic", "--project-root", repo_.string()});
  EXPECT_NE(err.message().find("--skip-password-policy"), std::string::npos) << err.message();
  EXPECT_FALSE(vaultExists());
  EXPECT_EQ(out_.str(), "");

  // The same password is accepted once the policy is skipped, so the password alone caused the
  // refusal above.
  err =
      bootstrap({"generic", "--project-root", repo_.string(), "--skip-password-policy", "--json"});
  ASSERT_FALSE(err) << err.message();
  base::Json r = outJson();
  EXPECT_EQ(r["init_state"], "created");
  // Compares the complete list: a generic run gives these two notes, against four in the profile
  // run with an import.
  EXPECT_EQ(r["notes"], (base::Json{"this path is generic compatibility, not first-class profile "
                                    "support",
                                    "V1 reduces common local leaks, not malicious same-user local "
                                    "process access"}));
  EXPECT_FALSE(r.contains("release_gate"));
  EXPECT_EQ(r["verification"]["ready"], true);
}

TEST_F(BootstrapRun, FailuresStopTheRunAndKeepEarlierChanges) {
  const fs::path plain = root() / "plain";
  fs::create_directories(plain);
  // Hooks are on by default and need a git working tree. The run finds that out after it has
  // created the vault, and it does not undo that step.
  base::Error err = bootstrap({"generic", "--project-root", plain.string()});
  EXPECT_NE(err.message().find("not a git working tree"), std::string::npos) << err.message();
  EXPECT_TRUE(vaultExists()) << "the created vault stays";

  // With hooks off the same directory is accepted, and the run continues with the vault left by
  // the failed one.
  err = bootstrap({"generic", "--project-root", plain.string(), "--hooks=false", "--json"});
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(outJson()["binding"]["id"].get<std::string>().empty());

  // Uses the git repository with hooks on, so the unknown item is what stops the run.
  err = bootstrap({"generic", "--project-root", repo_.string(), "--alias", "secret_09=NOPE"});
  EXPECT_TRUE(base::Is(err, store::ErrItemNotFound)) << err.message();
  err = bootstrap({"generic", "--project-root", repo_.string(), "--bind-item", "NOPE"});
  EXPECT_TRUE(base::Is(err, store::ErrItemNotFound)) << "the stored alias still names NOPE";

  // The parser lets the empty path through as an import; it is refused when the run comes to use
  // it.
  err = bootstrap({"generic", "--project-root", plain.string(), "--hooks=false", "--import="});
  EXPECT_EQ(err.message(), "import path is required");
  EXPECT_EQ(out_.str(), "") << "nothing is printed before the result";
}

TEST_F(BootstrapRun, DoctorPreviewsWithoutWriting) {
  // With neither vault nor password the doctor still completes. What is lacking shows up as check
  // states in the report, not as an error from the command.
  env_.Set("VELK_MASTER_PASSWORD", std::nullopt);
  base::Error err = bootstrap({"doctor", "generic", "--project-root", repo_.string(), "--import",
                               "-", "--bind-imports", "--bind-item", "LATER", "--json"},
                              "A=1\nB=2\n");
  ASSERT_FALSE(err) << err.message();
  base::Json r = outJson();
  EXPECT_EQ(r["vault_status"], "would_create");
  // There is no vault to resolve a binding in, so the check is skipped, not failed.
  EXPECT_EQ(r["checks"]["binding_view"]["status"], "skip");
  EXPECT_EQ(r["checks"]["master_password"]["status"], "fail");
  EXPECT_FALSE(r["checks"].contains("release_gate"));
  EXPECT_EQ(r["checks"]["hooks"]["status"], "warn") << "hooks requested but not installed";
  EXPECT_EQ(r["notes"].size(), 5u);
  EXPECT_TRUE(r["existing_visible"].is_null());
  // Counts LATER, the item named by flag. The two entries to be imported are counted in
  // planned_imports instead, although they would be bound as well. LATER exists nowhere, which is
  // accepted while there is no vault to look it up in.
  EXPECT_EQ(r["planned_bind_count"], 1);
  EXPECT_EQ(r["planned_imports"][0], (base::Json{{"source", "stdin"},
                                                 {"format", "env"},
                                                 {"capture_mode_label", "local-import-stdin"},
                                                 {"bind_to_project", true},
                                                 {"planned_change_count", 2},
                                                 {"kinds", {{"kv", 2}}}}));
  // Counts sources, not entries: A and B came from the one input stream.
  EXPECT_EQ(r["checks"]["import_source"]["detail"],
            "doctor parsed 1 local import sources without exposing values");
  EXPECT_FALSE(vaultExists()) << "the doctor created a vault";
  EXPECT_FALSE(fs::exists(repo_ / ".git" / "hooks" / "pre-commit")) << "the doctor installed hooks";

  // The doctor needs a profile or the word generic, just as a run does.
  err = bootstrap({"doctor", "--project-root", repo_.string()});
  EXPECT_NE(err.message().find("usage: velk bootstrap --profile"), std::string::npos);
  err = bootstrap({"doctor", "--profile", "no-such-agent"});
  EXPECT_EQ(err.message(), "profile \"no-such-agent\" not found");
}

TEST_F(BootstrapRun, DoctorWithAVaultChecksItemsAndHooks) {
  // Leaves a vault behind for the doctor calls below, with no hooks in the repository.
  ASSERT_FALSE(bootstrap({"generic", "--project-root", repo_.string(), "--hooks=false"}));
  const fs::path plain = root() / "plain";
  fs::create_directories(plain);

  // This directory is neither bound nor a git tree. A run would stop at the hooks; the doctor
  // lists them as a warning, and even the failed release gate does not make the command return an
  // error.
  base::Error err =
      bootstrap({"doctor", "--profile", "codex-cli", "--project-root", plain.string(), "--json"});
  ASSERT_FALSE(err) << err.message();
  base::Json r = outJson();
  EXPECT_EQ(r["vault_status"], "existing");
  EXPECT_EQ(r["checks"]["binding_view"]["detail"], "binding view resolves with 0 visible aliases");
  EXPECT_EQ(r["checks"]["release_gate"]["status"], "fail") << "no proof outside a checkout";
  EXPECT_EQ(r["checks"]["hooks"]["status"], "warn");
  EXPECT_EQ(r["hooks"]["state"], "not_git");

  err =
      bootstrap({"doctor", "generic", "--project-root", plain.string(), "--hooks=false", "--json"});
  ASSERT_FALSE(err) << err.message();
  // Hooks that are not wanted are skipped, although the directory is still no git tree.
  EXPECT_EQ(outJson()["checks"]["hooks"]["status"], "skip");

  // With a vault to look in, an unknown item ends the doctor with an error and no report.
  err = bootstrap({"doctor", "generic", "--project-root", repo_.string(), "--bind-item", "NOPE"});
  EXPECT_EQ(err.message(), "item not found");
  EXPECT_EQ(out_.str(), "");

  // Once a vault exists, a missing password is an error, because the vault cannot be opened;
  // without a vault it was a failed check in a finished report.
  env_.Set("VELK_MASTER_PASSWORD", std::nullopt);
  err = bootstrap({"doctor", "generic", "--project-root", repo_.string()});
  EXPECT_NE(err.message().find("VELK_MASTER_PASSWORD is not set"), std::string::npos)
      << err.message();
}

}  // namespace
}  // namespace velk::app::bootstrapops
