// One mutex per file path for the threads of this process.
#pragma once

#include <mutex>
#include <string_view>

namespace velk::base {

// The process's own mutex for `path` (as given, not resolved): the same object for the same
// text, made on first use and kept as long as the process lives. Threads of one process take it
// before the path's `FileLock`, so they queue in the process instead of on the lock file. Safe
// to call from several threads.
std::mutex& PathMutex(std::string_view path);

}  // namespace velk::base
