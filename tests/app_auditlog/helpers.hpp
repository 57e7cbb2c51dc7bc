// Scratch home and scoped replacements shared by the auditlog and auditops tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace velk::app::testing {

namespace fs = std::filesystem;

// Replaces a package-level function (or any variable) for one scope.
template <typename T>
class Swap {
 public:
  Swap(T& slot, T replacement) : slot_(slot), saved_(slot) { slot_ = std::move(replacement); }
  ~Swap() { slot_ = saved_; }

 private:
  T& slot_;
  T saved_;
};

// Sets or unsets environment variables and restores them when dropped.
class EnvGuard {
 public:
  void Set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A temporary VELK_HOME.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("velk-auditlog-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    env_.Set("VELK_HOME", home_.string());
  }
  void TearDown() override { fs::remove_all(home_); }

  std::string auditPath() const { return (home_ / "audit.jsonl").string(); }
  std::string contents() const {
    std::ifstream in(auditPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path home_;
  EnvGuard env_;
};

}  // namespace velk::app::testing
