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

#include "base/error.hpp"
#include "base/fd.hpp"

namespace velk::daemonclient {

// The daemon protocol's sockets are held in the shared owning descriptor.
using Fd = base::UniqueFd;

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

}  // namespace velk::daemonclient
