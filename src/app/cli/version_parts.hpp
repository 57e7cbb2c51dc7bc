// Reading version texts as three numbers.
#pragma once

#include <array>
#include <string_view>

namespace velk::app::cli {

// Major, minor and patch of a version text such as "v1.4.0-rc1": white space and one leading
// "v" removed, the first three "."-separated parts stripped of non-digits at both ends and read
// as decimal numbers (0 when that fails); missing parts are 0. Never fails.
std::array<int, 3> parseVersionParts(std::string_view text);

// Negative, zero or positive as `a` is older than, equal to or newer than `b`.
int compareVersionParts(const std::array<int, 3>& a, const std::array<int, 3>& b);

}  // namespace velk::app::cli
