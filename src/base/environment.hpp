// The program's environment: the file system, the clock, the random source and the starting of
// processes, as one replaceable object.
//
// Every step that touches the machine in a way a test may need to fake or fail goes through an
// `Environment`. Code that owns a long-lived object (a store, a log, a runner, a broker) takes the
// environment it should use when it is made and keeps a reference; free functions take one as a
// parameter. The entry point hands down the process's environment, `Env()`.
//
// The members start out as the real system calls. Tests replace members of a private copy and
// pass it down. No namespace-scope replaceable step exists.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/audit_key.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/time.hpp"

namespace velk::base {

class Context;

// The file system.
struct Files {
  std::function<Result<std::string>(std::string_view path)> ReadFile;
  // Writes the whole file through a temporary and a rename; the file ends with `mode`.
  std::function<Error(std::string_view path, std::string_view data, mode_t mode)> WriteFile;
  std::function<Error(std::string_view path, mode_t mode)> MkdirAll;
  std::function<Error(std::string_view from, std::string_view to)> Rename;
  std::function<Error(std::string_view path)> Remove;
  std::function<Error(std::string_view path)> RemoveAll;
  std::function<Result<FileInfo>(std::string_view path)> Stat;
  std::function<Result<FileInfo>(std::string_view path)> Lstat;
  std::function<Error(std::string_view path, mode_t mode)> Chmod;
  // Opens for reading and returns the raw descriptor (the caller closes it).
  std::function<Result<int>(std::string_view path)> OpenRead;
  std::function<Error(int fd)> Fsync;
  std::function<Error(std::string_view dir)> FsyncDir;
  std::function<Result<std::string>(std::string_view path)> Abs;
  std::function<Result<std::string>(std::string_view path)> EvalSymlinks;
  std::function<Result<std::string>(std::string_view path)> ReadLink;
  // Writes `data` as a new file of `mode` (O_EXCL|O_NOFOLLOW); whatever was at `path`, a stale
  // file or a planted symbolic link, is unlinked first, never written through. Not flushed.
  std::function<Error(std::string_view path, std::string_view data, mode_t mode)> WriteNew;
  // The advisory-lock system call (flock(2)); sets errno on failure like it.
  std::function<int(int fd, int operation)> Flock;
  // A second name for a file (link(2)); sets errno on failure like it.
  std::function<int(const char* from, const char* to)> Link;
};

// The wall clock and waiting.
struct Clock {
  std::function<Time()> Now;
  std::function<void(Duration)> Sleep;
};

// Cryptographically strong random bytes.
struct Random {
  std::function<Error(std::span<std::uint8_t> out)> Fill;
};

// This process, its user, and the programs it starts.
struct Processes {
  std::function<Result<RunResult>(const Context& ctx, SpawnOptions opts, std::string_view stdinData)>
      Run;
  std::function<Result<std::string>(std::string_view name)> LookPath;
  std::function<std::optional<std::string>(std::string_view name)> Getenv;
  // Every variable of this process, as "NAME=value" entries.
  std::function<std::vector<std::string>()> Environ;
  // The absolute path of the running executable.
  std::function<Result<std::string>()> Executable;
  std::function<Result<std::string>()> Getwd;
  std::function<Result<std::string>()> UserHomeDir;
  std::function<Result<std::string>()> UserConfigDir;
  // The login name of the user running this process.
  std::function<Result<std::string>()> CurrentUser;
  std::function<int()> ProcessorCount;
  // Test programs only: a version reported before the built one when it is not blank (empty in
  // the velk executable).
  std::function<std::optional<std::string>()> VersionOverride;
  // Whether the open descriptor is a terminal (isatty).
  std::function<bool(int fd)> IsTerminal;
};

// Deriving keys from passwords: the cost a new password wrap is written with, and the
// derivation steps themselves.
struct PasswordHashing {
  // Argon2id passes, memory in KiB and lanes of a new wrap.
  std::uint32_t time = 0;
  std::uint32_t memoryKiB = 0;
  std::uint32_t parallelism = 0;
  // As `base::Argon2id` and `base::Pbkdf2Sha256`.
  std::function<Result<SecureBytes>(ByteView password, ByteView salt, std::uint32_t time,
                                    std::uint32_t memoryKiB, std::uint32_t parallelism,
                                    std::uint32_t keyLength)>
      Argon2id;
  std::function<Result<SecureBytes>(ByteView password, ByteView salt, std::uint32_t iterations,
                                    std::uint32_t keyLength)>
      Pbkdf2Sha256;
};

struct Environment {
  Files files;
  Clock clock;
  Random random;
  Processes processes;
  PasswordHashing passwordHashing;  // key derivation from passwords
  // The audit key of the vault this run opened (see audit_key.hpp). Copies of an environment
  // share it; every new environment starts with an empty one of its own.
  std::shared_ptr<AuditKeySlot> auditKey = std::make_shared<AuditKeySlot>();

  // The real machine.
  static Environment System();

  // Helpers over the members.
  Result<Bytes> RandomBytes(std::size_t n) const;
};

// The process's environment: the real machine.
Environment& Env();

// Replaces the file at `path` whole with `data` through `env.files.WriteFile` (one rename: a
// crash leaves the old file or the new one); a file that is there keeps its mode, a new one gets
// `newMode`.
Error ReplaceFileKeepingMode(const Environment& env, std::string_view path, std::string_view data,
                             mode_t newMode);

}  // namespace velk::base
