/*
 * Wraps badge texts in terminal colour codes and answers the two writer questions that colouring
 * depends on, both from the environment bound to the stream.
 */
#include "app/ui/render.hpp"

#include <fmt/format.h>

#include "app/ttyutil/ttyutil.hpp"
#include "base/environment.hpp"

namespace velk::app::ui {
namespace {

// The SGR code of a tone, or "" for a tone outside the table.
std::string_view toneCode(std::string_view tone) {
  if (tone == "ok") return "32";
  if (tone == "warn") return "33";
  if (tone == "deny") return "31";
  return "";
}

}  // namespace

std::string Colorize(std::string_view text, std::string_view tone, const ColorOptions& opts) {
  if (!opts.Interactive || opts.Disable || opts.NoColorEnv) {
    return std::string(text);
  }
  std::string_view code = toneCode(tone);
  // An unknown tone stops here, so no empty escape sequence is written.
  if (code.empty()) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
}

bool IsInteractiveWriter(const std::ostream& out) { return ttyutil::IsTerminalWriter(out); }

// A writer with no environment bound gives false, the same as an unset or empty NO_COLOR.
bool NoColorRequested(const std::ostream& out) {
  const base::Environment* env = ttyutil::EnvironmentOf(out);
  return env != nullptr && !env->processes.Getenv("NO_COLOR").value_or("").empty();
}

}  // namespace velk::app::ui
