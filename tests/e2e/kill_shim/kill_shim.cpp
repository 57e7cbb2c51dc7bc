// A test helper preloaded into `velk` (LD_PRELOAD): with VELK_KILL_AT=N in the environment the
// process kills itself with SIGKILL just before its Nth file-mutating call (rename, renameat,
// unlink, unlinkat, fsync, fdatasync, or a write to a regular file), so a test can stop a
// command at every point of its writes in turn. Other programs the command starts (git) are
// left alone; without VELK_KILL_AT nothing is counted. VELK_KILL_ROLE=daemon counts only in the
// daemon (`velk daemon serve`, started by the command with the same environment) and
// VELK_KILL_ROLE=command only outside it; unset, every `velk` counts its own calls. With
// VELK_KILL_UNDER=<dir>[:<dir>...] only calls on files below one of those directories count.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long killAt = 0;
std::atomic<long> seen{0};
const char* under = nullptr;

// Whether `path` (absolute, or relative to the directory open as `dirFd`) lies below one of the
// directories of VELK_KILL_UNDER (or is one); true when no such list is set.
bool counted(int dirFd, const char* path) {
  if (under == nullptr) return true;
  char full[8192];
  if (path[0] == '/') {
    std::snprintf(full, sizeof full, "%s", path);
  } else {
    char link[64];
    if (dirFd == AT_FDCWD) {
      std::snprintf(link, sizeof link, "/proc/self/cwd");
    } else {
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirFd);
    }
    char dir[4096];
    ssize_t n = readlink(link, dir, sizeof dir - 1);
    if (n <= 0) return false;
    dir[n] = '\0';
    std::snprintf(full, sizeof full, "%s/%s", dir, path);
  }
  for (const char* start = under; *start != '\0';) {
    const char* end = std::strchr(start, ':');
    size_t len = end ? static_cast<size_t>(end - start) : std::strlen(start);
    if (len > 0 && std::strncmp(full, start, len) == 0 && (full[len] == '/' || full[len] == '\0')) {
      return true;
    }
    if (end == nullptr) break;
    start = end + 1;
  }
  return false;
}

// Whether the open file `fd` lies below one of the directories of VELK_KILL_UNDER.
bool countedFd(int fd) {
  if (under == nullptr) return true;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return counted(AT_FDCWD, path);
}

// True when this process was started as `velk daemon serve`.
bool isDaemon() {
  char args[4096];
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, args, sizeof args - 1);
  close(fd);
  if (n <= 0) return false;
  args[n] = '\0';
  // argv[0] NUL argv[1] NUL argv[2] NUL
  const char* first = args + std::strlen(args) + 1;
  if (first >= args + n) return false;
  const char* second = first + std::strlen(first) + 1;
  return second < args + n && std::strcmp(first, "daemon") == 0 &&
         std::strcmp(second, "serve") == 0;
}

__attribute__((constructor)) void setUp() {
  const char* at = std::getenv("VELK_KILL_AT");
  if (at == nullptr) return;
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  const char* base = std::strrchr(exe, '/');
  base = base ? base + 1 : exe;
  if (std::strcmp(base, "velk") != 0) return;
  const char* role = std::getenv("VELK_KILL_ROLE");
  if (role != nullptr && *role != '\0') {
    if (isDaemon() != (std::strcmp(role, "daemon") == 0)) return;
  }
  under = std::getenv("VELK_KILL_UNDER");
  if (under != nullptr && *under == '\0') under = nullptr;
  killAt = std::atol(at);
}

void step() {
  if (killAt <= 0) return;
  if (seen.fetch_add(1) + 1 == killAt) kill(getpid(), SIGKILL);
}

}  // namespace

#define REAL(name) (reinterpret_cast<__typeof__(&name)>(dlsym(RTLD_NEXT, #name)))

extern "C" {

int rename(const char* from, const char* to) noexcept {
  if (killAt > 0 && (counted(AT_FDCWD, from) || counted(AT_FDCWD, to))) step();
  return REAL(rename)(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept {
  if (killAt > 0 && (counted(fromDir, from) || counted(toDir, to))) step();
  return REAL(renameat)(fromDir, from, toDir, to);
}

int unlink(const char* path) noexcept {
  if (killAt > 0 && counted(AT_FDCWD, path)) step();
  return REAL(unlink)(path);
}

int unlinkat(int dir, const char* path, int flags) noexcept {
  if (killAt > 0 && counted(dir, path)) step();
  return REAL(unlinkat)(dir, path, flags);
}

int fsync(int fd) {
  if (killAt > 0 && countedFd(fd)) step();
  return REAL(fsync)(fd);
}

int fdatasync(int fd) {
  if (killAt > 0 && countedFd(fd)) step();
  return REAL(fdatasync)(fd);
}

ssize_t write(int fd, const void* buf, size_t count) {
  struct stat st;
  if (killAt > 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && countedFd(fd)) step();
  return REAL(write)(fd, buf, count);
}

}  // extern "C"
