#include "runner/inject_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/fs.hpp"
#include "base/keeper.hpp"
#include "base/text.hpp"
#include "runner/runner.hpp"

namespace velk::runner {

namespace detail {
namespace {

using base::Error;
using base::Errorf;

constexpr std::chrono::hours kStaleAfter{1};

// Takes the lock of `<dir>/.active` (never through a symbolic link) without waiting. Errors are
// the raw open/flock errors; a lock held elsewhere unwraps to ErrWouldBlock.
base::Result<base::FileLock> tryLockRunDir(const std::string& dir) {
  return base::FileLock::Acquire(
      base::JoinPath(dir, ".active"),
      base::LockOptions{.blocking = base::Blocking::no, .symlinks = base::Symlinks::refuse});
}

// The records a run directory's keeper reads: the run has cleaned up after itself; one byte of
// the directory's path (the byte in the low eight bits); the path is complete.
constexpr std::int32_t kRunDirReleased = 1;
constexpr std::int32_t kRunDirPathEnd = 2;
constexpr std::int32_t kRunDirPathByte = 0x100;

// What the keeper of a run directory holds, in its own copy taken at the fork and filled by the
// records it reads: a keeper may be forked before its directory is known (while this process is
// still small, so that the fork is cheap and later writes fault no copied pages).
struct runDirKeeping {
  char path[PATH_MAX] = {};
  size_t length = 0;
  bool armed = false;  // the whole path arrived: only a complete path is ever removed
  bool released = false;
};
// Removes the entry `name` of the directory `parent` and, for a directory, everything below it,
// without following symbolic links. Async-signal-safe, no allocation: it runs in the keeper.
void removeAt(int parent, const char* name, int depth) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT || depth > 16) return;
  const int dir = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[2048];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    bool removed = false;
    for (long off = 0; off < n;) {
      struct entry {
        ino64_t ino;
        off64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* e = reinterpret_cast<const entry*>(buf + off);
      off += e->reclen;
      if (std::strcmp(e->name, ".") == 0 || std::strcmp(e->name, "..") == 0) continue;
      removeAt(dir, e->name, depth + 1);
      removed = true;
    }
    // Entries were removed under the listing: start it again until nothing is left.
    if (removed) ::lseek(dir, 0, SEEK_SET);
  }
  ::close(dir);
  (void)::unlinkat(parent, name, AT_REMOVEDIR);
}

void onRunDirRecord(void* state, std::int32_t record) {
  auto* keeping = static_cast<runDirKeeping*>(state);
  if (record == kRunDirReleased) {
    keeping->released = true;
  } else if (record == kRunDirPathEnd) {
    keeping->armed = keeping->length > 0 && keeping->length < sizeof keeping->path;
  } else if ((record & ~0xff) == kRunDirPathByte && !keeping->armed) {
    // A path longer than the buffer never arms (the length passes its end).
    if (keeping->length < sizeof keeping->path - 1) {
      keeping->path[keeping->length] = static_cast<char>(record & 0xff);
    }
    ++keeping->length;
  }
}

// Velk ended without cleaning up (killed): the run's files go with it.
void removeRunDir(void* state) {
  auto* keeping = static_cast<runDirKeeping*>(state);
  if (keeping->armed && !keeping->released) removeAt(AT_FDCWD, keeping->path, 0);
}

base::Result<std::unique_ptr<base::Keeper>> startRunDirKeeper() {
  // Never written in this process (each keeper fills its own copy): every keeper starts empty.
  static runDirKeeping empty;
  return base::Keeper::Start({.name = "velk-runkeeper",
                              .onRecord = onRunDirRecord,
                              .atEnd = removeRunDir,
                              .state = &empty});
}

// A keeper started ahead of its run (`PrestartRunDirKeeper`), taken by the next run.
std::mutex prestartedMu;
std::unique_ptr<base::Keeper> prestarted;

// Starts the process that removes `dir` should this process end before its run does (or takes
// the one started ahead), and tells it the directory.
base::Result<std::unique_ptr<base::Keeper>> keepRunDir(const std::string& dir) {
  if (dir.empty() || dir.size() >= PATH_MAX - 1) {
    return base::Fail(Error::New("run dir path too long"));
  }
  std::unique_ptr<base::Keeper> keeper;
  {
    std::lock_guard lock(prestartedMu);
    keeper = std::move(prestarted);
  }
  if (!keeper) {
    auto started = startRunDirKeeper();
    if (!started) return started;
    keeper = std::move(*started);
  }
  for (char c : dir) keeper->Send(kRunDirPathByte | static_cast<unsigned char>(c));
  keeper->Send(kRunDirPathEnd);
  return keeper;
}

}  // namespace

