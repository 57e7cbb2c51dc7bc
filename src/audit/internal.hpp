// Helpers shared by the audit package's own files; not part of its public interface.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "audit/log.hpp"

namespace velk::audit {

// A longest line (without its "\n") is one byte shorter than this.
inline constexpr size_t kMaxLineBytes = 1 << 20;

// Type, actor and details repaired to valid UTF-8 (one U+FFFD per bad byte); detail integers
// too large to survive a round trip through a double become doubles, and -0 becomes 0.
base::Json SanitizeDetails(const base::Json& details);

// {scheme, hex hash} of an event under `key` (SHA-256 when the key is empty).
using HashResult = base::Result<std::pair<std::string, std::string>>;
HashResult HashEvent(base::ByteView key, const Event& event);

// Reads a file line by line: a line ends at "\n", one trailing "\r" is dropped, a last line
// without "\n" still counts. A line of kMaxLineBytes or more is skipped without being held
// and given as an empty line with `tooLong` set, so that a reader can report it as damage at
// that line and no single line can make the log unreadable. Not shareable between threads.
class LineScanner {
 public:
  explicit LineScanner(int fd) : fd_(fd) {}
  // The next line (valid until the next call), or nullopt at the end or on error.
  std::optional<std::string_view> Next();
  // The line that `Next` gave last was too long to read (its text is not given).
  bool tooLong() const { return tooLong_; }
  // The read error that ended the scan, if any.
  const base::Error& err() const { return err_; }

 private:
  int fd_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
  bool tooLong_ = false;
  bool skipping_ = false;  // inside a line too long to hold, until its "\n"
  base::Error err_;
};

// The end of a log file of `size` bytes, read backwards from the end.
struct Tail {
  // The last line (one trailing "\r" dropped); nullopt for an empty file.
  std::optional<std::string> last;
  // The last line is the file's only line.
  bool onlyLine = false;
  // The line before it; nullopt when there is none or it is too long to read.
  std::optional<std::string> previous;
  // The file's last byte is "\n" (false for an empty file).
  bool endsWithNewline = false;
};
base::Result<Tail> ReadTail(int fd, std::int64_t size);

inline const base::Error ErrTooLong = base::Error::Sentinel("bufio.Scanner: token too long");

// The damage of a line too long to read: "decode audit event: line of 1048576 bytes or more".
base::Error LineTooLongError();

}  // namespace velk::audit
