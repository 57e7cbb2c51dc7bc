// The one writer of other programs' configuration files: it leaves an identical file alone,
// keeps a timestamped copy of the old content, and replaces the file in one rename so that a
// reader never sees half a file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace velk::agentconfig {

struct AtomicWriteOutcome {
  std::string BackupPath;  // empty when no backup was made
  bool Changed = false;
};

// Replaces `path` with `next`, given the content `old` the caller read before (empty for a
// missing file; the file is not read again). Equal contents touch nothing. Otherwise the
// parent directories are created (0700), non-empty old content is copied to
// "<path>.bak.<YYYYMMDD-HHMMSS>" (UTC, `env`'s clock, 0600), and the new content goes through a
// synced temporary file in the same directory, a rename and a sync of the directory; the file ends
// with mode 0600. A symbolic link at `path` is refused and left as it is.
base::Result<AtomicWriteOutcome> setupAtomicWrite(std::string_view path, std::string_view old,
                                                  std::string_view next,
                                                  const base::Environment& env);

// "YYYYMMDD-HHMMSS" of `t` in UTC.
std::string backupStamp(base::Time t);

}  // namespace velk::agentconfig