void prestartRunDirKeeper() {
  std::lock_guard lock(prestartedMu);
  if (prestarted) return;
  // Without one the run starts its keeper itself, as a run does that was not prepared ahead.
  if (auto started = startRunDirKeeper()) prestarted = std::move(*started);
}

namespace {

// The directory's entries in name order.
base::Result<std::vector<std::string>> readDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::PathError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return base::Fail(base::PathError("readdirent", dir, e));
  std::sort(names.begin(), names.end());
  return names;
}

// Absolute, with symbolic links resolved when that works.
base::Result<std::string> canonical(const std::string& path, const base::Environment& env) {
  auto abs = env.files.Abs(path);
  if (!abs) return abs;
  if (auto real = env.files.EvalSymlinks(*abs)) return *real;
  return abs;
}

void removeStaleRunDir(const std::string& path, base::Time cutoff, const RunSteps& steps,
                       const base::Environment& env) {
  auto info = env.files.Lstat(path);
  if (!info) {
    if (!base::Is(info.error(), base::ErrNotExist)) {
      steps.Warn(Errorf(info.error(), "stat run inject dir: {}", info.error()));
    }
    return;
  }
  if (base::Time::FromUnix(info->mtime.tv_sec, info->mtime.tv_nsec).After(cutoff)) return;
  auto lock = tryLockRunDir(path);
  if (!lock) {
    if (!base::Is(lock.error(), base::ErrNotExist) &&
        !base::Is(lock.error(), base::ErrWouldBlock)) {
      steps.Warn(Errorf(lock.error(), "lock stale run dir: {}", lock.error()));
    }
    return;
  }
  if (Error err = steps.RemoveAll(path); err && !base::Is(err, base::ErrNotExist)) {
    steps.Warn(Errorf(err, "cleanup stale run dir: {}", err));
  }
}

}  // namespace

Error ensureInjectionDir(std::string_view dir, std::string_view home,
                         const base::Environment& env) {
  const std::string target = base::Clean(dir);
  const std::string top = base::Clean(home);
  for (std::string p = target;;) {
    auto info = env.files.Lstat(p);
    if (!info) {
      if (!base::Is(info.error(), base::ErrNotExist)) {
        return Errorf(info.error(), "stat injection dir: {}", info.error());
      }
    } else if (info->isSymlink) {
      return base::NewError("refusing symlinked injection dir {}", p);
    }
    std::string parent = base::Dir(p);
    if (p == top || parent == p) break;
    p = std::move(parent);
  }
  if (Error err = env.files.MkdirAll(target, 0700)) {
    return Errorf(err, "create injection dir: {}", err);
  }
  return {};
}

Error cleanupStaleInjectedFiles(const std::string& dir, const RunSteps& steps,
                                const base::Environment& env) {
  auto names = readDirNames(dir);
  if (!names) return Errorf(names.error(), "read injection dir: {}", names.error());
  const base::Time cutoff =
      env.clock.Now().Add(-std::chrono::duration_cast<base::Duration>(kStaleAfter));
  for (const std::string& name : *names) {
    const std::string path = base::JoinPath(dir, name);
    auto info = env.files.Lstat(path);
    if (!info) continue;  // gone meanwhile
    if (info->isDir) {
      if (base::HasPrefix(name, "run-")) removeStaleRunDir(path, cutoff, steps, env);
      continue;
    }
    if (!base::HasPrefix(name, "velk-")) continue;
    if (Error err = env.files.Remove(path); err && !base::Is(err, base::ErrNotExist)) {
      steps.Warn(Errorf(err, "cleanup stale injected file: {}", err));
    }
  }
  return {};
}

