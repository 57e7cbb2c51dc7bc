// Path steps that take what they would read from the process's variables as arguments. The
// system environment (environment.cpp), the one place that reads the variables, passes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velk::base {

// `LookPath` over `searchPath` (a PATH value).
Result<std::string> LookPathIn(std::string_view name, std::string_view searchPath);
// `Abs`, resolving a relative path against `pwd` when that names the working directory, else
// against getcwd.
Result<std::string> AbsFrom(std::string_view path, std::optional<std::string_view> pwd);

}  // namespace velk::base
