/*
 * Replaces a configuration file through the environment's file functions, in the order compare,
 * create the directory, refuse a link, back up, write; the first failure ends the call.
 */
#include "agentconfig/atomic_write.hpp"

#include "base/environment.hpp"
#include "base/fs.hpp"

namespace velk::agentconfig {

std::string backupStamp(base::Time t) {
  // "2026-12-14T20:50:24Z" (whole seconds in UTC) has the digits in the order wanted.
  std::string rfc = base::FormatRFC3339(t.Truncate(base::Duration(1'000'000'000)));
  std::string digits;
  for (char c : rfc) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() < 14) return digits;
  // The digits "20261214205024" become "20261214-205024".
  return digits.substr(0, 8) + "-" + digits.substr(8, 6);
}

base::Result<AtomicWriteOutcome> setupAtomicWrite(std::string_view path, std::string_view old,
                                                  std::string_view next,
                                                  const base::Environment& env) {
  // Comes before any file access, so equal content creates no directory either.
  if (old == next) return AtomicWriteOutcome{};
  const std::string target(path);
  if (base::Error err = env.files.MkdirAll(base::Dir(target), 0700)) return base::Fail(err);
  if (auto info = env.files.Lstat(target); info && info->isSymlink) {
    return base::Fail(base::NewError("refusing to overwrite symlink {}", target));
  }
  AtomicWriteOutcome outcome;
  if (!old.empty()) {
    // The backup is written first: if it fails, the target still holds its old content.
    std::string backup = target + ".bak." + backupStamp(env.clock.Now());
    if (base::Error err = env.files.WriteFile(backup, old, 0600)) return base::Fail(err);
    outcome.BackupPath = backup;
  }
  if (base::Error err = env.files.WriteFile(target, next, 0600)) return base::Fail(err);
  outcome.Changed = true;
  return outcome;
}

}  // namespace velk::agentconfig
