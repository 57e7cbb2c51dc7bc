// Reading consecutive JSON values from a byte stream, and the raw members of one object.
//
// The socket protocol sends one JSON value after another; a reader must not rely on newlines
// or on one value per read. `JsonValueSplitter` finds where each top-level value ends by
// tracking brackets and strings (it validates only coarsely: the complete text still goes
// through base::Parse) and reports bytes that can never belong to JSON at once, so that a
// garbled request does not leave the reader waiting. Not shared between threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::runtime {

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
  Status Next(std::string& value);
  // At the end of the stream: a number or literal that reaches the end is complete.
  Status NextAtEOF(std::string& value);
  // True when bytes of an unfinished value are buffered.
  bool InValue() const { return inValue_; }
  // The bytes not yet taken (for reporting a syntax error).
  std::string_view Buffered() const { return std::string_view(buf_).substr(start_); }

 private:
  enum class Kind { container, string, scalar };
  Status take(std::size_t end, std::string& value);

  std::string buf_;
  std::size_t start_ = 0;  // first byte not yet consumed
  std::size_t scan_ = 0;   // first byte not yet scanned
  bool inValue_ = false;
  Kind kind_ = Kind::scalar;
  std::vector<char> stack_;  // open brackets
  bool inString_ = false;
  bool escape_ = false;
};

// Reads consecutive JSON values from a stream socket, blocking. Not shared between threads.
class JsonValueReader {
 public:
  enum class Outcome {
    value,        // one value was read
    eof,          // the stream ended between values
    truncated,    // the stream ended inside a value
    syntaxError,  // bytes that are not JSON (see `Buffered`)
    readError,    // the read failed (see `readErrno`)
  };

  explicit JsonValueReader(int fd) : fd_(fd), buf_(64 * 1024, '\0') {}
  Outcome Read(std::string& value);
  int readErrno() const { return errno_; }
  std::string_view Buffered() const { return splitter_.Buffered(); }

 private:
  int fd_;
  std::string buf_;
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
// The value of the last member whose key equals `name` without regard to case (the decoding
// rule of the protocol's records), or nullopt.
std::optional<std::string_view> LastRawMember(const std::vector<RawMember>& members,
                                              std::string_view name);
// A valid JSON text written compactly the way replies write strings: white space outside
// strings removed, "<" ">" "&" U+2028 U+2029 inside strings escaped, bad UTF-8 replaced.
std::string CompactRaw(std::string_view json);

}  // namespace velk::runtime
