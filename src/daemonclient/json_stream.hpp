// Reading consecutive JSON values from a byte stream, and the raw members of one object.
//
// The socket protocol sends one JSON value after another; a reader must not rely on newlines
// or on one value per read. `JsonValueSplitter` finds where each top-level value ends by
// following the structure of containers token by token (numbers and literals are checked only
// coarsely: the complete text still goes through base::Parse) and reports bytes that cannot
// continue the value at once (a "{" where a key belongs, say), so that a garbled request does
// not leave the reader waiting for brackets that never close. Values may carry secrets: bytes are wiped
// as soon as they are taken, and the buffers wipe themselves. Not shared between threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"

namespace velk::daemonclient {

class JsonValueSplitter {
 public:
  enum class Status {
    value,        // one complete value was taken
    needMore,     // the buffered bytes end inside (or before) a value
    syntaxError,  // a byte that cannot continue any JSON text
  };

  // Adds bytes read from the stream.
  void Feed(std::string_view bytes);
  // Takes the next complete value (its text without surrounding white space) into `value`.
  Status Next(base::SecretString& value);
  // At the end of the stream: a number or literal that reaches the end is complete.
  Status NextAtEOF(base::SecretString& value);
  // True when bytes of an unfinished value are buffered.
  bool InValue() const { return inValue_; }
  // How many bytes of the unfinished value are buffered (0 between values).
  std::size_t PendingBytes() const { return inValue_ ? buf_.size() - start_ : 0; }
  // The bytes not yet taken (for reporting a syntax error).
  std::string_view Buffered() const { return std::string_view(buf_).substr(start_); }

 private:
  enum class Kind { container, string, scalar };
  // What may come next inside a container.
  enum class Expect { value, valueOrClose, key, keyOrClose, colon, commaOrClose };
  Status take(std::size_t end, base::SecretString& value);

  base::SecretString buf_;
  std::size_t start_ = 0;  // first byte not yet consumed
  std::size_t scan_ = 0;   // first byte not yet scanned
  bool inValue_ = false;
  Kind kind_ = Kind::scalar;
  std::vector<char> stack_;  // open brackets
  bool inString_ = false;
  bool escape_ = false;
  Expect expect_ = Expect::value;
  bool stringIsKey_ = false;  // the open string inside a container is an object's key
  bool inScalar_ = false;     // inside a number or literal within a container
};

// Reads consecutive JSON values from a stream socket, blocking. With a size limit, a value
// longer than that is refused as soon as the limit is passed, so at most the limit (and one
// read's worth) is ever buffered. After a read error (a receive time-out, say) reading may go
// on where it stopped. Not shared between threads.
class JsonValueReader {
 public:
  enum class Outcome {
    value,        // one value was read
    eof,          // the stream ended between values
    truncated,    // the stream ended inside a value
    syntaxError,  // bytes that are not JSON (see `Buffered`)
    readError,    // the read failed (see `readErrno`)
    tooLarge,     // a value longer than the limit
  };

  // `maxValueBytes` 0 means no limit.
  explicit JsonValueReader(int fd, std::size_t maxValueBytes = 0)
      : fd_(fd), maxValueBytes_(maxValueBytes), buf_(64 * 1024, '\0') {}
  Outcome Read(base::SecretString& value);
  int readErrno() const { return errno_; }
  std::string_view Buffered() const { return splitter_.Buffered(); }

 private:
  bool overLimit(std::size_t bytes) const { return maxValueBytes_ > 0 && bytes > maxValueBytes_; }

  int fd_;
  std::size_t maxValueBytes_;
  base::SecretString buf_;
  JsonValueSplitter splitter_;
  int errno_ = 0;
};

// One member of an object as raw text.
struct RawMember {
  std::string_view key;    // the raw key literal, quotes included
  std::string_view value;  // the raw value text
};

// The top-level members of a valid JSON object text, in order; nullopt when `object` is not
// one (only the structure is checked; pass text that base::Parse accepted).
std::optional<std::vector<RawMember>> RawMembers(std::string_view object);
// The first element of a valid JSON array text, or nullopt when the array is empty or `array`
// is not one.
std::optional<std::string_view> FirstRawElement(std::string_view array);
// The kind of a valid JSON text as type errors name it ("object", "array", "string",
// "number", "bool" or "null"), read from its first byte.
std::string_view RawKindName(std::string_view json);
// The value of the last member whose key equals `name` without regard to case (the decoding
// rule of the protocol's records), or nullopt.
std::optional<std::string_view> LastRawMember(const std::vector<RawMember>& members,
                                              std::string_view name);
// A valid JSON text written compactly the way replies write strings: white space outside
// strings removed, "<" ">" "&" U+2028 U+2029 inside strings escaped, bad UTF-8 replaced.
std::string CompactRaw(std::string_view json);

}  // namespace velk::daemonclient
