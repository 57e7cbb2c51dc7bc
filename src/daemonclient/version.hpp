// The version text that every role of the executable reports, and the other build-time facts.
//
// The version is the build-time version (unless empty or "dev"), else the nearest VERSION file
// from the working directory upwards, else "0.0.0-dev". No environment variable changes it: the
// version is what the telemetry ping reports and what the upgrade compares against. Test
// programs may put a version of their own before all of these (`VersionOverrideFunc`). The
// lookups go through replaceable functions (tests swap them while nothing else runs); otherwise
// everything here is safe to call from several threads.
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

// Test programs only: a version that comes before every other source when it gives a text that
// is not blank (trimmed). Empty in the velk executable; the test executable velk_hooked sets it
// before main to read VELK_TESTHOOK_VERSION (an accessor, so that setting it that early is safe).
std::function<std::optional<std::string>()>& VersionOverride();

// Replaceable steps of `VersionString`.
extern std::function<base::Result<std::string>()> GetwdFunc;
extern std::function<base::Result<std::string>(const std::string& path)> ReadFileFunc;
// The build-time version (tests replace it to act as a release or development build).
extern std::function<std::string()> BuildVersionFunc;

}  // namespace velk::runtime
