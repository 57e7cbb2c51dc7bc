/*
 * Writes text and flushes at once, so a failing stream shows in the returned error.
 */
#include "app/stream_write.hpp"

namespace velk::app {

base::Error writeString(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) return base::Error::New("write: short write");
  return {};
}

}  // namespace velk::app
