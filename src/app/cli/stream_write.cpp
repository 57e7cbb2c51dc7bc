/*
 * Writes text, lines and aligned tables to a stream and turns a failed stream state into an error.
 */
#include "app/cli/stream_write.hpp"

#include <string>

#include "base/text.hpp"
#include "base/tabwriter.hpp"

namespace velk::app::cli {

base::Error writeString(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing before the test lets a failure of buffered output show in this call.
  out.flush();
  if (!out) return base::Error::New("write: short write");
  return {};
}

base::Error writeLine(std::ostream& out, std::string_view text) {
  // Text and line break go out in one write.
  std::string line(text);
  line += '\n';
  return writeString(out, line);
}

base::Error writeOut(std::ostream& out, std::string_view text) {
  out << text;
  if (!out) return base::Error::New("write: output stream failed");
  return {};
}

// Column widths depend on all rows, so the table is laid out in memory, and `Flush` must precede
// reading `text`.
base::Error writeTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
  std::string text;
  base::TabWriter tw(text, 0, 2, 2, ' ');
  for (const auto& row : rows) tw.Write(base::Join(row, "\t") + "\n");
  tw.Flush();
  return writeOut(out, text);
}

}  // namespace velk::app::cli
