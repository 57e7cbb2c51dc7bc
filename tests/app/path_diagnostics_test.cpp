/*
 * Runs the PATH diagnostics over real files in a scratch directory and checks the candidates
 * found, the shadowed and newer flags and the exact warning text. A test sets the running
 * executable, PATH and skip switch as plain fields, then calls detect, whose environment callbacks
 * read those fields; changing a field between two calls is enough to set up the next case. The
 * last two tests cover the version helpers on their own, without files.
 */
#include "app/cli/path_diagnostics.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/cli/version_parts.hpp"
#include "base/environment.hpp"
#include "support/support.hpp"

namespace velk::app {
namespace {

namespace fs = std::filesystem;

// A scratch directory with executable `velk` files; the running executable and PATH are
// pointed into it through the environment the diagnostics are given.
class PathDiagnosticsTest : public ::testing::Test {
 protected:
  // Expected paths are joined by hand from root_, so it is cleaned first; a doubled or trailing
  // slash would break the exact text comparisons.
  void SetUp() override { root_ = base::Clean(tmp_.path()); }

  // Creates an executable file (or a plain one) at root/rel.
  std::string file(const std::string& rel, bool executable = true) {
    fs::path p = fs::path(root_) / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the file exists on disk before
    // chmod. The script prints no version: a version expected for a candidate comes from its path
    // or from the one passed to detect.
    std::ofstream(p) << "#!/bin/sh\n";
    chmod(p.c_str(), executable ? 0755 : 0644);
    return p.string();
  }
  std::string dir(const std::string& rel) { return root_ + "/" + rel; }

  testsupport::TempDir tmp_{"velk-pathdiag"};
  std::string root_;
  std::string path_;
  std::string exe_;
  // Empty means the variable is unset; a string of blanks is still handed to the diagnostics.
  std::string skip_;

  // The diagnostics over this fixture's PATH, skip switch and running executable.
  cli::velkPathDiagnostics detect(std::string_view runningVersion) {
    base::Environment env = base::Environment::System();
    env.processes.Getenv = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "PATH") return path_;
      if (name == "VELK_SKIP_PATH_DIAGNOSTICS" && !skip_.empty()) return skip_;
      // Other variables read as unset, so the settings of the machine running the tests stay out
      // of the result.
      return std::nullopt;
    };
    env.processes.Executable = [this] { return base::Result<std::string>(exe_); };
    return cli::detectVelkPathDiagnostics(runningVersion, env);
  }
};

TEST_F(PathDiagnosticsTest, OnlyTheRunningCopy) {
  exe_ = file("a/velk");
  // Besides a, this PATH holds an empty entry, a directory that was never created (dir only builds
  // the name) and a single blank. None of them may add a candidate or fail the search.
  path_ = dir("a") + "::" + dir("empty") + ": ";
  auto d = detect("1.0.0");
  EXPECT_EQ(d.executable, exe_);
  EXPECT_EQ(d.first, exe_);
  ASSERT_EQ(d.candidates.size(), 1u);
  // The path a/velk carries no version, so the running copy takes the one given to detect.
  EXPECT_EQ(d.candidates[0].version, "1.0.0");
  EXPECT_FALSE(d.shadowed);
  EXPECT_EQ(d.warning, "");
}

TEST_F(PathDiagnosticsTest, SymlinkToTheRunningCopyIsTheSameFile) {
  exe_ = file("real/velk");
  fs::create_directories(dir("links"));
  fs::create_symlink(exe_, dir("links/velk"));
  path_ = dir("links") + ":" + dir("real");
  auto d = detect("1.0.0");
  ASSERT_EQ(d.candidates.size(), 1u);
  // Both PATH entries lead to one file, so it is listed once, under the spelling that PATH reaches
  // first.
  EXPECT_EQ(d.candidates[0].path, dir("links/velk"));
  EXPECT_FALSE(d.shadowed);
  EXPECT_EQ(d.warning, "");
}

TEST_F(PathDiagnosticsTest, ShadowedWhenNotFirstOrAbsent) {
  exe_ = file("run/velk");
  file("other/velk");
  file("plain/velk", false);
  fs::create_directories(dir("isdir/velk"));
  // A file without the execute bit and a directory named velk both come earlier but do not count,
  // which leaves other/velk as the first hit. The running copy's directory is not on PATH at all,
  // and that also counts as shadowed.
  path_ = dir("plain") + ":" + dir("isdir") + ":" + dir("other");
  auto d = detect("1.0.0");
  ASSERT_EQ(d.candidates.size(), 1u);
  EXPECT_TRUE(d.shadowed);
  EXPECT_FALSE(d.hasNewer);
  EXPECT_EQ(d.warning, "this velk executable is shadowed by " + dir("other/velk") + "; move " +
                           dir("run") +
                           " earlier in PATH or remove the earlier binary, then run hash -r");
  // Compared as text, so key order is part of the check. The candidate has no version key because
  // its path gives none.
  EXPECT_EQ(d.toJson().dump(), R"({"executable":")" + exe_ + R"(","first":")" + dir("other/velk") +
                                   R"(","candidates":[{"path":")" + dir("other/velk") +
                                   R"("}],"shadowed":true,"has_newer":false,"warning":")" +
                                   d.warning + R"("})");
}

