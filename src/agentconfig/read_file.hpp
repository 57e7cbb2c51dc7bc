// How agent configuration files, wrappers and the Pi extension are read. They sit in the user's
// home where other programs (and files a repository brings along) can shape them, so only a
// regular file is read, links followed: a FIFO there would block the open for ever and a link
// to a device would be read without end. A file over the limit is refused too; the limit is far
// above any real configuration file (Claude Code's, which also keeps per-project history, is the
// largest) and keeps the memory one read can take bounded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs.hpp"

namespace velk::agentconfig {

inline constexpr size_t kMaxAgentFileBytes = size_t{64} << 20;

// The whole of `path` (see base::ReadRegularFile): "read <path>: not a regular file" for a FIFO,
// device, socket or directory, "read <path>: larger than 64 MiB" past the limit, and a missing
// file unwrapping to base::ErrNotExist.
inline base::Result<std::string> readAgentFile(std::string_view path) {
  return base::ReadRegularFile(path, kMaxAgentFileBytes);
}

}  // namespace velk::agentconfig
