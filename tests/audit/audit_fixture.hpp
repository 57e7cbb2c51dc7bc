// A scratch directory holding one audit log, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "audit/log.hpp"
#include "base/environment.hpp"
#include "support/support.hpp"

namespace velk::audit::testing {

namespace fs = std::filesystem;

using testsupport::ReadAll;
using testsupport::WriteAll;

// The file's lines without their "\n" (a last line without one included).
inline std::vector<std::string> Lines(const std::string& data) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    if (nl == std::string::npos) nl = data.size();
    out.push_back(data.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

inline std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::ScratchDir("velk-audit"); }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path logPath() const { return dir_ / "home" / "audit.jsonl"; }
  LogPtr newLog() const { return std::make_shared<Log>(logPath().string(), env_); }
  std::string contents() const { return ReadAll(logPath()); }

  // Appends `n` events of type "t<i>" through `log`.
  void appendN(Log& log, int n, const base::Json& details = base::Json()) {
    for (int i = 0; i < n; ++i) {
      auto e = log.Append("t" + std::to_string(i), "user", details);
      ASSERT_TRUE(e) << e.error().message();
    }
  }

  fs::path dir_;
  base::Environment env_ = base::Environment::System();  // the logs' environment
};

}  // namespace velk::audit::testing
