// The steps shared by the reads, the changes and the doctor of integration profiles.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "integrations/integrations.hpp"

namespace velk::integrations {

// The clock reading of `options`, in UTC.
base::Time now(const IntegrationOptions& options);
// "_schema" of every response: the options' schema, 0 meaning 1.
std::int64_t schemaOf(const IntegrationOptions& options);

// The ids of the targets an agent is listed under.
std::vector<std::string> targetIDsForProfile(const profiles::Profile& agent);
// An agent's read-only view under one target.
Profile profileView(std::string_view targetID, const profiles::Profile& agent);
// The three targets with the shipped views and, when `options` names a file, the user's
// profiles; each target's profiles sorted by id.
base::Result<std::vector<Integration>> buildTargets(const IntegrationOptions& options);
// The target `id` (trimmed). Error: ErrTargetNotFound wrapped with the trimmed id.
base::Result<Integration> findTarget(std::string_view id, const IntegrationOptions& options);
// The options without a user profile file: the shipped views only.
IntegrationOptions shippedOnly(const IntegrationOptions& options);

// The user profile file: its entries, each marked managed and given its computed version when
// it has none. A blank path or a missing file is an empty list. Read through the files of `env`.
base::Result<std::vector<Profile>> loadMutableCatalog(std::string_view path,
                                                      const base::Environment& env);
// Replaces the file with `profiles` through the files of `env`. Error: "profile catalog path is
// required", the write's.
base::Error saveMutableCatalog(std::string_view path, const std::vector<Profile>& profiles,
                               const base::Environment& env);

// The lock of one user profile file, held while the object lives: the process's mutex for the
// path, then an flock on "<path>.lock" (its directory is created with mode 0700 first).
class catalogLock {
 public:
  static base::Result<catalogLock> Acquire(std::string_view path, const base::Environment& env);

 private:
  catalogLock(std::unique_lock<std::mutex> mu, base::FileLock file)
      : mu_(std::move(mu)), file_(std::move(file)) {}
  std::unique_lock<std::mutex> mu_;  // released after the file lock (declaration order)
  base::FileLock file_;
};

}  // namespace velk::integrations
