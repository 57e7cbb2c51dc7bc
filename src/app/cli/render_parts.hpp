// The human layouts of command results, and the wrappers that pair a result with its JSON
// payload so that one call answers both `--json` and human use.
//
// Every renderer writes to the writer it is given (the command's standard output), builds its
// screen from the output toolkit (stage, key-value blocks, bullets) and returns the first write
// error, writing nothing after it. Missing texts show as dropped rows, blanks or the "  none"
// line; a renderer never fails on its own. Stateless; any thread may call them, one writer at
// a time.
//
// This file holds the pieces every result screen is built from; the renderers of each family
// live next to it (`secretops/render.hpp`, `execops/render.hpp`, ...).
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velk::app::cli {

// Bullet labels are filled to this many characters so that the extra parts line up.
inline constexpr size_t kLabelWidth = 22;

// An empty line.
base::Error emptyLine(std::ostream& out);
// The "  none" line of an empty section.
base::Error noneLine(std::ostream& out);
// One bullet line whose label is filled to the common width.
base::Error bulletLine(std::ostream& out, std::string_view label,
                       const std::vector<std::string>& extras);
// "(text)", dim; always written, even for an empty text.
std::string bracketed(const std::ostream& out, std::string_view text);
// "(text)", dim; nothing for an empty text.
std::string bracketedIfSet(const std::ostream& out, std::string_view text);
// A count with its noun: "(3 bindings)", dim.
std::string bracketedCount(const std::ostream& out, long long count, std::string_view singular,
                           std::string_view plural);

// A name as the terminal may show it: raw when every character is printable, else as a quoted
// literal with escapes (`base::Quote`), so that a name taken from a file cannot move the cursor,
// recolour the screen or start a line of its own.
std::string displayText(std::string_view s);

}  // namespace velk::app::cli
