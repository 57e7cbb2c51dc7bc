// The version text that every role of the executable reports, and the other build-time facts.
//
// The version is the build-time version (unless empty or "dev"), else the nearest VERSION file
// from the working directory upwards (one whose trimmed text is blank, or holds control
// characters or anything else that is not printable text, is passed over), else "0.0.0-dev". No environment variable changes it: the
// version is what the telemetry ping reports and what the upgrade compares against. Test
// programs may put a version of their own before all of these (the environment's
// `VersionOverride`). The lookups go through the process's environment; everything here is safe
// to call from several threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment.hpp"
#include "base/error.hpp"

namespace velk::daemonclient {

// The version of this build (`VersionFrom` with the built-in version).
std::string VersionString(const base::Environment& env);
// The version with the build-time version `built`, looked up through `env`.
std::string VersionFrom(const base::Environment& env, std::string_view built);
// The build-time commit identifier and build date, trimmed, or "unknown" when empty.
std::string CommitString();
std::string BuildDateString();
// The version of the toolchain that built the executable (e.g. "gcc 12.2.0").
std::string ToolchainString();

}  // namespace velk::daemonclient
