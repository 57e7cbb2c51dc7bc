// Owning descriptors, whole writes and actions at the end of a scope.
//
// A `UniqueFd` is owned by one holder; `WriteAll` shares nothing and is safe to call from several
// threads (on distinct descriptors); a `ScopeExit` belongs to the scope that made it.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace velk::base {

// Owns one descriptor and closes it when dropped. Movable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and holds `fd` instead.
  void reset(int fd = -1);
  // Closes the held descriptor now: 0, or the errno of a failed close(2) (EINTR counts as
  // closed). Nothing is held afterwards.
  int Close();

 private:
  int fd_ = -1;
};

// The two ends of a pipe.
struct Pipe {
  UniqueFd read, write;
};
// A new pipe, both ends close-on-exec. Errors: "pipe2: <errno text>".
Result<Pipe> OpenPipe();

// Writes all of `data` to `fd`, retrying interrupted and short writes: 0 once everything is
// written, else the errno of the write that failed. `write` is the call that writes (write(2)
// shaped: descriptor, bytes, size; -1 and errno on failure), for callers that write through
// send(2) or through a replaceable hook.
template <typename Write>
int WriteAllWith(Write&& write, int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// `WriteAllWith` over write(2).
int WriteAll(int fd, std::string_view data);
// `WriteAllWith` over send(2) with MSG_NOSIGNAL: a vanished peer gives EPIPE, not SIGPIPE.
int WriteAllToSocket(int fd, std::string_view data);

// Whether the file open at `fd` holds exactly `bytes` from its start to its end: read with
// pread(2) a piece at a time and compared as it comes, so that a file of megabytes is checked
// without a copy of its own. Its bytes in `[skipFrom, skipTo)` (when that is a part of `bytes`)
// are passed over: neither read nor compared, though the file must be as long. False when a
// read fails.
bool FileHoldsExactly(int fd, std::string_view bytes, size_t skipFrom = 0, size_t skipTo = 0);

// Runs `f` when the scope ends, unless dismissed first.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) f_();
  }
  void Dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace velk::base
