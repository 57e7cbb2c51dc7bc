/*
 * Opens the listening sockets of the server, on loopback TCP and on a unix socket path, and writes
 * the port file that records them. A TCP address passes through parsing, a loopback check, the
 * supplied listen function and a second check of the address really bound. The unix path goes
 * through directory creation, removal of an old socket file, and binding with owner-only access.
 * On success the caller owns the returned descriptor; on the failure paths after a socket is
 * opened, it is closed before the error is returned.
 */
#include "httpapi/listeners.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "httpapi/server.hpp"

namespace velk::httpapi {
namespace {

// The error number is a parameter because `errno` may be overwritten by a later call such as
// `close`; callers read it first.
base::Error socketError(std::string_view op, int errnum) {
  return base::Errorf(base::ErrnoError(errnum), "{}: {}", op, base::ErrnoText(errnum));
}

// Accepts literal addresses only, with no name lookup, so "localhost" gives false. `*family` is
// set for every literal that parses, loopback or not, and is left alone otherwise; `ListenTCP`
// relies on that and ignores the result.
bool isLoopbackIP(const std::string& ip, int* family) {
  in_addr v4{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    *family = AF_INET;
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    *family = AF_INET6;
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

}  // namespace

// Does not refuse other addresses itself; `bindLoopbackListener` checks before and after the call.
// Port 0 lets the system choose a free port.
base::Result<int> ListenTCP(const std::string& ip, int port) {
  int family = AF_INET;
  (void)isLoopbackIP(ip, &family);
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(socketError("socket", errno));
  // Address reuse lets a restarted server bind its port while old connections still linger in
  // TIME_WAIT. It is a best effort, so the result is dropped.
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = 0;
  if (family == AF_INET) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, ip.c_str(), &sa.sin6_addr);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // `listen` runs only if `bind` succeeded, so `errno` belongs to the step that the message names.
  if (rc != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int saved = errno;
    ::close(fd);
    return base::Fail(socketError(rc != 0 ? "bind" : "listen", saved));
  }
  return fd;
}

namespace {

// The bound address of `fd` as text and whether it is loopback.
std::pair<std::string, bool> boundAddress(int fd, int* port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // A failed lookup reports "not loopback", which makes `bindLoopbackListener` close the socket.
  // `*port` is written only for the two IP families.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {"", false};
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
    *port = ntohs(sa->sin_port);
    return {fmt::format("{}:{}", text, *port), (ntohl(sa->sin_addr.s_addr) >> 24) == 127};
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof text);
    *port = ntohs(sa->sin6_port);
    return {fmt::format("[{}]:{}", text, *port), IN6_IS_ADDR_LOOPBACK(&sa->sin6_addr) != 0};
  }
  return {"", false};
}

}  // namespace

base::Result<std::pair<std::string, int>> splitBindAddr(const std::string& addr) {
  auto fail = [&](std::string_view why) {
    return base::Fail(
        base::NewError("parse bind address {}: address {}: {}", base::Quote(addr), addr, why));
  };
  // The last colon parts host and port: "[::1]:8080" gives "[::1]" and "8080", and the brackets
  // are stripped below. A bare "[::1]" is split inside the address into "[:" and "1]" and fails
  // for its missing bracket.
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = addr.substr(0, colon);
  const std::string portText = addr.substr(colon + 1);
  if (base::HasPrefix(host, "[")) {
    if (!base::HasSuffix(host, "]")) return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    // An IPv6 host without brackets is refused, since in "::1:80" the port could not be told from
    // the address.
    return fail("too many colons in address");
  }
  int port = 0;
  // The order matters: at most five characters, all of them digits, keep `stoi` from throwing or
  // overflowing, and only then is the range checked, so "99999" is refused.
  if (portText.empty() || portText.size() > 5 ||
      !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (port = std::stoi(portText)) > 65535) {
    return fail("invalid port");
  }
  return std::make_pair(host, port);
}

base::Result<boundListener> bindLoopbackListener(const std::string& addr,
                                                 const ListenFunc& listen) {
  auto parts = splitBindAddr(addr);
  if (!parts) return base::Fail(parts.error());
  int family = 0;
  const std::string host = base::TrimSpace(parts->first);
  // An empty host, as in ":8080", parses above but is refused here, so it never comes to mean all
  // interfaces.
  if (!isLoopbackIP(host, &family)) {
    return base::Fail(base::NewError("refusing non-loopback bind address {}", base::Quote(addr)));
  }
  auto fd = listen(host, parts->second);
  if (!fd) return base::Fail(fd.error());
  int port = 0;
  // Asks the socket itself, because `listen` is supplied by the caller and may have bound
  // something else. This also yields the real port when 0 was requested.
  auto [bound, loopback] = boundAddress(*fd, &port);
  if (!loopback) {
    ::close(*fd);
    return base::Fail(
        base::NewError("listener bound to non-loopback address {}", base::Quote(bound)));
  }
  return boundListener{*fd, port};
}