TEST_F(PathDiagnosticsTest, OlderCopyLaterGivesTheMultipleCopiesSentence) {
  exe_ = file("run/velk");
  file("opt/velk/0.9.0/bin/velk");
  path_ = dir("run") + ":" + dir("opt/velk/0.9.0/bin");
  auto d = detect("1.0.0");
  ASSERT_EQ(d.candidates.size(), 2u);
  EXPECT_EQ(d.candidates[1].version, "0.9.0");
  // 0.9.0, read from the directory name, is below the running 1.0.0, and the running copy comes
  // first, so only the milder sentence is left.
  EXPECT_FALSE(d.hasNewer);
  EXPECT_EQ(d.warning, "multiple velk executables are on PATH; this shell runs " + exe_ +
                           ", later candidates: " + dir("opt/velk/0.9.0/bin/velk"));
}

TEST_F(PathDiagnosticsTest, NewestVersionedCopyWinsWhateverTheOrder) {
  exe_ = file("run/velk");
  file("opt/velk/v1.4.0/bin/velk");
  file("opt/velk/1.10.0/bin/velk");
  file("opt/velk/1.10.0/alt/velk");
  file("unversioned/velk");
  path_ = dir("run") + ":" + dir("opt/velk/v1.4.0/bin") + ":" + dir("unversioned") + ":" +
          dir("opt/velk/1.10.0/bin") + ":" + dir("opt/velk/1.10.0/alt");
  // Versions compare as numbers: 1.10.0 beats 1.4.0, although it sorts lower as text. Two copies
  // are 1.10.0, and the warning names bin, the earlier one on PATH.
  auto d = detect("1.2.0");
  EXPECT_EQ(d.candidates[1].version, "1.4.0");
  EXPECT_EQ(d.candidates[2].version, "");
  EXPECT_TRUE(d.hasNewer);
  EXPECT_EQ(d.warning, "newer velk 1.10.0 is on PATH at " + dir("opt/velk/1.10.0/bin/velk") +
                           ", but this shell is running 1.2.0 from " + exe_ +
                           "; move the newer directory earlier in PATH, remove the stale binary, "
                           "then run hash -r");
}

TEST_F(PathDiagnosticsTest, NothingForOtherNamesOrWhenSkipped) {
  exe_ = file("run/velk-1.2.3");
  file("other/velk");
  path_ = dir("other");
  // An executable not named exactly velk gets no diagnosis, even with another velk on PATH.
  EXPECT_EQ(detect("1.0.0").toJson().dump(), R"({"shadowed":false,"has_newer":false})");
  exe_ = file("run/velk");
  skip_ = " 1 ";
  EXPECT_EQ(detect("1.0.0").executable, "");
  // Blanks around a value are ignored, so " 1 " skips the diagnosis while blanks alone do not.
  skip_ = "  ";
  EXPECT_EQ(detect("1.0.0").executable, exe_);
  path_ = "";
  auto d = detect("1.0.0");
  EXPECT_EQ(d.toJson().dump(),
            R"({"executable":")" + exe_ + R"(","shadowed":false,"has_newer":false})");
}

TEST(LooksLikeSemver, ExactlyThreeNumbers) {
  EXPECT_TRUE(cli::looksLikeSemver("1.4.0"));
  EXPECT_TRUE(cli::looksLikeSemver(" v10.0.1 "));
  EXPECT_FALSE(cli::looksLikeSemver("1.4"));
  EXPECT_FALSE(cli::looksLikeSemver("1.4.0-rc1"));
  EXPECT_FALSE(cli::looksLikeSemver("1..0"));
  EXPECT_FALSE(cli::looksLikeSemver("vv1.0.0"));
}

// Non-digits around a number are dropped, so x1y gives 1, but letters between digits make the part
// 0, as in 1a2. Missing parts and a number too large for int also give 0, and a fourth part is
// ignored.
TEST(ParseVersionParts, NeverFails) {
  const std::vector<std::pair<std::string, std::array<int, 3>>> cases = {
      {"1.4.0", {1, 4, 0}},     {" v2.10.3 ", {2, 10, 3}}, {"1.4.0-rc1", {1, 4, 0}},
      {"1.2", {1, 2, 0}},       {"", {0, 0, 0}},           {"x1y.2", {1, 2, 0}},
      {"1a2.3.4.5", {0, 3, 4}}, {"0.0.0-dev", {0, 0, 0}},  {"99999999999.1.1", {0, 1, 1}},
      {"v", {0, 0, 0}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(cli::parseVersionParts(text), want) << text;
  // The first differing part decides, compared as a number: 2 is below 10.
  EXPECT_LT(cli::compareVersionParts({1, 2, 3}, {1, 10, 0}), 0);
  EXPECT_EQ(cli::compareVersionParts({1, 2, 3}, {1, 2, 3}), 0);
  EXPECT_GT(cli::compareVersionParts({2, 0, 0}, {1, 99, 99}), 0);
}

}  // namespace
}  // namespace velk::app
