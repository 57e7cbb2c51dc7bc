// Terminal width from COLUMNS, the expansion of "~" in path options and paths made absolute.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/environment.hpp"
#include "base/error.hpp"

namespace velk::app::cli {

// COLUMNS (in `env`) when it is a decimal integer above 0; 0 (width unknown: no limit)
// otherwise. The terminal width step the command families receive.
int defaultTerminalColumns(const base::Environment& env);

// "~" and "~/rest" expanded against the user's home directory (`env`'s, $HOME), the result
// cleaned; other paths unchanged. "~user" forms fail with
// "~user expansion not supported (got %q); use an absolute path or $HOME instead"; a failed
// home lookup with "expandUserPath: could not determine home directory: <cause>", wrapping
// the cause.
base::Result<std::string> expandUserPath(std::string_view path, const base::Environment& env);

// `path` made absolute against the working directory (`env`'s); an absolute path is kept as it
// is. For paths written into what outlives the command (a PATH entry, an agent's wrapper or
// configuration): a relative one would depend on the directory a later process happens to be
// in, and could name whatever that directory holds.
base::Result<std::string> absoluteFromHere(std::string_view path, const base::Environment& env);

}  // namespace velk::app::cli
