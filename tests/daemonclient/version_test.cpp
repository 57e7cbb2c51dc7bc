#include "daemonclient/version.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/support.hpp"

namespace velk::daemonclient {
namespace {

// The version looked up through an environment with a fake override, working directory and
// files, and the build-time version `build_`.
class VersionStringTest : public ::testing::Test {
 protected:
  VersionStringTest() {
    env_.processes.VersionOverride = [this] { return override_; };
    env_.processes.Getwd = [this]() -> base::Result<std::string> {
      if (wd_.empty()) return base::Fail(base::Error::New("getwd: no such file or directory"));
      return wd_;
    };
    env_.files.ReadFile = [this](std::string_view path) -> base::Result<std::string> {
      ++reads_[std::string(path)];
      auto it = files_.find(path);
      if (it == files_.end()) {
        return base::Fail(base::Error::New("open " + std::string(path) + ": missing"));
      }
      return it->second;
    };
  }
  std::string VersionString() const { return VersionFrom(env_, build_); }

  base::Environment env_ = base::Environment::System();
  std::optional<std::string> override_;
  std::map<std::string, std::string, std::less<>> files_;
  std::map<std::string, int> reads_;
  std::string wd_ = "/src/velk/apps/server";
  std::string build_;
};

TEST_F(VersionStringTest, TestOverrideFirst) {
  override_ = "  3.1.4 \n";
  build_ = "2.0.0";
  EXPECT_EQ(VersionString(), "3.1.4");
  override_ = " \t ";
  EXPECT_EQ(VersionString(), "2.0.0");
}

// The process environment never changes the version (only a test program's override does).
TEST_F(VersionStringTest, TheEnvironmentIsNotASource) {
  env_.processes.VersionOverride = nullptr;
  testsupport::EnvGuard env;
  env.Set("VELK_VERSION", "3.1.4");
  build_ = "2.0.0";
  EXPECT_EQ(VersionString(), "2.0.0");
}

TEST_F(VersionStringTest, DevelopmentBuildReadsTheNearestVersionFile) {
  build_ = "dev";
  files_["/src/velk/apps/server/VERSION"] = "  \n";
  files_["/src/velk/VERSION"] = " 1.7.0\n";
  files_["/VERSION"] = "9.9.9";
  EXPECT_EQ(VersionString(), "1.7.0");
  build_ = " ";
  EXPECT_EQ(VersionString(), "1.7.0");
}

TEST_F(VersionStringTest, SearchStopsAtTheRootAndFallsBack) {
  EXPECT_EQ(VersionString(), "0.0.0-dev");
  EXPECT_EQ(reads_["/VERSION"], 1);
  EXPECT_EQ(reads_["/src/VERSION"], 1);
  wd_.clear();
  reads_.clear();
  EXPECT_EQ(VersionString(), "0.0.0-dev");
  EXPECT_TRUE(reads_.empty());
}

TEST(BuildFacts, UnknownWhenNotBuiltIn) {
  EXPECT_FALSE(CommitString().empty());
  EXPECT_FALSE(BuildDateString().empty());
  EXPECT_NE(ToolchainString(), "");
}

}  // namespace
}  // namespace velk::daemonclient
