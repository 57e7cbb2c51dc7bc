// The binding of the server's listeners (used by server.cpp only).
#pragma once

#include <functional>
#include <string>

#include "base/environment.hpp"
#include "base/error.hpp"

namespace velk::httpapi {

// Splits "host:port" / "[v6]:port"; errors "parse bind address %q: ...".
base::Result<std::pair<std::string, int>> splitBindAddr(const std::string& addr);
// Binds a loopback TCP listener; the descriptor and its port. Errors: the parse error,
// "refusing non-loopback bind address %q", the listen error unchanged, "listener bound to
// non-loopback address %q".
struct boundListener {
  int fd = -1;
  int port = 0;
};
// Makes a listening TCP socket on a literal IP and port (`ListenTCP`).
using ListenFunc = std::function<base::Result<int>(const std::string& ip, int port)>;
base::Result<boundListener> bindLoopbackListener(const std::string& addr, const ListenFunc& listen);
// Errors: "unix socket path is required", "create unix socket directory: ...", "stat unix
// socket path: ...", "refusing to remove non-socket file at PATH", the listen error,
// "chmod unix socket: ...". The directory is made and a stale socket removed through `env`.
base::Result<int> bindUnixListener(const std::string& path, const base::Environment& env);
// Removes the socket file; a missing file is no error.
base::Error removeUnixSocket(const std::string& path, const base::Environment& env);
// "ip:port" of the peer of a TCP connection ("[ip]:port" for IPv6), "" when unknown.
std::string peerAddress(int fd);

}  // namespace velk::httpapi
