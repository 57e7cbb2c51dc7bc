// Unix stream sockets of the daemon protocol: descriptor ownership, listening, whole writes
// and the peer's credentials.
//
// Every descriptor is close-on-exec; writes use MSG_NOSIGNAL, so a vanished peer gives an
// error instead of SIGPIPE. The functions share nothing and are safe to call from several
// threads; an `Fd` is owned by one holder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace velk::runtime {

// Owns one descriptor; closes it when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A listening unix stream socket bound at `path` with mode 0600. Errors:
// "listen unix <path>: <step>: <errno text>".
base::Result<Fd> ListenUnix(std::string_view path);

// Writes all of `data` (retrying short writes). Errors: "write unix: <errno text>".
base::Error SendAll(int fd, std::string_view data);

// The peer's credentials as the kernel recorded them at connect time.
struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
// SO_PEERCRED of a unix stream socket. Errors: "peer credential lookup: not a unix socket",
// "peer credential lookup: getsockopt SO_PEERCRED: <errno text>".
base::Result<PeerCred> peerUcred(int fd);

}  // namespace velk::runtime
