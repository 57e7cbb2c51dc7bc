// Scratch home and environment shared by the auditlog and auditops tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/environment.hpp"
#include "support/support.hpp"

namespace velk::app::testing {

namespace fs = std::filesystem;

using testsupport::EnvGuard;

// A temporary VELK_HOME, and an environment of the real machine for the code under test.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = testsupport::ScratchDir("velk-auditlog");
    env_.Set("VELK_HOME", home_.string());
  }
  void TearDown() override { fs::remove_all(home_); }

  std::string auditPath() const { return (home_ / "audit.jsonl").string(); }
  std::string contents() const { return testsupport::ReadAll(auditPath()); }

  fs::path home_;
  EnvGuard env_;
  base::Environment sys_ = base::Environment::System();
};

}  // namespace velk::app::testing
