/*
 * Turns what the environment and the user's command line hold into a terminal width and usable
 * paths. The functions keep no state and read through the `env` they are given.
 */
#include "app/cli/terminal_helpers.hpp"

#include <charconv>
#include <limits>

#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"

namespace velk::app::cli {

int defaultTerminalColumns(const base::Environment& env) {
  const std::string text = env.processes.Getenv("COLUMNS").value_or("");
  if (text.empty()) return 0;
  std::string_view digits = text;
  bool negative = false;
  // `from_chars` takes a minus but no plus, so the sign comes off first: "+80" gives 80 and "-80"
  // gives 0.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end check refuses trailing text: "80x" stops at the "x" and counts as unknown width.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
  if (negative || value <= 0 || value > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(value);
}

base::Result<std::string> expandUserPath(std::string_view path, const base::Environment& env) {
  if (path.empty() || path.front() != '~') return std::string(path);
  if (path.size() > 1 && path[1] != '/') {
    return base::Fail(base::NewError(
        "~user expansion not supported (got {}); use an absolute path or $HOME instead",
        base::Quote(path)));
  }
  auto home = env.processes.UserHomeDir();
  if (!home) {
    return base::Fail(base::Errorf(home.error(),
                                   "expandUserPath: could not determine home directory: {}",
                                   home.error().message()));
  }
  if (path == "~") return *home;
  // Here the path starts with "~/", so dropping two characters leaves the part below the home
  // directory.
  return base::JoinPath(*home, path.substr(2));
}

base::Result<std::string> absoluteFromHere(std::string_view path, const base::Environment& env) {
  if (base::IsAbs(path)) return std::string(path);
  return env.files.Abs(path);
}

}  // namespace velk::app::cli