base::Result<int> bindUnixListener(const std::string& given, const base::Environment& env) {
  const std::string path = base::TrimSpace(given);
  if (path.empty()) return base::Fail(base::Error::New("unix socket path is required"));
  if (base::Error err = env.files.MkdirAll(base::Dir(path), 0700)) {
    return base::Fail(base::Errorf(err, "create unix socket directory: {}", err));
  }
  struct stat st {};
  // `lstat` does not follow links, so a symbolic link at the path is refused as a non-socket even
  // if it points to a socket. An old socket file has to go, because `bind` fails on an existing
  // path.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return base::Fail(base::NewError("refusing to remove non-socket file at {}", path));
    }
    if (base::Error err = removeUnixSocket(path, env)) return base::Fail(err);
  } else if (errno != ENOENT) {
    // ENOENT is the normal case of a free path; any other error leaves it unknown what is there,
    // so binding stops.
    base::Error cause = base::PathError("lstat", path, errno);
    return base::Fail(base::Errorf(cause, "stat unix socket path: {}", cause));
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // One byte must stay free for the terminating zero, which `sa{}` already supplies. Linux has 108
  // bytes here, so the longest path is 107.
  if (path.size() >= sizeof sa.sun_path) {
    return base::Fail(base::NewError("listen unix {}: socket path too long", path));
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(socketError("socket", errno));
  // The socket file is born with mode 0600: no moment exists in which another user may connect.
  const mode_t saved = ::umask(0177);
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // Saved before the mask is restored. The mask applies to the whole process, so it is changed
  // only around `bind`; 0777 without 0177 leaves 0600.
  const int bindErrno = errno;
  ::umask(saved);
  if (rc != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = rc != 0 ? bindErrno : errno;
    ::close(fd);
    // The file is removed only if this call's `bind` made it; after a failed `bind`, whatever is
    // at the path belongs to someone else.
    if (rc == 0) (void)removeUnixSocket(path, env);
    return base::Fail(base::PathError(rc != 0 ? "bind" : "listen", path, err));
  }
  // Sets the mode outright, so that the result does not rest on the mask alone.
  if (::chmod(path.c_str(), 0600) != 0) {
    base::Error cause = base::PathError("chmod", path, errno);
    ::close(fd);
    (void)removeUnixSocket(path, env);
    return base::Fail(base::Errorf(cause, "chmod unix socket: {}", cause));
  }
  return fd;
}

base::Error removeUnixSocket(const std::string& given, const base::Environment& env) {
  const std::string path = base::TrimSpace(given);
  if (path.empty()) return {};
  // A file that is already gone counts as removed, so calling this twice does no harm.
  if (base::Error err = env.files.Remove(path); err && !base::Is(err, base::ErrNotExist))
    return err;
  return {};
}

std::string peerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Fails, for example, when the socket is no longer connected. A unix socket gets past this call
  // but matches neither family below, so it also gives "".
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(sa->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(sa->sin6_port));
  }
  return "";
}

// The ordered object keeps the keys in the order they are set here. `unix_socket` is left out when
// there is none, while `v4` and `v6` are always present.
std::string EncodePortFile(const PortFileState& state) {
  base::OrderedJson j = base::OrderedJson::object();
  j["v4"] = state.V4;
  j["v6"] = state.V6;
  if (!state.UnixSocket.empty()) j["unix_socket"] = state.UnixSocket;
  j["started_at"] = state.StartedAt;
  return base::Encode(j);
}

base::Result<std::string> writePortFileExclusive(const std::string& path,
                                                 const PortFileState& state) {
  const std::string bytes = EncodePortFile(state);
  // With O_EXCL an existing file, or even a dangling link, makes the open fail, so of several
  // writers only one creates the file and none overwrites it.
  const base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  // `WriteAll` gives 0 on success, else the error number. The returned text is exactly what was
  // written, and `fd` closes itself on each way out.
  if (int err = base::WriteAll(fd.get(), bytes)) {
    return base::Fail(base::PathError("write", path, err));
  }
  return bytes;
}

}  // namespace velk::httpapi
