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

// A VERSION file comes from whatever directory the command runs in and its text reaches the
// terminal: one holding control characters or other non-printable text is passed over like a
// blank one, and the search goes on upward.
TEST_F(VersionStringTest, VersionFileWithControlCharactersIsPassedOver) {
  struct Case {
    std::string name;
    std::string contents;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"terminal escapes", "1.0.0\x1b]0;pwned\a\x1b[2J\n", "1.7.0"},
      {"escape only", "\x1b[31m", "1.7.0"},
      {"inner tab", "1.0.0\t2", "1.7.0"},
      {"inner newline", "1.0.0\n2.0.0", "1.7.0"},
      {"carriage return", "1.0.0\rgotcha", "1.7.0"},
      {"nul", std::string("1.0.0\0x", 7), "1.7.0"},
      {"delete", "1.0.0\x7f", "1.7.0"},
      {"C1 control", "1.0.0\xc2\x9b[2J", "1.7.0"},
      {"bidi override", "1.0.0\xe2\x80\xae", "1.7.0"},
      {"invalid UTF-8", "1.0.0\xff", "1.7.0"},
      {"surrounding white space trimmed", "\t 2.0.0-rc.1+build.5 \r\n", "2.0.0-rc.1+build.5"},
      {"printable non-ASCII", "2.0.0-\xc3\xa9t\xc3\xa9", "2.0.0-\xc3\xa9t\xc3\xa9"},
  };
  build_ = "dev";
  files_["/src/velk/VERSION"] = "1.7.0\n";
  for (const Case& c : cases) {
    files_["/src/velk/apps/server/VERSION"] = c.contents;
    EXPECT_EQ(VersionString(), c.want) << c.name;
  }
  files_.erase("/src/velk/VERSION");
  files_["/src/velk/apps/server/VERSION"] = "1.0.0\x1b[2J";
  EXPECT_EQ(VersionString(), "0.0.0-dev");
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
