// A vault in a temporary home and the secret family's record over it: the command line's own
// fill, with the vault opened from the test's store, the project context, the binding step and
// the audit trail under the test's control.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "../store/vault_fixture.hpp"
#include "app/secretops/secret_cmd.hpp"
#include "app/secretops/secretops.hpp"
#include "app/wiring.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"

namespace velk::app::secretops::testing {

// Outcome of one command line: err is the error SecretCommand returned and tests false on success,
// while err_ is the text the command wrote to its error stream.
struct CommandRun {
  base::Error err;
  std::string out;
  std::string err_;
};

// One audit call as the command made it. Type and details are copied because the callback receives
// them as a view and a reference.
struct AuditCall {
  std::string type;
  base::Json details;
};

class SecretFamilyTest : public store::testing::VaultTest {
 protected:
  // The default dependencies go in first and the overrides after them, so the replaced members
  // win. The lambdas capture this and read the flags when called, so a test can change inRepo_,
  // yes_ or ensureErr_ after SetUp and before run.
  void SetUp() override {
    InitAndOpen();
    root_ = base::JoinPath(dir_.path(), "project");
    ASSERT_FALSE(env_.files.MkdirAll(root_, 0700));
    deps_ = defaultSecretDeps(env_);
    fillSecretPromptDeps(deps_, env_);
    deps_.OpenVault = [this](const base::Context& ctx) {
      // Counting each open lets a test show that a command was refused before it reached the
      // vault.
      ++opens_;
      return store_.OpenWithPassword(ctx, store::testing::kPassword);
    };
    deps_.SecretProjectContext = [this](const base::Context&, std::string_view) {
      return base::Result<ProjectContext>(ProjectContext{root_, inRepo_});
    };
    deps_.EnsureProjectBindingExplicit = [this](const base::Context&, store::Handle&,
                                                std::string_view root) {
      // The root is recorded before ensureErr_ is looked at, so a binding that fails still shows
      // in ensured_.
      ensured_.push_back(std::string(root));
      if (ensureErr_) return base::Result<EnsuredBinding>(base::Fail(ensureErr_));
      return base::Result<EnsuredBinding>(EnsuredBinding{});
    };
    deps_.PromptIsInteractive = [this](const PromptPtr&) { return interactive_; };
    deps_.GlobalFlagsYes = [this](const base::Context&) { return yes_; };
    deps_.ActorLabel = [] { return std::string("tester"); };
    deps_.AppendAuditCLI = [this](std::string_view type, const base::Json& details) {
      audits_.push_back({std::string(type), details});
    };
  }

  // Runs one command in process on string streams, with input as its whole standard input. With no
  // input given, the command meets end of input at its first read.
  CommandRun run(const std::vector<std::string>& args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    CommandRun r;
    r.err = SecretCommand(base::Context::Background(), args, in, out, deps_, err, env_);
    r.out = out.str();
    r.err_ = err.str();
    return r;
  }

  // The live item as a fresh open of the vault file sees it.
  base::Result<store::Item> stored(std::string_view name) {
    auto h = store_.OpenWithPassword(base::Context::Background(), store::testing::kPassword);
    if (!h) return base::Fail(h.error());
    return h->GetItem(name);
  }
  // Failures come back as text in angle brackets, so a comparison with an expected value fails
  // with the reason in its message instead of dereferencing an error or a null value.
  std::string storedValue(std::string_view name) {
    auto item = stored(name);
    if (!item) return "<" + item.error().message() + ">";
    return item->Value ? item->Value->str() : "<null>";
  }
  // Opens through the store directly, so handles taken by the test itself do not count in opens_.
  store::Handle open() {
    return std::move(
        *store_.OpenWithPassword(base::Context::Background(), store::testing::kPassword));
  }

  Deps deps_;
  std::string root_;
  int opens_ = 0;
  bool inRepo_ = false;
  bool interactive_ = false;
  bool yes_ = false;
  base::Error ensureErr_;
  std::vector<std::string> ensured_;
  std::vector<AuditCall> audits_;
};

}  // namespace velk::app::secretops::testing
