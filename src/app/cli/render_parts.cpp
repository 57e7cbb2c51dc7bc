#include "app/cli/render_parts.hpp"

#include <fmt/format.h>

#include "app/cli/output.hpp"
#include "app/cli/stream_write.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"

namespace velk::app::cli {
base::Error emptyLine(std::ostream& out) { return writeString(out, "\n"); }

base::Error noneLine(std::ostream& out) { return writeLine(out, "  none"); }

// One bullet line whose label is filled to the common width.
base::Error bulletLine(std::ostream& out, std::string_view label,
                       const std::vector<std::string>& extras) {
  return writeLine(out, cliBullet(out, base::PadRight(label, kLabelWidth), extras));
}

// "(text)", dim; always written, even for an empty text.
std::string bracketed(const std::ostream& out, std::string_view text) {
  return cliMuted(out, fmt::format("({})", text));
}

// "(text)", dim; nothing for an empty text.
std::string bracketedIfSet(const std::ostream& out, std::string_view text) {
  return text.empty() ? std::string() : bracketed(out, text);
}

// A count with its noun: "(3 bindings)", dim.
std::string bracketedCount(const std::ostream& out, long long count, std::string_view singular,
                           std::string_view plural) {
  return cliMuted(out, fmt::format("({} {})", count, cliPlural(count, singular, plural)));
}

std::string displayText(std::string_view s) {
  return base::PrintableText(s) ? std::string(s) : base::Quote(s);
}

}  // namespace velk::app::cli
