/*
 * Opens listening Unix sockets and handles the two raw steps on connected ones: sending a whole
 * buffer and asking the kernel who the peer is. System call failures become errors that keep the
 * errno, with the failing step named where there are several. A listening descriptor sits in an
 * owning `Fd` from creation, so early returns release it; the other functions borrow a plain
 * descriptor and leave it open.
 */
#include "daemonclient/socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.hpp"

namespace velk::daemonclient {

base::Result<Fd> ListenUnix(std::string_view path) {
  auto fail = [&](std::string_view step, int errnum) {
    return base::Fail(base::Errorf(base::ErrnoError(errnum), "listen unix {}: {}: {}", path, step,
                                   base::ErrnoText(errnum)));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size check keeps one byte of the zeroed `sun_path` free as the terminating NUL: with 108
  // bytes, 107 characters fit and 108 give EINVAL.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return fail("bind", EINVAL);
  std::memcpy(addr.sun_path, path.data(), path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail("socket", errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("bind", errno);
  }
  // The socket's directory is private already; the mode closes the file itself as well.
  if (::chmod(std::string(path).c_str(), 0600) != 0) return fail("chmod", errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen", errno);
  return fd;
}

base::Error SendAll(int fd, std::string_view data) {
  if (int e = base::WriteAllToSocket(fd, data)) {
    return base::Errorf(base::ErrnoError(e), "write unix: {}", base::ErrnoText(e));
  }
  return {};
}

base::Result<PeerCred> peerUcred(int fd) {
  sockaddr_storage addr{};
  socklen_t addrLen = sizeof addr;
  int type = 0;
  socklen_t typeLen = sizeof type;
  // Family and type are both checked first, so a TCP or Unix datagram socket gets the "not a unix
  // socket" error.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0 ||
      addr.ss_family != AF_UNIX || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 ||
      type != SOCK_STREAM) {
    return base::Fail(base::Error::New("peer credential lookup: not a unix socket"));
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    int e = errno;
    return base::Fail(base::Errorf(base::ErrnoError(e),
                                   "peer credential lookup: getsockopt SO_PEERCRED: {}",
                                   base::ErrnoText(e)));
  }
  return PeerCred{cred.pid, cred.uid, cred.gid};
}

}  // namespace velk::daemonclient
