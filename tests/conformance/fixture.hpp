// The shared test helpers, an error's text and a file's mode for the conformance tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "support/support.hpp"

namespace velk::conformance {

using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

// An error's text, for failure messages.
inline std::string Text(const base::Error& err) { return fmt::format("{}", err); }

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace velk::conformance
