// Runs the built velk executable for the help and completion tests: a private temporary
// directory as VELK_HOME, HOME and XDG_CONFIG_HOME, and a PATH whose first entry holds `velk`.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/proc.hpp"

namespace velk::testing {

struct VelkRun {
  int status = -1;
  std::string out;
  std::string err;
};

class VelkSandbox : public ::testing::Test {
 public:
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velk-e2e-out-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::filesystem::canonical(tmpl);
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_symlink(VELK_BINARY, dir_ / "bin" / "velk");
    env_ = {
        {"VELK_HOME", (dir_ / "velk-home").string()},
        {"HOME", (dir_ / "home").string()},
        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
        {"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"},
        {"LANG", "C"},
        {"VELK_TELEMETRY_DISABLED", "1"},
    };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> envList() const {
    std::vector<std::string> env;
    for (const auto& [k, v] : env_) env.push_back(k + "=" + v);
    return env;
  }

  VelkRun run(const std::string& program, const std::vector<std::string>& argv,
              std::string_view input = {}) {
    base::SpawnOptions opts;
    opts.path = program;
    opts.argv = argv;
    opts.env = envList();
    opts.dir = dir_.string();
    VelkRun r;
    auto res = base::RunCapture(base::Context::Background(), opts, input);
    EXPECT_TRUE(res) << (res ? "" : res.error().message());
    if (!res) return r;
    r.status = res->status.exited ? res->status.code : 128 + res->status.signal;
    r.out = std::move(res->out);
    r.err = std::move(res->err);
    return r;
  }

  VelkRun velk(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"velk"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(VELK_BINARY, argv);
  }

  std::filesystem::path dir_;
  std::map<std::string, std::string> env_;
};

}  // namespace velk::testing
