// Internal to the runner: the injection directory, run directories and temporary files.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/keeper.hpp"
#include "runner/runner.hpp"

namespace velk::runner::detail {

// Refuses a symbolic link anywhere from `dir` up to `home` (or the root), then creates `dir`
// with mode 0700.
base::Error ensureInjectionDir(std::string_view dir, std::string_view home,
                               const base::Environment& env);

// Removes run directories older than an hour whose lock nobody holds, and "velk-" files lying
// directly in `dir`. A stale entry that cannot be removed is reported through `steps.Warn` and
// left; only an unreadable `dir` fails. Ages are measured from the environment's clock.
base::Error cleanupStaleInjectedFiles(const std::string& dir, const RunSteps& steps,
                                      const base::Environment& env);

// One run's directory, "run-" and 16 hex digits, held under an exclusive lock on its ".active"
// file until `Cleanup`, which removes it with `removeAll`. A keeper process (`base::Keeper`)
// removes it should this process end before `Cleanup`, by any signal, SIGKILL included.
class RunDir {
 public:
  using RemoveAll = std::function<base::Error(const std::string& path)>;
  static base::Result<RunDir> Prepare(const std::string& injectDir, RemoveAll removeAll,
                                      const base::Environment& env);

  RunDir(RunDir&& other) noexcept;
  RunDir& operator=(RunDir&&) = delete;
  RunDir(const RunDir&) = delete;
  ~RunDir();

  const std::string& path() const { return path_; }
  // Removes the tree, then drops the lock; returns the removal's error.
  base::Error Cleanup();

 private:
  RunDir(std::string path, base::FileLock lock, RemoveAll removeAll,
         std::unique_ptr<base::Keeper> keeper)
      : path_(std::move(path)),
        lock_(std::move(lock)),
        removeAll_(std::move(removeAll)),
        keeper_(std::move(keeper)) {}
  std::string path_;
  base::FileLock lock_;
  RemoveAll removeAll_;
  std::unique_ptr<base::Keeper> keeper_;
};

// Forks the keeper of the next run directory now (see `PrestartKeeper`).
void prestartRunDirKeeper();

// Writes `data` into a new file "velk-<random>" (mode 0600) in `runDir` and returns its path.
// With a project root, the run directory must lie outside it.
base::Result<std::string> writeInjectedFile(const std::string& runDir,
                                            const std::string& projectRoot, std::string_view data,
                                            const base::Environment& env);

// Removes `path` and everything below it without following symbolic links; a missing path is
// no error.
base::Error removeAll(const std::string& path);

}  // namespace velk::runner::detail
