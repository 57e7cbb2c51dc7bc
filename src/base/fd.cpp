#include "base/fd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "base/fs.hpp"

namespace velk::base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return errno;
  return 0;
}

Result<Pipe> OpenPipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(SyscallError("pipe2", errno));
  return Pipe{UniqueFd(p[0]), UniqueFd(p[1])};
}

int WriteAll(int fd, std::string_view data) {
  return WriteAllWith([](int f, const void* p, size_t n) { return ::write(f, p, n); }, fd, data);
}

int WriteAllToSocket(int fd, std::string_view data) {
  return WriteAllWith([](int f, const void* p, size_t n) { return ::send(f, p, n, MSG_NOSIGNAL); },
                      fd, data);
}

namespace {

// Whether the file open at `fd` holds `bytes[from, to)` from offset `from` on, read a piece at a
// time into `piece`; with `to` at the end of `bytes`, also that the file ends there.
bool holdsRange(int fd, std::string_view bytes, size_t from, size_t to, std::span<char> piece) {
  const bool toEnd = to == bytes.size();
  size_t at = from;
  for (;;) {
    const size_t left = to - at;
    if (left == 0 && !toEnd) return true;
    // At the end, one byte more than is left, so that a longer file shows.
    const size_t want = std::min(piece.size(), toEnd ? left + 1 : left);
    const ssize_t n = ::pread(fd, piece.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return at == to;
    const size_t got = static_cast<size_t>(n);
    if (got > left || std::memcmp(piece.data(), bytes.data() + at, got) != 0) return false;
    at += got;
  }
}

}  // namespace

bool FileHoldsExactly(int fd, std::string_view bytes, size_t skipFrom, size_t skipTo) {
  char piece[64 << 10];
  if (skipFrom >= skipTo || skipTo > bytes.size()) {
    return holdsRange(fd, bytes, 0, bytes.size(), piece);
  }
  return holdsRange(fd, bytes, 0, skipFrom, piece) &&
         holdsRange(fd, bytes, skipTo, bytes.size(), piece);
}

}  // namespace velk::base
