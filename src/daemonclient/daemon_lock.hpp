// The daemon's singleton lock: an exclusive advisory lock (flock) on the lock file next to the
// socket, held through one descriptor for the daemon's whole life. The starter takes the same
// lock briefly to clear a dead daemon's socket, so that it never removes a socket a starting
// daemon has just made.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace velk::daemonclient {

// Opens (creating with mode 0600) and locks `lockPath` without blocking; dropping the lock
// releases it. Errors: "open daemon lock: ...", `ErrDaemonAlreadyRunning`
// when another process holds it, "lock daemon: ...".
base::Result<base::FileLock> acquireDaemonLock(std::string_view lockPath);

}  // namespace velk::daemonclient
