/*
 * Cuts a socket's byte stream into single JSON values and picks raw pieces out of JSON text.
 * `JsonValueReader::Read` asks the splitter for a value, and when more bytes are needed receives a
 * block, feeds it in and asks again. The splitter keeps its scan state between calls, with
 * `start_` at the first byte not taken and `scan_` at the next one to examine. The free functions
 * work on text already known to be valid, and those that return views point into their input,
 * which must outlive them.
 */
#include "daemonclient/json_stream.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "base/json.hpp"
#include "base/json_scan.hpp"
#include "base/text.hpp"

namespace velk::daemonclient {
namespace {

// `Feed` gives memory back when capacity exceeds this 1 MiB and under a quarter of it, 256 KiB, is
// in use; the gap avoids shrinking a buffer that is still well filled.
constexpr std::size_t kKeptBufferBytes = 1 << 20;

using base::IsJsonSpace;
using base::JsonValueEnd;
using base::SkipJsonSpace;

// Bytes of numbers and of the literals true, false and null.
bool isScalarByte(char c) {
  // Only membership is tested, not order: "1-e" passes as one run and is left for the parser to
  // refuse.
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '-':
    case '+':
    case '.':
    case 'e':
    case 'E':
    case 't':
    case 'r':
    case 'u':
    case 'f':
    case 'a':
    case 'l':
    case 's':
    case 'n':
      return true;
    default:
      return false;
  }
}

// Follows a string literal byte by byte; true when `c` closes it.
bool closesString(char c, bool& escape) {
  if (escape) {
    escape = false;
    return false;
  }
  if (c == '\\') {
    escape = true;
    return false;
  }
  return c == '"';
}

// Narrower than `isScalarByte`: "+", "." and "e" may occur within a number but cannot begin a
// value.
bool startsScalar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == 't' || c == 'f' || c == 'n';
}

}  // namespace

void JsonValueSplitter::Feed(std::string_view bytes) {
  // Taken bytes are dropped when nothing else is left or once they reach 64 KiB, so that small
  // values do not each cause the rest of the buffer to be moved.
  if (start_ > 0 && (start_ == buf_.size() || start_ >= 65536)) {
    const std::size_t before = buf_.size();
    buf_.erase(0, start_);
    // Erasing moves the tail to the front and leaves old bytes past the new end. With 70010 bytes
    // and `start_` 70000, 10 remain and the 70000 behind them are wiped.
    base::SecureWipe(buf_.data() + buf_.size(), before - buf_.size());
    scan_ -= start_;
    start_ = 0;
    // A long value once read leaves a large buffer behind: give it back (the allocator wipes
    // it) rather than hold it for the rest of a long-lived connection.
    if (buf_.capacity() > kKeptBufferBytes && buf_.size() < kKeptBufferBytes / 4) {
      buf_.shrink_to_fit();
    }
  }
  buf_.append(bytes);
}

// Hands out the bytes from `start_` up to but excluding `end`, wipes them in the buffer, and
// resets the scan state so that the next value starts at `end`.
JsonValueSplitter::Status JsonValueSplitter::take(std::size_t end, base::SecretString& value) {
  value.assign(buf_, start_, end - start_);
  base::SecureWipe(buf_.data() + start_, end - start_);
  start_ = scan_ = end;
  inValue_ = false;
  inString_ = escape_ = inScalar_ = false;
  stack_.clear();
  return Status::value;
}

