// A scratch directory with its own HOME for tests that run real git (also used by the
// projectcontext tests): the machine's git configuration never counts, only what a test writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "support/support.hpp"

namespace velk::testsupport {

class GitScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto real = base::EvalSymlinks(ScratchDir("velk-git").string());
    ASSERT_TRUE(real) << real.error().message();
    tmp_ = *real;
    home_ = base::JoinPath(tmp_, "home");
    ASSERT_FALSE(base::MkdirAll(home_));
    vars_.Set("HOME", home_);
    vars_.Set("XDG_CONFIG_HOME", base::JoinPath(tmp_, "xdg"));
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE",
                             "GIT_CEILING_DIRECTORIES", "GIT_CONFIG_GLOBAL"}) {
      vars_.Set(name, std::nullopt);
    }
  }
  void TearDown() override { std::filesystem::remove_all(tmp_); }

  // Real git in `dir` with this test's HOME, no system configuration and a fixed identity;
  // `extraEnv` entries win over those.
  base::RunResult RunGit(const std::string& dir, const std::vector<std::string>& args,
                         const std::vector<std::string>& extraEnv = {}) {
    static const std::string git = *base::LookPath("git");
    base::SpawnOptions opts;
    opts.path = git;
    opts.argv = {"git", "-C", dir};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env = {"PATH=/usr/local/bin:/usr/bin:/bin",
                "HOME=" + home_,
                "GIT_CONFIG_NOSYSTEM=1",
                "GIT_AUTHOR_NAME=Test",
                "GIT_AUTHOR_EMAIL=test@example.com",
                "GIT_COMMITTER_NAME=Test",
                "GIT_COMMITTER_EMAIL=test@example.com",
                "TMPDIR=" + tmp_};
    opts.env.insert(opts.env.end(), extraEnv.begin(), extraEnv.end());
    opts.env = base::DedupEnv(opts.env);
    auto res = base::RunCapture(base::Context::Background(), opts);
    EXPECT_TRUE(res) << res.error().message();
    return res ? *res : base::RunResult{};
  }
  // `RunGit` that must succeed.
  void Git(const std::string& dir, const std::vector<std::string>& args) {
    base::RunResult res = RunGit(dir, args);
    ASSERT_TRUE(res.status.Success()) << base::Join(args, " ") << ": " << res.err;
  }

  // A new repository at <tmp>/<name> with one commit on "main".
  std::string NewRepo(const std::string& name) {
    std::string dir = base::JoinPath(tmp_, name);
    EXPECT_FALSE(base::MkdirAll(dir));
    Git(dir, {"init", "-q", "-b", "main"});
    WriteFile(base::JoinPath(dir, "README"), "hello\n");
    Git(dir, {"add", "README"});
    Git(dir, {"commit", "-q", "--no-verify", "-m", "first"});
    return dir;
  }

  static void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
    ASSERT_FALSE(base::MkdirAll(base::Dir(path)));
    ASSERT_FALSE(base::WriteFileInPlace(path, data, mode)) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  static std::string Read(const std::string& path) {
    auto data = base::ReadFile(path);
    return data ? *data : std::string("<missing>");
  }
  static mode_t Mode(const std::string& path) {
    auto info = base::Lstat(path);
    return info ? info->mode : 0;
  }

  std::string tmp_;
  std::string home_;
  EnvGuard vars_;
  // The real machine, for the code under test; a test replaces members to fake a step.
  base::Environment env_ = base::Environment::System();
};

}  // namespace velk::testsupport