base::Result<RunDir> RunDir::Prepare(const std::string& injectDir, RemoveAll removeAll,
                                     const base::Environment& env) {
  auto suffix = base::RandomHex(8, env.random.Fill);
  if (!suffix) return base::Fail(Errorf(suffix.error(), "run dir suffix: {}", suffix.error()));
  std::string path = base::JoinPath(injectDir, "run-" + *suffix);
  if (Error err = env.files.MkdirAll(path, 0700)) {
    return base::Fail(Errorf(err, "create run inject dir: {}", err));
  }
  auto lock = tryLockRunDir(path);
  if (!lock) {
    ::rmdir(path.c_str());  // still empty unless someone else uses it
    if (base::Is(lock.error(), base::ErrWouldBlock)) {
      return base::Fail(Error::New("run inject directory is already in use"));
    }
    return base::Fail(Errorf(lock.error(), "lock run inject dir: {}", lock.error()));
  }
  auto keeper = keepRunDir(path);
  if (!keeper) {
    (void)removeAll(path);
    return base::Fail(Errorf(keeper.error(), "keep run inject dir: {}", keeper.error()));
  }
  return RunDir(std::move(path), std::move(*lock), std::move(removeAll), std::move(*keeper));
}

RunDir::RunDir(RunDir&& other) noexcept
    : path_(std::move(other.path_)),
      lock_(std::move(other.lock_)),
      removeAll_(std::move(other.removeAll_)),
      keeper_(std::move(other.keeper_)) {}

// Callers that must know whether the files are gone call Cleanup themselves; here it can only try.
RunDir::~RunDir() { (void)Cleanup(); }

Error RunDir::Cleanup() {
  if (!lock_.held()) return {};
  Error err = removeAll_(path_);
  (void)lock_.Release();
  // The run cleaned up (or reported why it could not): the keeper leaves the directory alone.
  if (keeper_) {
    keeper_->Send(kRunDirReleased);
    keeper_.reset();
  }
  return err;
}

base::Result<std::string> writeInjectedFile(const std::string& runDir,
                                            const std::string& projectRoot, std::string_view data,
                                            const base::Environment& env) {
  if (!projectRoot.empty()) {
    auto root = canonical(projectRoot, env);
    if (!root) return base::Fail(Errorf(root.error(), "resolve project root: {}", root.error()));
    auto dir = canonical(runDir, env);
    if (!dir) return base::Fail(Errorf(dir.error(), "resolve injection dir: {}", dir.error()));
    if (*dir == *root || *root == "/" || base::HasPrefix(*dir, *root + "/")) {
      return base::Fail(Error::New("safe injection dir must stay outside the project root"));
    }
  }
  auto file = base::CreateTempFile(runDir, "velk-", 0600);
  if (!file) {
    const auto* info = base::As<base::PathErrorInfo>(file.error());
    const bool chmod = info != nullptr && info->op == "chmod";
    return base::Fail(Errorf(file.error(), "{}: {}",
                             chmod ? "chmod injected file" : "create injected file", file.error()));
  }
  auto failWith = [&](std::string_view what, Error err) {
    file->fd.reset();
    ::unlink(file->path.c_str());
    return base::Fail(Errorf(err, "{}: {}", what, err));
  };
  if (int e = base::WriteAll(file->fd.get(), data)) {
    return failWith("write injected file", base::PathError("write", file->path, e));
  }
  if (int e = file->fd.Close()) {
    return failWith("close injected file", base::PathError("close", file->path, e));
  }
  return file->path;
}

Error removeAll(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? Error{} : base::PathError("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::PathError("unlinkat", path, errno);
    }
    return {};
  }
  Error first;
  auto names = readDirNames(path);
  if (!names) {
    first = names.error();
  } else {
    for (const std::string& n : *names) {
      Error err = removeAll(base::JoinPath(path, n));
      if (!first) first = err;
    }
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && !first) {
    first = base::PathError("unlinkat", path, errno);
  }
  return first;
}

}  // namespace detail

void PrestartKeeper() { detail::prestartRunDirKeeper(); }

}  // namespace velk::runner
