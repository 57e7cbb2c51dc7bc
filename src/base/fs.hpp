// Files, directories, paths and cross-process locks.
//
// Every descriptor is opened O_CLOEXEC. State and secrets are written mode 0600 into directories
// of mode 0700; replaced files go through a same-directory temporary file and a rename, and a
// symbolic link is never followed where a file is replaced. Errors carry texts of the form
// ("open /p: no such file or directory") and unwrap to `ErrNotExist`, `ErrExist`,
// `ErrPermission` or `ErrWouldBlock` according to errno. All functions are safe to call from
// several threads; a `FileLock` object itself is not shared between threads.
//
// The functions that have a member in `Environment::files` (environment.hpp) are the system's own
// steps behind those members: code below `main` calls the member of the environment it was
// handed, never these directly (scripts/check-env-access.sh checks it).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace velk::base {

inline const Error ErrNotExist = Error::Sentinel("file does not exist");
inline const Error ErrExist = Error::Sentinel("file already exists");
inline const Error ErrPermission = Error::Sentinel("permission denied");
// A non-blocking lock attempt found the lock held by someone else (EWOULDBLOCK/EAGAIN).
inline const Error ErrWouldBlock = Error::Sentinel("resource temporarily unavailable");

// The operating system's text for an errno value, its first letter lower-cased unless the word
// is an acronym ("no such file or directory", "permission denied").
std::string ErrnoText(int errnum);

// The payload of errors built by `PathError` / `SyscallError` (find it with `As<PathErrorInfo>`).
struct PathErrorInfo {
  std::string op;
  std::string path;  // empty for `SyscallError`
  int errnum = 0;
};

// "op path: <errno text>", unwrapping to the sentinel that matches errnum (if any).
Error PathError(std::string_view op, std::string_view path, int errnum);
// "syscall: <errno text>", unwrapping like `PathError`.
Error SyscallError(std::string_view syscall, int errnum);
// The bare errno text ("is a directory"), unwrapping the same way.
Error ErrnoError(int errnum);

// The whole file.
Result<std::string> ReadFile(std::string_view path);

// The whole of `path`, symbolic links followed, for a file whose content someone else controls
// (a file of a cloned repository). Only a regular file is read: anything else is refused before
// it is opened ("read <path>: not a regular file"), so a FIFO is never waited on and a device
// never read. A file over `maxBytes` is refused ("read <path>: larger than 4 MiB" for a limit
// of 4 MiB); no more than maxBytes + 1 bytes are read, so a file that grows meanwhile stays
// bounded. A missing file fails as `ReadFile` does ("open <path>: ...", unwrapping to
// `ErrNotExist`).
Result<std::string> ReadRegularFile(std::string_view path, size_t maxBytes);

// What a file that is neither regular, a directory nor a symbolic link is, for messages
// ("character device", "block device", "named pipe", "socket", else "non-regular file").
std::string_view NonRegularKind(mode_t mode);

// Replaces `path` with `data` atomically: a temporary file in the same directory (O_CREAT|
// O_EXCL|O_NOFOLLOW, `mode`), write, fsync, rename over `path`, fsync of the directory. Refuses,
// before anything is written, when `path` is a symbolic link ("refusing to overwrite symlink
// <path>") or a device, FIFO or socket ("refusing to overwrite character device <path>" and so
// on). On failure the temporary file is removed and `path` is untouched.
Error WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode = 0600);
// Writes `data` into `path` (created with `mode` when missing, truncated otherwise; never
// through a symbolic link) and fsyncs it. For files whose identity must stay the same.
Error WriteFileInPlace(std::string_view path, std::string_view data, mode_t mode = 0600);

// Creates `path` and every missing parent, one `mkdir(p, mode)` per component. Existing
// directories are left as they are; an existing non-directory is an error.
Error MkdirAll(std::string_view path, mode_t mode = 0700);
// `MkdirAll(path, 0700)`, then makes sure `path` itself is mode 0700.
Error EnsurePrivateDir(std::string_view path);

