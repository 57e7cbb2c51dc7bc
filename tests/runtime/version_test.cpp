/*
 * Checks the order in which a version is chosen: a non-blank override, then the built-in version,
 * then a VERSION file found by walking up from the working directory, then "0.0.0-dev". The
 * fixture replaces the global lookup hooks with lambdas over its own fields, so a test sets fields
 * and calls VersionString(). The hooks must be put back after each test because the lambdas hold a
 * pointer to the fixture.
 */
#include "daemonclient/version.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/support.hpp"

namespace velk::runtime {
namespace {

// Swaps the lookups of VersionString for a fake override, working directory and files.
class VersionStringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {VersionOverride(), GetwdFunc, ReadFileFunc, BuildVersionFunc};
    VersionOverride() = [this] { return override_; };
    GetwdFunc = [this]() -> base::Result<std::string> {
      // An empty wd_ stands for a working directory that cannot be determined.
      if (wd_.empty()) return base::Fail(base::Error::New("getwd: no such file or directory"));
      return wd_;
    };
    ReadFileFunc = [this](const std::string& path) -> base::Result<std::string> {
      // Counted before the lookup, so attempts on missing files show up too.
      ++reads_[path];
      auto it = files_.find(path);
      if (it == files_.end()) return base::Fail(base::Error::New("open " + path + ": missing"));
      return it->second;
    };
    BuildVersionFunc = [this] { return build_; };
  }
  void TearDown() override {
    VersionOverride() = saved_.override;
    GetwdFunc = saved_.getwd;
    ReadFileFunc = saved_.read;
    BuildVersionFunc = saved_.build;
  }

  std::optional<std::string> override_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> reads_;
  std::string wd_ = "/src/velk/apps/server";
  std::string build_;

 private:
  struct {
    std::function<std::optional<std::string>()> override;
    decltype(GetwdFunc) getwd;
    decltype(ReadFileFunc) read;
    decltype(BuildVersionFunc) build;
  } saved_;
};

TEST_F(VersionStringTest, TestOverrideFirst) {
  override_ = "  3.1.4 \n";
  build_ = "2.0.0";
  EXPECT_EQ(VersionString(), "3.1.4");
  // Whitespace alone counts as no override, so the built-in version is used.
  override_ = " \t ";
  EXPECT_EQ(VersionString(), "2.0.0");
}

// The process environment never changes the version (only a test program's override does).
TEST_F(VersionStringTest, TheEnvironmentIsNotASource) {
  VersionOverride() = nullptr;
  testsupport::EnvGuard env;
  env.Set("VELK_VERSION", "3.1.4");
  build_ = "2.0.0";
  EXPECT_EQ(VersionString(), "2.0.0");
}

TEST_F(VersionStringTest, DevelopmentBuildReadsTheNearestVersionFile) {
  build_ = "dev";
  // A blank file does not end the search: /src/velk/VERSION is used next, and /VERSION is farther
  // away.
  files_["/src/velk/apps/server/VERSION"] = "  \n";
  files_["/src/velk/VERSION"] = " 1.7.0\n";
  files_["/VERSION"] = "9.9.9";
  EXPECT_EQ(VersionString(), "1.7.0");
  build_ = " ";
  EXPECT_EQ(VersionString(), "1.7.0");
}

TEST_F(VersionStringTest, SearchStopsAtTheRootAndFallsBack) {
  EXPECT_EQ(VersionString(), "0.0.0-dev");
  // Exactly one read at the root shows that the upward walk ends there.
  EXPECT_EQ(reads_["/VERSION"], 1);
  EXPECT_EQ(reads_["/src/VERSION"], 1);
  wd_.clear();
  reads_.clear();
  EXPECT_EQ(VersionString(), "0.0.0-dev");
  // Without a starting directory no path is tried at all.
  EXPECT_TRUE(reads_.empty());
}

TEST(BuildFacts, UnknownWhenNotBuiltIn) {
  EXPECT_FALSE(CommitString().empty());
  EXPECT_FALSE(BuildDateString().empty());
  EXPECT_NE(ToolchainString(), "");
}

}  // namespace
}  // namespace velk::runtime
