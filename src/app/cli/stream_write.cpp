#include "app/cli/stream_write.hpp"

#include <string>

namespace velk::app {

base::Error writeString(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) return base::Error::New("write: short write");
  return {};
}

base::Error writeLine(std::ostream& out, std::string_view text) {
  std::string line(text);
  line += '\n';
  return writeString(out, line);
}

}  // namespace velk::app
