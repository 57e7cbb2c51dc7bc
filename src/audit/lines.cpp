// Reading the log's lines: forwards for full reads, backwards for the last event.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "audit/internal.hpp"
#include "base/fs.hpp"

namespace velk::audit {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// The tail is read in growing steps: most lines are a few hundred bytes.
constexpr size_t kFirstTailChunk = 4 * 1024;

std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

base::Error readError(int errnum) { return base::SyscallError("read", errnum); }

// pread that retries on EINTR and fills `n` bytes unless the file is shorter.
base::Error preadFull(int fd, char* out, size_t n, std::int64_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd, out + done, n - done, offset + static_cast<std::int64_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return readError(errno);
    }
    if (got == 0) return base::Error::New("unexpected EOF");
    done += static_cast<size_t>(got);
  }
  return {};
}

}  // namespace

std::optional<std::string_view> LineScanner::Next() {
  tooLong_ = false;
  for (;;) {
    std::string_view pending(buf_.data() + start_, buf_.size() - start_);
    if (size_t nl = pending.find('\n'); nl != std::string_view::npos) {
      start_ += nl + 1;
      if (skipping_ || nl >= kMaxLineBytes) {
        skipping_ = false;
        tooLong_ = true;
        return std::string_view();
      }
      return dropCR(pending.substr(0, nl));
    }
    if (pending.size() >= kMaxLineBytes) {
      // Too long to hold: drop what is buffered and skip to the line's end.
      skipping_ = true;
      start_ = buf_.size();
      pending = std::string_view();
    }
    if (eof_) {
      if (skipping_) {
        skipping_ = false;
        tooLong_ = true;
        return std::string_view();
      }
      if (pending.empty()) return std::nullopt;
      start_ = buf_.size();
      return dropCR(pending);
    }
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    ssize_t got = ::read(fd_, buf_.data() + old, kReadChunk);
    if (got < 0) {
      buf_.resize(old);
      if (errno == EINTR) continue;
      err_ = readError(errno);
      return std::nullopt;
    }
    buf_.resize(old + static_cast<size_t>(got));
    if (got == 0) eof_ = true;
  }
}

base::Error LineTooLongError() {
  return base::Errorf(ErrTooLong, "decode audit event: line of {} bytes or more", kMaxLineBytes);
}

base::Result<Tail> ReadTail(int fd, std::int64_t size) {
  Tail tail;
  if (size <= 0) return tail;

  // Read backwards until the buffer holds the last two lines whole (or the whole file).
  std::string buf;  // the file's bytes [begin, size)
  std::int64_t begin = size;
  auto newlinesBeforeEnd = [&] {
    // Newlines that start a line inside the buffer, not counting the file's final one.
    std::string_view body(buf);
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    size_t count = 0;
    for (char c : body) count += (c == '\n');
    return count;
  };
  size_t step = kFirstTailChunk;
  while (begin > 0 && newlinesBeforeEnd() < 2) {
    if (static_cast<std::int64_t>(buf.size()) > 2 * static_cast<std::int64_t>(kMaxLineBytes)) {
      break;
    }
    std::int64_t from =
        begin > static_cast<std::int64_t>(step) ? begin - static_cast<std::int64_t>(step) : 0;
    step = std::min(step * 2, kReadChunk);
    std::string chunk(static_cast<size_t>(begin - from), '\0');
    if (base::Error err = preadFull(fd, chunk.data(), chunk.size(), from)) return base::Fail(err);
    buf.insert(0, chunk);
    begin = from;
  }

  std::string_view body(buf);
  tail.endsWithNewline = body.back() == '\n';
  if (tail.endsWithNewline) body.remove_suffix(1);

  size_t lastStart = body.rfind('\n');
  bool lastWhole = lastStart != std::string_view::npos || begin == 0;
  lastStart = lastStart == std::string_view::npos ? 0 : lastStart + 1;
  std::string_view last = body.substr(lastStart);
  if (!lastWhole || last.size() >= kMaxLineBytes) return base::Fail(ErrTooLong);
  tail.last = std::string(dropCR(last));

  if (lastStart == 0) {
    tail.onlyLine = true;
    return tail;
  }
  std::string_view before = body.substr(0, lastStart - 1);
  size_t prevStart = before.rfind('\n');
  bool prevWhole = prevStart != std::string_view::npos || begin == 0;
  prevStart = prevStart == std::string_view::npos ? 0 : prevStart + 1;
  std::string_view previous = before.substr(prevStart);
  // A previous line too long to read counts as unreadable; only a torn last line needs it.
  if (prevWhole && previous.size() < kMaxLineBytes) tail.previous = std::string(dropCR(previous));
  return tail;
}

}  // namespace velk::audit
