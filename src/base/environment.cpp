/*
 * Builds the default environment by filling its members with thin steps over POSIX calls and the
 * base library's file, process and crypto functions. The system steps turn errno into error values
 * that name the operation, and usually the path, so callers seldom deal with errno themselves. The
 * free path and home lookups read the real process variables, then apply their own rules or hand
 * the value to a helper. One shared instance is built on first use, and the last functions work
 * through an environment's members, so a replaced member takes effect there.
 */
#include "base/environment.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/secret.hpp"
#include "base/variable_steps.hpp"

namespace velk::base {
namespace {

// Both names are copied first because a string_view need not end in a NUL, which rename(2)
// requires.
Error systemRename(std::string_view from, std::string_view to) {
  const std::string f(from), t(to);
  if (::rename(f.c_str(), t.c_str()) != 0) {
    return NewError("rename {} {}: {}", f, t, ErrnoText(errno));
  }
  return {};
}

// A path that does not exist counts as success, since remove_all reports an error only when a
// removal fails.
Error systemRemoveAll(std::string_view path) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(std::string(path)), ec);
  if (ec) return PathError("unlinkat", path, ec.value());
  return {};
}

Error systemChmod(std::string_view path, mode_t mode) {
  if (::chmod(std::string(path).c_str(), mode) != 0) return PathError("chmod", path, errno);
  return {};
}

// O_NOFOLLOW makes the open fail when the last component of the path is a symbolic link; links in
// earlier components are still followed.
Result<int> systemOpenRead(std::string_view path) {
  const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return fd;
}

Error systemFsync(int fd) {
  if (::fsync(fd) != 0) return SyscallError("fsync", errno);
  return {};
}

Error systemWriteNew(std::string_view pathArg, std::string_view data, mode_t mode) {
  const std::string path(pathArg);
  // Nothing being there is the normal case, so ENOENT passes. If another process creates the name
  // again between this unlink and the open, O_EXCL makes the open fail instead of reusing that
  // file.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("unlink", path, errno);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return PathError("open", path, errno);
  if (int e = WriteAll(fd.get(), data)) return PathError("write", path, e);
  // Closed by hand because a close can report a failed write, which would be lost if the
  // descriptor were left to its destructor.
  if (int e = fd.Close()) return PathError("close", path, e);
  return {};
}

Result<std::string> systemExecutable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return Fail(PathError("readlink", "/proc/self/exe", errno));
  // readlink does not add a terminating NUL, so the length must come from its return value.
  return std::string(buf, static_cast<std::size_t>(n));
}

Result<std::string> systemGetwd() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(SyscallError("getwd", errno));
  return std::string(buf);
}

// The login name of the effective user; a user with no entry (as in many containers) is named
// by the numeric id.
Result<std::string> systemCurrentUser() {
  const uid_t uid = ::geteuid();
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = 0;
  // ERANGE means the entry did not fit. The buffer doubles from 16384 bytes up to 1048576, six
  // doublings at most; if even that is too small, the loop ends with rc still ERANGE and the check
  // below reports it.
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  // Some systems answer ENOENT or ESRCH for an unknown user, so these fall through to the numeric
  // id like a plain "not found" (rc 0 with found null).
  if (rc != 0 && rc != ENOENT && rc != ESRCH) {
    return Fail(Errorf(ErrnoError(rc), "user: lookup userid {}: {}", uid, ErrnoText(rc)));
  }
  // The name points into buf, so it is returned as a string of its own before buf is freed.
  if (found != nullptr && pw.pw_name != nullptr && pw.pw_name[0] != '\0') {
    return std::string(pw.pw_name);
  }
  return std::to_string(uid);
}

// The one step that reads this process's variables (the system environment's
// `processes.Getenv`); everything else reads them through an environment.
std::optional<std::string> systemGetenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  // Unset gives nullopt, while a variable set to nothing gives an empty string; the undo of
  // SetenvWithUndo relies on the difference.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// A variable of this process that may hold a secret; the plain copy is wiped.
std::optional<SecretString> secretVariable(std::string_view name) {
  std::optional<std::string> v = systemGetenv(name);
  if (!v) return std::nullopt;
  SecretString secret{std::string_view(*v)};
  SecureWipe(v->data(), v->size());
  return secret;
}

// A variable of this process: the system steps below read the real variables, as
// `Environment::System()` does; an environment a test built answers through its own members.
std::optional<std::string> Getenv(std::string_view name) { return systemGetenv(name); }

}  // namespace

// Reads the old value before overwriting it and returns a function that puts it back, or unsets
// the variable if it had none. The undo owns its copies of the name and old value, so it may
// outlive the arguments. The process's variables are shared by all threads, so neither step may
// run while another thread reads or changes them.
Result<std::function<void()>> SetenvWithUndo(std::string_view name, std::string_view value) {
  const std::string key(name);
  std::optional<SecretString> previous = secretVariable(key);
  if (::setenv(key.c_str(), SecretString(value).c_str(), 1) != 0) {
    return Fail(NewError("setenv {}: {}", key, ErrnoText(errno)));
  }
  return std::function<void()>([key, previous = std::move(previous)] {
    if (previous) {
      ::setenv(key.c_str(), previous->c_str(), 1);
    } else {
      ::unsetenv(key.c_str());
    }
  });
}

