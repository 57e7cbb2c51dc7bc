/*
 * Checks the text and JSON output of the version command with a fixed version and a PATH whose
 * only velk shadows the supposed running copy. The helper run returns standard output and hands
 * the command's error back through a pointer, so a test can look at both. The shadowing is there
 * in every test, but its advice is expected only from verbose runs.
 */
#include "app/version_command.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/cli/global_flags.hpp"
#include "app/cli/path_diagnostics.hpp"
#include "base/environment.hpp"
#include "daemonclient/version.hpp"
#include "support/invocation.hpp"
#include "support/support.hpp"

namespace velk::app {
namespace {

class VersionCommandTest : public ::testing::Test {
 protected:
  VersionCommandTest() {
    // A running copy that another, earlier copy on PATH shadows.
    auto realGetenv = env_.processes.Getenv;
    // This file does not exist; the advice needs only its path.
    env_.processes.Executable = [] { return base::Result<std::string>("/nonexistent/run/velk"); };
    // The original getter is captured by value, because calling env_.processes.Getenv from inside
    // its own replacement would recurse without end. dir_ is still empty at this point and is read
    // through this later, after SetUp has filled it.
    env_.processes.Getenv = [this,
                             realGetenv](std::string_view name) -> std::optional<std::string> {
      if (name == "PATH") return dir_;
      // Reported as unset so that a setting on the machine cannot turn the diagnostics off.
      if (name == "VELK_SKIP_PATH_DIAGNOSTICS") return std::nullopt;
      return realGetenv(name);
    };
  }
  void SetUp() override {
    dir_ = tmp_.path();
    std::ofstream(dir_ + "/velk") << "#!/bin/sh\n";
    chmod((dir_ + "/velk").c_str(), 0755);
  }
  testsupport::TempDir tmp_{"velk-version"};
  std::string dir_;

  // err must point to a valid error, since it is assigned on every call. Text written to the error
  // stream is dropped.
  std::string run(const std::vector<std::string>& args, cli::globalFlags flags, base::Error* err) {
    std::istringstream in;
    std::ostringstream out, errOut;
    *err = testsupport::Invoke(versionCommand, env_,
                               cli::contextWithGlobalFlags(base::Context::Background(), flags),
                               args, in, out, errOut);
    return out.str();
  }

 private:
  // Member initializers run before the constructor body, so the version override is in place when
  // the body adds its own callbacks. The blanks around 2.0.0 must not reach the output.
  base::Environment env_ = [] {
    base::Environment env = base::Environment::System();
    env.processes.VersionOverride = [] { return std::optional<std::string>(" 2.0.0 "); };
    return env;
  }();
};

TEST_F(VersionCommandTest, JsonRecordHasSchemaFirstAndSortedKeys) {
  base::Error err;
  std::string own = run({"--json"}, {}, &err);
  ASSERT_FALSE(err);
  cli::globalFlags json;
  json.json = true;
  // The global flag and the command's own flag must give the same bytes.
  EXPECT_EQ(run({}, json, &err), own);
  ASSERT_EQ(own.back(), '\n');
  // ordered_json keeps the keys as they were printed; plain json would sort them and hide a wrong
  // order.
  auto doc = nlohmann::ordered_json::parse(own);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"_schema", "arch", "build_date", "commit", "format_version",
                                      "os", "toolchain", "upgrade_trust_roots", "version"}));
  EXPECT_EQ(doc["_schema"], 1);
  EXPECT_EQ(doc["version"], "2.0.0");
  EXPECT_EQ(doc["os"], "linux");
  EXPECT_EQ(doc["format_version"], 1);
  EXPECT_EQ(doc["upgrade_trust_roots"], false);
}

TEST_F(VersionCommandTest, VerboseAddsKdfDefaultsAndPathAdvice) {
  base::Error err;
  cli::globalFlags flags;
  flags.verbose = true;
  flags.json = true;
  auto doc = nlohmann::json::parse(run({}, flags, &err));
  EXPECT_EQ(doc["default_kdf"], "argon2id");
  EXPECT_EQ(doc["default_kdf_iterations"], 600000);
  EXPECT_EQ(doc["default_kdf_memory_kib"], 65536);
  const std::string warning = "this velk executable is shadowed by " + dir_ +
                              "/velk; move /nonexistent/run earlier in PATH or remove the earlier "
                              "binary, then run hash -r";
  EXPECT_EQ(doc["path_diagnostics"]["warning"], warning);
  EXPECT_EQ(doc["path_diagnostics"]["shadowed"], true);
  flags.json = false;
  // In text form the warning follows the version on standard output, on a line of its own.
  EXPECT_EQ(run({}, flags, &err), "2.0.0\nwarning: " + warning + "\n");
  EXPECT_EQ(run({}, {}, &err), "2.0.0\n");
  // JSON alone does not bring the diagnostics in; that takes verbose.
  flags.json = true;
  flags.verbose = false;
  EXPECT_FALSE(nlohmann::json::parse(run({}, flags, &err)).contains("path_diagnostics"));
}

TEST_F(VersionCommandTest, Misuse) {
  base::Error err;
  EXPECT_EQ(run({"extra"}, {}, &err), "");
  EXPECT_EQ(err.message(), "usage: velk version [--json]");
  // A bad boolean is reported with the value as typed.
  run({"--json=maybe"}, {}, &err);
  EXPECT_EQ(err.message(), R"(invalid boolean value "maybe" for -json: parse error)");
}

}  // namespace
}  // namespace velk::app