// Resumes at `scan_` with the state of the previous call, so a value that arrives in many pieces
// is scanned once, not from its start each time.
JsonValueSplitter::Status JsonValueSplitter::Next(base::SecretString& value) {
  for (; scan_ < buf_.size(); ++scan_) {
    const char c = buf_[scan_];
    if (!inValue_) {
      if (IsJsonSpace(c)) {
        // Moving `start_` along keeps leading white space out of the value and lets `Feed` drop
        // it.
        start_ = scan_ + 1;
        continue;
      }
      start_ = scan_;
      inValue_ = true;
      if (c == '{' || c == '[') {
        kind_ = Kind::container;
        stack_.push_back(c);
        expect_ = c == '{' ? Expect::keyOrClose : Expect::valueOrClose;
        inScalar_ = false;
      } else if (c == '"') {
        kind_ = Kind::string;
        inString_ = true;
      } else if (startsScalar(c)) {
        kind_ = Kind::scalar;
      } else {
        // `start_` stays at the refused value, so `Buffered` can show it from its first byte.
        return Status::syntaxError;
      }
      continue;
    }
    if (inString_) {
      if (closesString(c, escape_)) {
        inString_ = false;
        if (kind_ == Kind::string) return take(scan_ + 1, value);
        // A closed key must be followed by a colon, a closed string value by a comma or a bracket.
        expect_ = stringIsKey_ ? Expect::colon : Expect::commaOrClose;
      }
      continue;
    }
    if (kind_ == Kind::scalar) {
      // A top-level number has no closing mark, so it ends at the first byte that cannot belong to
      // it, and that byte is not consumed: "12[3]" gives 12, then [3]. A "12" at the end of the
      // buffer waits, since a "3" may still follow.
      if (!isScalarByte(c)) return take(scan_, value);
      continue;
    }
    // Inside a container the structure is followed token by token, so that bytes that cannot
    // continue it (a "{" where a key belongs, say) are refused at once rather than waited on.
    if (inScalar_) {
      if (isScalarByte(c)) continue;
      // The byte that ended the scalar is not skipped but goes on to the switch below: in "[1]"
      // the "]" ends the 1 and closes the array.
      inScalar_ = false;
      expect_ = Expect::commaOrClose;
    }
    if (IsJsonSpace(c)) continue;
    const bool closes = c == '}' || c == ']';
    switch (expect_) {
      case Expect::valueOrClose:
      case Expect::value:
        if (c == '{' || c == '[') {
          stack_.push_back(c);
          expect_ = c == '{' ? Expect::keyOrClose : Expect::valueOrClose;
          continue;
        }
        if (c == '"') {
          inString_ = true;
          stringIsKey_ = false;
          continue;
        }
        if (startsScalar(c)) {
          inScalar_ = true;
          continue;
        }
        // A bracket may close here only right after the opening one. In "[1,]" the comma set
        // `Expect::value`, so the "]" is refused; "[}" gets past this line and fails the match
        // with the stack.
        if (!(closes && expect_ == Expect::valueOrClose)) return Status::syntaxError;
        break;
      case Expect::keyOrClose:
      case Expect::key:
        if (c == '"') {
          inString_ = true;
          stringIsKey_ = true;
          continue;
        }
        if (!(closes && expect_ == Expect::keyOrClose)) return Status::syntaxError;
        break;
      case Expect::colon:
        if (c != ':') return Status::syntaxError;
        expect_ = Expect::value;
        continue;
      case Expect::commaOrClose:
        if (c == ',') {
          // The stack cannot be empty here, because closing the outermost bracket takes the value
          // at once. Its top tells whether a key or a value follows the comma.
          expect_ = stack_.back() == '{' ? Expect::key : Expect::value;
          continue;
        }
        if (!closes) return Status::syntaxError;
        break;
    }
    // A closing bracket where one may stand: it must match the open one.
    if (stack_.back() != (c == '}' ? '{' : '[')) return Status::syntaxError;
    stack_.pop_back();
    if (stack_.empty()) return take(scan_ + 1, value);
    expect_ = Expect::commaOrClose;
  }
  return Status::needMore;
}

JsonValueSplitter::Status JsonValueSplitter::NextAtEOF(base::SecretString& value) {
  Status s = Next(value);
  if (s != Status::needMore) return s;
  // `Next` has scanned all the bytes, so a top-level scalar runs to the end of the buffer. An
  // unfinished string or container stays `needMore`.
  if (inValue_ && kind_ == Kind::scalar) return take(buf_.size(), value);
  return Status::needMore;
}

