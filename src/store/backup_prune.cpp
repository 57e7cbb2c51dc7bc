// Pruning a directory of backups down to the newest ones of one vault.
#include <algorithm>

#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "store/backup.hpp"

namespace velk::store {

namespace {

using base::Error;
using base::Errorf;
using base::Result;

// The file's "vault_id", trimmed.
Result<std::string> readBackupVaultID(const base::Environment& env, const std::string& path) {
  auto bytes = env.files.ReadFile(path);
  if (!bytes) return base::Fail(bytes.error());
  auto file = DecodeBackupFile(*bytes);
  if (!file) return base::Fail(file.error());
  return base::TrimSpace(file->VaultID);
}

struct Candidate {
  std::string path;
  std::int64_t modTimeNanos = 0;
};

}  // namespace

Error PruneBackupDirectory(std::string_view dirArg, int keep, std::string_view vaultIDArg,
                           const base::Environment& env) {
  const std::string dir = base::TrimSpace(dirArg);
  if (dir.empty() || keep < 1) return {};
  const std::string vaultID = base::TrimSpace(vaultIDArg);

  auto entries = ReadBackupDir(dir);
  if (!entries) {
    if (base::Is(entries.error(), base::ErrNotExist)) return {};
    return Errorf(entries.error(), "read backup dir: {}", entries.error());
  }
  std::vector<Candidate> candidates;
  // The first backup whose identity could not be read: reported once the others are pruned.
  Error unreadable;
  for (const BackupDirEntry& entry : *entries) {
    if (entry.isDir || !base::HasSuffix(entry.name, kBackupFileSuffix)) continue;
    const std::string path = base::JoinPath(dir, entry.name);
    if (!vaultID.empty()) {
      // A file whose identity cannot be read (not a backup, cut short, unreadable) is not
      // shown to be one of this vault's: it is left alone like another vault's backup and is
      // not counted among the ones kept, so the others are pruned no further than they would
      // be without it; the pruning then reports it.
      auto id = readBackupVaultID(env, path);
      if (!id) {
        if (!unreadable) {
          unreadable = Errorf(id.error(), "read backup {} identity: {}", path, id.error());
        }
        continue;
      }
      if (*id != vaultID) continue;
    }
    auto info = env.files.Lstat(path);
    if (!info) return Errorf(info.error(), "stat backup {}: {}", path, info.error());
    candidates.push_back({path, static_cast<std::int64_t>(info->mtime.tv_sec) * 1'000'000'000 +
                                    info->mtime.tv_nsec});
  }
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const Candidate& a, const Candidate& b) { return a.modTimeNanos > b.modTimeNanos; });
  for (size_t i = static_cast<size_t>(keep); i < candidates.size(); ++i) {
    Error e = env.files.Remove(candidates[i].path);
    if (e && !base::Is(e, base::ErrNotExist)) return Errorf(e, "remove stale backup: {}", e);
  }
  return unreadable;
}

}  // namespace velk::store