struct FileInfo {
  mode_t mode = 0;  // permission bits only (mode & 07777)
  int64_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  bool isDir = false;
  bool isRegular = false;
  bool isSymlink = false;
  uid_t uid = 0;
};

Result<FileInfo> Stat(std::string_view path);
Result<FileInfo> Lstat(std::string_view path);
// What fstat(2) says of the open file `fd`.
Result<FileInfo> Fstat(int fd);
// True when lstat(2) succeeds.
bool Exists(std::string_view path);
// Removes a file or an empty directory. A missing path is an error (check `Is(err, ErrNotExist)`).
Error Remove(std::string_view path);
// fsync(2) of a directory, making renames and creations inside it durable.
Error SyncDir(std::string_view path);

enum class LockKind { exclusive, shared };
enum class Blocking { yes, no };
// Whether a lock file may be reached through a symbolic link.
enum class Symlinks { follow, refuse };

// How a `FileLock` is taken. `flock` is the flock(2)-shaped call that takes it (empty means
// flock(2) itself), for callers that take their lock through a replaceable hook.
struct LockOptions {
  LockKind kind = LockKind::exclusive;
  Blocking blocking = Blocking::yes;
  Symlinks symlinks = Symlinks::follow;
  std::function<int(int fd, int operation)> flock;
};

// A flock(2) lock held on a lock file through one descriptor. The lock file is created mode
// 0600 when missing and never removed. Releasing (or destroying) the object drops the lock.
// Movable, not copyable; use one object per holder.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Takes the lock, retrying interrupted attempts. Errors: "open <path>: ..." when the lock
  // file cannot be opened, "flock <path>: ..." when the lock cannot be taken; with
  // Blocking::no a lock held elsewhere gives an error that `Is(err, ErrWouldBlock)`.
  static Result<FileLock> Acquire(std::string_view lockPath, const LockOptions& options);
  static Result<FileLock> Acquire(std::string_view lockPath, LockKind kind = LockKind::exclusive,
                                  Blocking blocking = Blocking::yes) {
    return Acquire(lockPath, LockOptions{kind, blocking});
  }

  // Drops the lock (idempotent).
  Error Release();
  bool held() const { return fd_.valid(); }
  const std::string& path() const { return path_; }

 private:
  UniqueFd fd_;
  std::string path_;
};

// A new file of this user's, named `prefix` followed by 16 random hex digits, created in `dir`
// with O_CREAT|O_EXCL|O_NOFOLLOW and exactly `mode` (whatever the umask), open for writing.
// Another name is tried while the one drawn exists. With `dirFd` (an open descriptor of `dir`)
// the file is created relative to it, so a directory checked once stays the one written to.
// Errors: "open <path>: ...", "chmod <path>: ..." (the file is removed then), or the random
// source's.
struct TempFile {
  UniqueFd fd;
  std::string path;  // dir/name
  std::string name;
};
Result<TempFile> CreateTempFile(std::string_view dir, std::string_view prefix, mode_t mode = 0600,
                                int dirFd = -1);

// Path helpers for slash-separated Unix paths.
std::string Clean(std::string_view path);
std::string JoinPath(std::initializer_list<std::string_view> parts);
inline std::string JoinPath(std::string_view a, std::string_view b) { return JoinPath({a, b}); }
std::string Dir(std::string_view path);
std::string Base(std::string_view path);
bool IsAbs(std::string_view path);
// Clean(cwd + path) for relative paths.
Result<std::string> Abs(std::string_view path);
// The path with every symbolic link resolved; an error when a component is missing.
// Relative input gives a relative result when possible.
Result<std::string> EvalSymlinks(std::string_view path);
// The target a symbolic link names, as written in the link.
Result<std::string> ReadLink(std::string_view path);

// $HOME ("$HOME is not defined" when empty).
Result<std::string> UserHomeDir();
// $XDG_CONFIG_HOME when non-empty (an error when relative), else $HOME/.config; an error when
// neither is set.
Result<std::string> UserConfigDir();

}  // namespace velk::base