JsonValueReader::Outcome JsonValueReader::Read(base::SecretString& value) {
  for (;;) {
    switch (splitter_.Next(value)) {
      case JsonValueSplitter::Status::value:
        // A value that arrives complete within one read is never pending, so its size must be
        // checked here as well as before the next read.
        return overLimit(value.size()) ? Outcome::tooLarge : Outcome::value;
      case JsonValueSplitter::Status::syntaxError:
        return Outcome::syntaxError;
      case JsonValueSplitter::Status::needMore:
        break;
    }
    // Checked before receiving more, so a value that never ends is refused without being buffered
    // without bound.
    if (overLimit(splitter_.PendingBytes())) return Outcome::tooLarge;
    const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (n > 0) {
      splitter_.Feed(std::string_view(buf_.data(), static_cast<std::size_t>(n)));
      base::SecureWipe(buf_.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved at once, before another call can change `errno`. The splitter keeps its partial
      // value, so the next `Read` goes on from there.
      errno_ = errno;
      return Outcome::readError;
    }
    // Zero bytes received means that the peer closed the stream.
    switch (splitter_.NextAtEOF(value)) {
      case JsonValueSplitter::Status::value:
        return overLimit(value.size()) ? Outcome::tooLarge : Outcome::value;
      case JsonValueSplitter::Status::syntaxError:
        return Outcome::syntaxError;
      case JsonValueSplitter::Status::needMore:
        return splitter_.InValue() ? Outcome::truncated : Outcome::eof;
    }
  }
}

std::optional<std::vector<RawMember>> RawMembers(std::string_view object) {
  auto found = base::JsonMembers(object, SkipJsonSpace(object, 0));
  if (!found) return std::nullopt;
  std::vector<RawMember> out;
  out.reserve(found->size());
  for (const base::JsonMemberSpan& m : *found) {
    out.push_back(RawMember{object.substr(m.keyBegin, m.keyEnd - m.keyBegin),
                            object.substr(m.valueBegin, m.valueEnd - m.valueBegin)});
  }
  return out;
}

std::optional<std::string_view> FirstRawElement(std::string_view array) {
  std::size_t i = SkipJsonSpace(array, 0);
  if (i >= array.size() || array[i] != '[') return std::nullopt;
  i = SkipJsonSpace(array, i + 1);
  const std::size_t end = JsonValueEnd(array, i);
  // No value begins at `i`, as with the "]" of an empty array.
  if (end == i) return std::nullopt;
  return array.substr(i, end - i);
}

std::string_view RawKindName(std::string_view json) {
  const std::size_t i = SkipJsonSpace(json, 0);
  if (i >= json.size()) return "null";
  switch (json[i]) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    // Valid text leaves just a digit or "-" here; invalid text would be called a number too.
    default:
      return "number";
  }
}

std::optional<std::string_view> LastRawMember(const std::vector<RawMember>& members,
                                              std::string_view name) {
  std::optional<std::string_view> found;
  for (const RawMember& m : members) {
    std::string_view key = m.key;
    bool match = false;
    if (key.find('\\') == std::string_view::npos) {
      match = base::EqualFold(key.substr(1, key.size() - 2), name);
    } else if (auto decoded = base::Parse(key); decoded && decoded->is_string()) {
      match = base::EqualFold(decoded->get_ref<const std::string&>(), name);
    }
    // No early exit: a later duplicate replaces an earlier match.
    if (match) found = m.value;
  }
  return found;
}

std::string CompactRaw(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool inString = false, escape = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (!inString) {
      if (IsJsonSpace(c)) continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    if (escape) {
      escape = false;
    } else if (c == '\\') {
      escape = true;
    } else if (c == '"') {
      inString = false;
    } else if (c == '<') {
      out += "\\u003c";
      continue;
    } else if (c == '>') {
      out += "\\u003e";
      continue;
    } else if (c == '&') {
      out += "\\u0026";
      continue;
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Both characters take three bytes, E2 80 A8 or E2 80 A9; the loop's own step skips the
      // third.
      i += 2;
      continue;
    }
    out += c;
  }
  return base::ValidUTF8(out) ? out : base::ToValidUTF8(out);
}

}  // namespace velk::daemonclient
