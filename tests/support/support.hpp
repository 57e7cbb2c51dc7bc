// Helpers every test program may use: a private temporary directory, a scoped change of
// environment variables and whole-file I/O. None of them is safe to share between threads; the
// variables they change are process-wide, so a test restores them only once nothing else still
// reads them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace velk::testsupport {

namespace fs = std::filesystem;

// A new private directory "<system temp>/<prefix>-XXXXXX" that the caller removes; empty when
// none could be made. Prefer `TempDir`, which removes it by itself.
inline fs::path ScratchDir(std::string_view prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl;
    return {};
  }
  return tmpl;
}

// A private directory under the system's temporary directory (symbolic links in its name
// resolved), removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "velk-test") {
    const fs::path made = ScratchDir(prefix);
    std::error_code ec;
    if (!made.empty()) path_ = fs::canonical(made, ec).string();
    if (ec) path_ = made.string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Sets or unsets environment variables and restores them when dropped.
class EnvGuard {
 public:
  using Vars = std::map<std::string, std::optional<std::string>>;

  EnvGuard() = default;
  // Sets each of `vars` (a nullopt value unsets).
  explicit EnvGuard(const Vars& vars) {
    for (const auto& [name, value] : vars) Set(name, value);
  }
  // Sets (or, with nullopt, unsets) one variable.
  EnvGuard(const std::string& name, std::optional<std::string> value) {
    Set(name, std::move(value));
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) apply(name, value);
  }

  void Set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    apply(name, value);
  }
  // A null `value` unsets.
  void Set(const std::string& name, const char* value) {
    Set(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  Vars saved_;
};

// Waits (two minutes at most, reached only by a thread that never lets go, however busy the
// machine) until `owner` holds the last reference to its object; false when it does not. A
// server's worker threads each hold a reference while they run, so this tells a test when it may
// change what those threads read.
template <typename T>
bool WaitSoleOwner(const std::shared_ptr<T>& owner) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (owner.use_count() > 1) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The whole file; empty when it cannot be read.
inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteAll(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

}  // namespace velk::testsupport
