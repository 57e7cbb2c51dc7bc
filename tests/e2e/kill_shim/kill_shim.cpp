// A test helper preloaded into `velk` (LD_PRELOAD): with VELK_KILL_AT=N in the environment the
// process kills itself with SIGKILL just before its Nth file-mutating call (rename, renameat,
// unlink, unlinkat, fsync, fdatasync, or a write to a regular file), so a test can stop a
// command at every point of its writes in turn. Other programs the command starts (git) are
// left alone; without VELK_KILL_AT nothing is counted.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

long killAt = 0;
std::atomic<long> seen{0};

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
  step();
  return REAL(rename)(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept {
  step();
  return REAL(renameat)(fromDir, from, toDir, to);
}

int unlink(const char* path) noexcept {
  step();
  return REAL(unlink)(path);
}

int unlinkat(int dir, const char* path, int flags) noexcept {
  step();
  return REAL(unlinkat)(dir, path, flags);
}

int fsync(int fd) {
  step();
  return REAL(fsync)(fd);
}

int fdatasync(int fd) {
  step();
  return REAL(fdatasync)(fd);
}

ssize_t write(int fd, const void* buf, size_t count) {
  struct stat st;
  if (killAt > 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) step();
  return REAL(write)(fd, buf, count);
}

}  // extern "C"
