#include "base/fd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

bool FileHoldsExactly(int fd, std::string_view bytes) {
  char piece[64 << 10];
  size_t at = 0;
  for (;;) {
    // One byte more than is left, so that a longer file shows.
    const size_t want = std::min(sizeof piece, bytes.size() - at + 1);
    const ssize_t n = ::pread(fd, piece, want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return at == bytes.size();
    const size_t got = static_cast<size_t>(n);
    if (got > bytes.size() - at || std::memcmp(piece, bytes.data() + at, got) != 0) return false;
    at += got;
  }
}

}  // namespace velk::base