Result<std::string> LookPath(std::string_view name) {
  return LookPathIn(name, Getenv("PATH").value_or(""));
}

Result<std::string> Abs(std::string_view path) {
  const std::optional<std::string> pwd = Getenv("PWD");
  // The optional view points into the local pwd, which lives until the call returns.
  return AbsFrom(path, pwd ? std::optional<std::string_view>(*pwd) : std::nullopt);
}

Result<std::string> UserHomeDir() {
  std::string home = Getenv("HOME").value_or("");
  if (home.empty()) return Fail(Error::New("$HOME is not defined"));
  return home;
}

// XDG_CONFIG_HOME wins when it is not empty, and a relative value there is an error, not a reason
// to fall back. With it unset and HOME=/home/a the result is /home/a/.config.
Result<std::string> UserConfigDir() {
  std::string xdg = Getenv("XDG_CONFIG_HOME").value_or("");
  if (!xdg.empty()) {
    if (xdg[0] != '/') return Fail(Error::New("path in $XDG_CONFIG_HOME is relative"));
    return xdg;
  }
  std::string home = Getenv("HOME").value_or("");
  if (home.empty()) return Fail(Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return home + "/.config";
}

// VersionOverride is left unset here, so code must test that member before calling it; calling an
// empty std::function throws.
Environment Environment::System() {
  Environment env;
  env.files.ReadFile = [](std::string_view p) { return ReadFile(p); };
  env.files.WriteFile = [](std::string_view p, std::string_view d, mode_t m) {
    return WriteFileAtomic(p, d, m);
  };
  env.files.MkdirAll = [](std::string_view p, mode_t m) { return MkdirAll(p, m); };
  env.files.Rename = systemRename;
  env.files.Remove = [](std::string_view p) { return Remove(p); };
  env.files.RemoveAll = systemRemoveAll;
  env.files.Stat = [](std::string_view p) { return Stat(p); };
  env.files.Lstat = [](std::string_view p) { return Lstat(p); };
  env.files.Chmod = systemChmod;
  env.files.OpenRead = systemOpenRead;
  env.files.Fsync = systemFsync;
  env.files.FsyncDir = [](std::string_view p) { return SyncDir(p); };
  env.files.Abs = [](std::string_view p) { return Abs(p); };
  env.files.EvalSymlinks = [](std::string_view p) { return EvalSymlinks(p); };
  env.files.ReadLink = [](std::string_view p) { return ReadLink(p); };
  env.files.WriteNew = systemWriteNew;
  env.files.Flock = [](int fd, int operation) { return ::flock(fd, operation); };
  env.files.Link = [](const char* from, const char* to) { return ::link(from, to); };

  env.clock.Now = [] { return Time::Now(); };
  env.clock.Sleep = [](Duration d) {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  };

  env.random.Fill = [](std::span<std::uint8_t> out) { return FillRandom(out); };

  env.processes.Run = [](const Context& ctx, SpawnOptions opts, std::string_view stdinData) {
    return RunCapture(ctx, std::move(opts), stdinData);
  };
  env.processes.LookPath = [](std::string_view name) { return LookPath(name); };
  env.processes.Getenv = systemGetenv;
  env.processes.Environ = [] { return Environ(); };
  env.processes.Executable = systemExecutable;
  env.processes.Getwd = systemGetwd;
  env.processes.UserHomeDir = [] { return UserHomeDir(); };
  env.processes.UserConfigDir = [] { return UserConfigDir(); };
  env.processes.CurrentUser = systemCurrentUser;
  env.processes.ProcessorCount = [] { return AvailableProcessors(); };
  // isatty returns 0 for errors too, so a closed descriptor reads as not a terminal.
  env.processes.IsTerminal = [](int fd) { return ::isatty(fd) == 1; };
  env.passwordHashing.time = 3;
  // 65536 KiB is 64 MiB.
  env.passwordHashing.memoryKiB = 65536;
  env.passwordHashing.parallelism = 1;
  env.passwordHashing.Argon2id = [](ByteView pw, ByteView salt, std::uint32_t time,
                                    std::uint32_t memoryKiB, std::uint32_t parallelism,
                                    std::uint32_t keyLength) {
    return Argon2id(pw, salt, time, memoryKiB, parallelism, keyLength);
  };
  env.passwordHashing.Pbkdf2Sha256 = [](ByteView pw, ByteView salt, std::uint32_t iterations,
                                        std::uint32_t keyLength) {
    return Pbkdf2Sha256(pw, salt, iterations, keyLength);
  };
  return env;
}

// Draws from this environment's random member and returns its failure as an error, unlike the free
// function of the same name, which throws.
Result<Bytes> Environment::RandomBytes(std::size_t n) const {
  Bytes out(n);
  if (Error err = random.Fill(out)) return Fail(std::move(err));
  return out;
}

// Initialised once, even when several threads make the first call. Callers get a reference to the
// same mutable object, so a change to a member is seen by every holder.
Environment& Env() {
  static Environment env = Environment::System();
  return env;
}

Error ReplaceFileKeepingMode(const Environment& env, std::string_view path, std::string_view data,
                             mode_t newMode) {
  // The mode has to be read before the write, because the rename puts a new file in place of the
  // old one. When Stat fails for whatever reason, newMode is used.
  auto info = env.files.Stat(path);
  return env.files.WriteFile(path, data, info ? info->mode : newMode);
}

}  // namespace velk::base
