// Whether a directory of the velk home can be trusted: `Resolve` refuses a home, runtime or bin
// directory that another user could change, since whoever can replace the agents' wrappers or
// the daemon's socket there can capture the master password. Stateless; safe to share.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace velk::paths {

// Why the velk directory `path` (named `what`: "velk home", ...) cannot be trusted: it is owned
// by neither `euid` nor root, or group or others may write to it. Empty when it can. The message
// names the fix, as in "velk home /x is writable by group or others; run: chmod go-w /x".
base::Error CheckPrivateDir(std::string_view what, std::string_view path,
                            const base::FileInfo& info, uid_t euid);

}  // namespace velk::paths
