// The version text that every role of the executable reports, and the other build-time facts.
//
// The version comes from VELK_VERSION, else the build-time version (unless "dev"), else the
// nearest VERSION file from the working directory upwards, else "0.0.0-dev". The environment
// and working-directory lookups go through replaceable functions (tests swap them while
// nothing else runs); otherwise everything here is safe to call from several threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velk::runtime {

std::string VersionString();
// The build-time commit identifier and build date, trimmed, or "unknown" when empty.
std::string CommitString();
std::string BuildDateString();
// The version of the toolchain that built the executable (e.g. "gcc 12.2.0").
std::string ToolchainString();

// Replaceable steps of `VersionString`.
extern std::function<std::optional<std::string>(std::string_view name)> GetenvFunc;
extern std::function<base::Result<std::string>()> GetwdFunc;
extern std::function<base::Result<std::string>(const std::string& path)> ReadFileFunc;
// The build-time version (tests replace it to act as a release or development build).
extern std::function<std::string()> BuildVersionFunc;

}  // namespace velk::runtime
