#include "base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/crypto.hpp"
#include "base/stale_temps.hpp"
#include "base/variable_steps.hpp"

namespace velk::base {

namespace {

// The sentinel an errno value unwraps to (ENOENT to `ErrNotExist` and so on), if any.
const Error* sentinelFor(int errnum) {
  switch (errnum) {
    case ENOENT:
      return &ErrNotExist;
    case EEXIST:
    case ENOTEMPTY:
      return &ErrExist;
    case EACCES:
    case EPERM:
      return &ErrPermission;
    case EAGAIN:
      return &ErrWouldBlock;
    default:
      return nullptr;
  }
}

Error errnoError(std::string text, PathErrorInfo info) {
  const Error* s = sentinelFor(info.errnum);
  return Error::WithPayload(std::move(info), std::move(text), s ? *s : Error{});
}

std::string str(std::string_view s) { return std::string(s); }

Error writeAll(int fd, std::string_view data, std::string_view path) {
  if (int e = WriteAll(fd, data)) return PathError("write", path, e);
  return {};
}

// fsync + close of a file we wrote; the descriptor is closed whatever happens.
Error syncAndClose(UniqueFd fd, std::string_view path) {
  Error err;
  if (::fsync(fd.get()) != 0) err = PathError("sync", path, errno);
  if (int e = fd.Close(); e != 0 && !err) err = PathError("close", path, e);
  return err;
}

FileInfo toInfo(const struct stat& st) {
  FileInfo fi;
  fi.mode = st.st_mode & 07777;
  fi.size = st.st_size;
  fi.dev = st.st_dev;
  fi.ino = st.st_ino;
  fi.mtime = st.st_mtim;
  fi.ctime = st.st_ctim;
  fi.isDir = S_ISDIR(st.st_mode);
  fi.isRegular = S_ISREG(st.st_mode);
  fi.isSymlink = S_ISLNK(st.st_mode);
  fi.uid = st.st_uid;
  return fi;
}

// The working directory, preferring `pwd` when it names the same directory.
Result<std::string> getwd(std::optional<std::string_view> pwd) {
  if (pwd && !pwd->empty() && (*pwd)[0] == '/') {
    const std::string dir(*pwd);
    struct stat a {
    }, b{};
    if (::stat(dir.c_str(), &a) == 0 && ::stat(".", &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
      return dir;
    }
  }
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return Fail(SyscallError("getwd", errno));
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

Result<std::string> readLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(PathError("readlink", path, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string ErrnoText(int errnum) {
  const char* desc = ::strerrordesc_np(errnum);
  if (desc == nullptr) return "errno " + std::to_string(errnum);
  std::string s(desc);
  // The first letter is lower-cased unless the word is an acronym ("RPC struct is bad").
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return errnoError(fmt::format("{} {}: {}", op, path, ErrnoText(errnum)),
                    PathErrorInfo{str(op), str(path), errnum});
}

Error SyscallError(std::string_view syscall, int errnum) {
  return errnoError(fmt::format("{}: {}", syscall, ErrnoText(errnum)),
                    PathErrorInfo{str(syscall), "", errnum});
}

Error ErrnoError(int errnum) {
  return errnoError(ErrnoText(errnum), PathErrorInfo{"", "", errnum});
}

Result<std::string> ReadFile(std::string_view path) {
  std::string p(path);
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  std::string out;
  // Room for a regular file's present size, so a large file is not copied as the text grows.
  if (struct stat st{}; ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {

// "4 MiB", "64 KiB" or "1000 bytes".
std::string sizeText(size_t n) {
  constexpr size_t kKiB = 1024, kMiB = kKiB * 1024;
  if (n >= kMiB && n % kMiB == 0) return fmt::format("{} MiB", n / kMiB);
  if (n >= kKiB && n % kKiB == 0) return fmt::format("{} KiB", n / kKiB);
  return fmt::format("{} bytes", n);
}

}  // namespace

Result<std::string> ReadRegularFile(std::string_view path, size_t maxBytes) {
  const std::string p(path);
  const auto notRegular = [&] { return NewError("read {}: not a regular file", path); };
  const auto tooLarge = [&] {
    return NewError("read {}: larger than {}", path, sizeText(maxBytes));
  };
  // Looked at before it is opened: a FIFO would wait for a writer, and opening a device can
  // act on it. A failed look leaves the report to the open.
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return Fail(notRegular());
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  // Checked again on what was opened, in case the path changed in between.
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(notRegular());
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxBytes) return Fail(tooLarge());
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  // One byte past the limit tells a file that grew over it from one that ends there.
  const size_t cap = maxBytes == SIZE_MAX ? maxBytes : maxBytes + 1;
  char buf[65536];
  while (out.size() < cap) {
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, cap - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() > maxBytes) return Fail(tooLarge());
  return out;
}

namespace {

// Leftovers of `WriteFileAtomic`: its temporary files are ".<base name>.tmp-<16 hex digits>"
// (`CreateTempFile`'s suffix), and no writer holds one for an hour.
constexpr std::string_view kAtomicTempMarker = ".tmp-";
constexpr size_t kAtomicTempSuffixLen = 16;
constexpr time_t kStaleTempAge = 3600;

std::string atomicTempPrefix(std::string_view target) { return "." + Base(target) + ".tmp-"; }

bool isHexSuffix(std::string_view s) {
  if (s.size() != kAtomicTempSuffixLen) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isAtomicWriteTempName(std::string_view name) {
  const size_t tail = kAtomicTempMarker.size() + kAtomicTempSuffixLen;
  if (name.size() < 2 + tail || name[0] != '.') return false;
  if (name.substr(name.size() - tail, kAtomicTempMarker.size()) != kAtomicTempMarker) return false;
  return isHexSuffix(name.substr(name.size() - kAtomicTempSuffixLen));
}

// Removes, from `dir` itself (not below it), every regular file of this user whose name `isTemp`
// accepts and that was last modified more than an hour before `now`. Anything else is left
// alone; failures are ignored (the write that follows reports its own).
template <typename IsTemp>
void removeStaleTemps(const std::string& dir, time_t now, IsTemp isTemp) {
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) return;
  DIR* stream = ::fdopendir(dirFd.get());
  if (stream == nullptr) return;
  const int fd = dirFd.release();  // the stream owns it now
  const uid_t self = ::geteuid();
  while (const struct dirent* entry = ::readdir(stream)) {
    if (!isTemp(std::string_view(entry->d_name))) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != self) continue;
    if (now - st.st_mtim.tv_sec <= kStaleTempAge) continue;
    ::unlinkat(fd, entry->d_name, 0);
  }
  ::closedir(stream);
}

void removeStaleAtomicWriteTemps(const std::string& dir, time_t now) {
  removeStaleTemps(dir, now, isAtomicWriteTempName);
}

}  // namespace

void RemoveStaleTempFiles(std::string_view dir, std::string_view prefix) {
  removeStaleTemps(std::string(dir), ::time(nullptr), [prefix](std::string_view name) {
    return name.size() > prefix.size() && name.starts_with(prefix) &&
           isHexSuffix(name.substr(prefix.size()));
  });
}

std::string_view NonRegularKind(mode_t mode) {
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISFIFO(mode)) return "named pipe";
  if (S_ISSOCK(mode)) return "socket";
  return "non-regular file";
}

Error WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode) {
  std::string target(path);
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return NewError("refusing to overwrite symlink {}", target);
    // A rename would put a plain file where a device, FIFO or socket was (/dev/null replaced
    // by a file holding the data). A directory is left to the rename, which refuses it.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return NewError("refusing to overwrite {} {}", NonRegularKind(st.st_mode), target);
    }
  } else if (errno != ENOENT) {
    return PathError("lstat", target, errno);
  }

  std::string dir = Dir(target);
  // Writers killed between creating and renaming their temporary file leave it behind; the
  // next writer in the directory clears those that nobody can still be writing.
  removeStaleAtomicWriteTemps(dir, ::time(nullptr));
  auto tmp = CreateTempFile(dir, atomicTempPrefix(target), mode);
  if (!tmp) return tmp.error();
  Error err = writeAll(tmp->fd.get(), data, tmp->path);
  if (!err) {
    err = syncAndClose(std::move(tmp->fd), tmp->path);
  } else {
    tmp->fd.reset();
  }
  if (!err && ::rename(tmp->path.c_str(), target.c_str()) != 0) {
    int e = errno;
    err = errnoError(fmt::format("rename {} {}: {}", tmp->path, target, ErrnoText(e)),
                     PathErrorInfo{"rename", tmp->path, e});
  }
  if (err) {
    ::unlink(tmp->path.c_str());
    return err;
  }
  return SyncDir(dir);
}

Error WriteFileInPlace(std::string_view path, std::string_view data, mode_t mode) {
  std::string p(path);
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return PathError("open", path, errno);
  if (Error err = writeAll(fd.get(), data, path)) return err;
  return syncAndClose(std::move(fd), path);
}

Result<TempFile> CreateTempFile(std::string_view dir, std::string_view prefix, mode_t mode,
                                int dirFd) {
  TempFile tmp;
  for (int attempt = 0; attempt < 100 && !tmp.fd.valid(); ++attempt) {
    auto suffix = RandomHex(8, FillRandom);
    if (!suffix) return Fail(suffix.error());
    tmp.name = std::string(prefix) + *suffix;
    tmp.path = JoinPath(dir, tmp.name);
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    tmp.fd.reset(dirFd >= 0 ? ::openat(dirFd, tmp.name.c_str(), flags, mode)
                            : ::open(tmp.path.c_str(), flags, mode));
    if (!tmp.fd.valid() && errno != EEXIST) return Fail(PathError("open", tmp.path, errno));
  }
  if (!tmp.fd.valid()) return Fail(PathError("open", tmp.path, EEXIST));
  if (::fchmod(tmp.fd.get(), mode) != 0) {
    Error err = PathError("chmod", tmp.path, errno);
    tmp.fd.reset();
    if (dirFd >= 0) {
      ::unlinkat(dirFd, tmp.name.c_str(), 0);
    } else {
      ::unlink(tmp.path.c_str());
    }
    return Fail(err);
  }
  return tmp;
}

Error MkdirAll(std::string_view path, mode_t mode) {
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  // Create each missing component from the top down.
  size_t end = p.size();
  while (end > 1 && p[end - 1] == '/') --end;
  for (size_t i = 1; i <= end; ++i) {
    if (i != end && p[i] != '/') continue;
    if (i != end && p[i - 1] == '/') continue;  // doubled separator
    std::string part = p.substr(0, i);
    if (::mkdir(part.c_str(), mode) == 0) continue;
    int e = errno;
    // Someone (perhaps a concurrent caller) made it, or it already was there.
    if (::stat(part.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return PathError("mkdir", part, ENOTDIR);
    }
    return PathError("mkdir", part, e);
  }
  return {};
}

Error EnsurePrivateDir(std::string_view path) {
  if (Error err = MkdirAll(path, 0700)) return err;
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return PathError("stat", path, errno);
  if ((st.st_mode & 07777) != 0700 && ::chmod(p.c_str(), 0700) != 0) {
    return PathError("chmod", path, errno);
  }
  return {};
}

Result<FileInfo> Stat(std::string_view path) {
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return toInfo(st);
}

Result<FileInfo> Lstat(std::string_view path) {
  std::string p(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  return toInfo(st);
}

Result<FileInfo> Fstat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError(errno));
  return toInfo(st);
}

bool Exists(std::string_view path) {
  std::string p(path);
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

Error Remove(std::string_view path) {
  std::string p(path);
  if (::unlink(p.c_str()) == 0) return {};
  int e = errno;
  if (::rmdir(p.c_str()) == 0) return {};
  if (errno != ENOTDIR) e = errno;
  return PathError("remove", path, e);
}

Error SyncDir(std::string_view path) {
  std::string p(path);
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", path, errno);
  if (::fsync(fd.get()) != 0) return PathError("sync", path, errno);
  return {};
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    (void)Release();  // the lock is gone either way; a close error leaves nothing to undo
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
  }
  return *this;
}

// The lock is gone either way; a close error leaves nothing to undo.
FileLock::~FileLock() { (void)Release(); }

Result<FileLock> FileLock::Acquire(std::string_view lockPath, const LockOptions& options) {
  std::string p(lockPath);
  int flags = O_RDWR | O_CREAT | O_CLOEXEC;
  if (options.symlinks == Symlinks::refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(p.c_str(), flags, 0600));
  if (!fd.valid()) return Fail(PathError("open", lockPath, errno));
  int op = options.kind == LockKind::exclusive ? LOCK_EX : LOCK_SH;
  if (options.blocking == Blocking::no) op |= LOCK_NB;
  for (;;) {
    const int rc = options.flock ? options.flock(fd.get(), op) : ::flock(fd.get(), op);
    if (rc == 0) break;
    if (errno == EINTR) continue;
    return Fail(PathError("flock", lockPath, errno));
  }
  FileLock lock;
  lock.fd_ = std::move(fd);
  lock.path_ = std::move(p);
  return lock;
}

Error FileLock::Release() {
  // Closing the only descriptor of this open file drops the lock.
  if (int e = fd_.Close()) return PathError("close", path_, e);
  return {};
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the separator before the last element (or to `dotdot`).
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (any) joined += '/';
    joined += p;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  size_t i = path.find_last_of('/');
  if (i == std::string_view::npos) return ".";
  return Clean(path.substr(0, i + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (size_t i = path.find_last_of('/'); i != std::string_view::npos) path.remove_prefix(i + 1);
  if (path.empty()) return "/";
  return str(path);
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> AbsFrom(std::string_view path, std::optional<std::string_view> pwd) {
  if (IsAbs(path)) return Clean(path);
  auto wd = getwd(pwd);
  if (!wd) return Fail(wd.error());
  return JoinPath(*wd, path);
}

Result<std::string> ReadLink(std::string_view path) { return readLink(std::string(path)); }

Result<std::string> EvalSymlinks(std::string_view input) {
  std::string path(input);
  size_t volLen = (!path.empty() && path[0] == '/') ? 1 : 0;
  std::string vol = path.substr(0, volLen);
  std::string dest = vol;
  int linksWalked = 0;
  // The index of the last '/' of dest after the volume, or -1.
  auto lastSep = [&]() -> long {
    long r = static_cast<long>(dest.size()) - 1;
    while (r >= static_cast<long>(volLen) && dest[static_cast<size_t>(r)] != '/') --r;
    return r < static_cast<long>(volLen) ? -1 : r;
  };
  for (size_t start = volLen, end = volLen; start < path.size(); start = end) {
    while (start < path.size() && path[start] == '/') ++start;
    end = start;
    while (end < path.size() && path[end] != '/') ++end;
    if (end == start) break;
    std::string_view part = std::string_view(path).substr(start, end - start);
    if (part == ".") continue;
    if (part == "..") {
      // Drop the last element, unless there is none or it is a ".." that had to be kept.
      long r = lastSep();
      if (r < 0 || dest.substr(static_cast<size_t>(r) + 1) == "..") {
        if (dest.size() > volLen) dest += '/';
        dest += "..";
      } else {
        dest.resize(static_cast<size_t>(r));
      }
      continue;
    }
    if (!dest.empty() && dest.back() != '/') dest += '/';
    dest += part;

    struct stat st {};
    if (::lstat(dest.c_str(), &st) != 0) return Fail(PathError("lstat", dest, errno));
    if (!S_ISLNK(st.st_mode)) {
      if (!S_ISDIR(st.st_mode) && end < path.size()) return Fail(ErrnoError(ENOTDIR));
      continue;
    }
    if (++linksWalked > 255) return Fail(Error::New("EvalSymlinks: too many links"));
    auto link = readLink(dest);
    if (!link) return Fail(link.error());
    path = *link + path.substr(end);
    if (!link->empty() && (*link)[0] == '/') {
      dest = "/";
      end = 1;
      vol = "/";
      volLen = 1;
    } else {
      // A relative link replaces the last element of dest.
      long r = lastSep();
      if (r < 0) {
        dest = vol;
      } else {
        dest.resize(static_cast<size_t>(r));
      }
      end = 0;
    }
  }
  return Clean(dest);
}

}  // namespace velk::base
