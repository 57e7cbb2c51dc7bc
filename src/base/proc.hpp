// Child processes: program lookup, environment and spawning.
//
// Programs are found by walking PATH with absolute entries only, so a repository can never plant
// a program we run. Children start with execve, an explicit environment, SIGPIPE at its default
// (like every caught signal; signals ignored by this process stay ignored, as a shell does), an
// empty signal mask, and only the descriptors listed in their options. All functions are safe to
// call from several threads.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"

namespace velk::base {

// The error under a failed `LookPath`: "executable file not found in $PATH".
inline const Error ErrNotFound = Error::Sentinel("executable file not found in $PATH");

// The absolute path of the executable `name`. A name containing '/' is checked and returned as
// given. Otherwise PATH is walked, skipping empty and relative entries. Errors read
// `exec: "name": executable file not found in $PATH` (unwrapping to `ErrNotFound`) or
// `exec: "name": <reason>`.
Result<std::string> LookPath(std::string_view name);

// This process's environment as "KEY=value" entries.
std::vector<std::string> Environ();
// Sets the variable in this process and gives the step that puts it back: its previous value,
// or removed when it was unset. Fails with "setenv <name>: <reason>" and changes nothing.
Result<std::function<void()>> SetenvWithUndo(std::string_view name, std::string_view value);
// Removes duplicate keys: the last occurrence of a key wins (and keeps its own place, so the
// order is that of the kept entries). Entries without '=' are kept; empty entries and entries
// holding a NUL byte are dropped.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);
std::vector<SecretString> DedupEnv(const std::vector<SecretString>& env);

// The number of processors this process may run on (its CPU affinity; the machine's count when
// that cannot be read), at least 1.
int AvailableProcessors();

// A child's whole environment: "KEY=value" entries that wipe themselves. It takes a list of
// plain strings too (moving them in wipes the originals) and compares equal to one with the
// same entries.
class EnvList : public std::vector<SecretString> {
  using Base = std::vector<SecretString>;

 public:
  using Base::Base;
  EnvList() = default;
  EnvList(const std::vector<std::string>& v) : Base(v.begin(), v.end()) {}
  EnvList(std::vector<std::string>&& v) { *this = std::move(v); }
  EnvList(Base v) : Base(std::move(v)) {}
  EnvList(std::initializer_list<std::string_view> l) { *this = l; }
  EnvList& operator=(Base v) {
    Base::operator=(std::move(v));
    return *this;
  }
  EnvList& operator=(std::initializer_list<std::string_view> l) {
    clear();
    reserve(l.size());
    for (std::string_view e : l) emplace_back(e);
    return *this;
  }
  EnvList& operator=(const std::vector<std::string>& v) {
    assign(v.begin(), v.end());
    return *this;
  }
  EnvList& operator=(std::vector<std::string>&& v) {
    clear();
    reserve(v.size());
    for (std::string& e : v) emplace_back(std::move(e));
    v.clear();
    return *this;
  }
  friend bool operator==(const EnvList& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].view() != b[i]) return false;
    }
    return true;
  }
};

struct SpawnOptions {
  std::string path;               // the program, normally from `LookPath`
  std::vector<std::string> argv;  // argv[0] included; empty means {path}
  // The whole environment (deduplicated before use); it may carry secrets, so every copy of
  // it, the one execve gets included, wipes itself.
  EnvList env;
  std::string dir;  // working directory; empty = inherit
  // Descriptors of this process to become 0, 1 and 2 in the child; -1 means /dev/null.
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1;
  std::vector<std::pair<int, int>> extraFds;  // (child fd, parent fd), child fd >= 3
  bool newProcessGroup = false;               // setpgid(0, 0)
  bool newSession = false;                    // setsid()
  // The child is started by a short-lived intermediate process that exits as soon as the
  // program runs (or failed to), so the child is left to init (or a subreaper): it is no child
  // nor descendant of this process, which must never wait for it. Start failures are reported
  // as without it. Does not combine with `parentDeathSignal`.
  bool detached = false;
  // prctl(PR_SET_PDEATHSIG): the signal the child gets when the thread that started it ends
  // (its process dying included); 0: none. A child whose starter is already gone does not run.
  int parentDeathSignal = 0;
  // A keeper's socket (SOCK_SEQPACKET) of this process, or -1: the child sends its pid there as
  // a 4-byte record just before exec, and the pid negated should exec fail. A keeper so learns
  // of the child (with a new group or session, of its group) before the program can run, so no
  // moment is left in which this process could die with the child unknown to it.
  int announceFd = -1;
  int ctty = -1;  // with newSession: the child fd to make the controlling terminal
  // With newSession: a terminal the child opens (and closes again) before exec, which makes it
  // the controlling terminal without leaving the program a descriptor of it.
  std::string cttyPath;
};

// Starts the program. Failures to change directory or to execute are reported here
// ("chdir /d: no such file or directory", "fork/exec /p: permission denied"), not as an exit
// status of the child. An environment entry holding a NUL byte is refused
// ("exec: environment variable contains NUL").
Result<pid_t> Spawn(const SpawnOptions& opts);

struct ExitStatus {
  bool exited = false;
  int code = -1;  // the exit code when exited, else -1
  bool signaled = false;
  int signal = 0;
  bool coreDumped = false;
  // "exit status 3", "signal: killed", "signal: terminated", "signal: aborted (core dumped)".
  std::string String() const;
  bool Success() const { return exited && code == 0; }
};

// Waits for the child (retrying on EINTR) and reaps it.
Result<ExitStatus> Wait(pid_t pid);

struct RunResult {
  ExitStatus status;
  std::string out, err;
};

// Runs the program to its end, capturing its standard output and error. Standard input is
// `stdinData` through a pipe when not empty, else `opts.stdinFd` (-1 = /dev/null); the output
// descriptors of `opts` are ignored. When `ctx` ends first the child is killed (SIGKILL), reaped,
// and the context's error is returned. A non-zero exit is not an error: check `status`.
Result<RunResult> RunCapture(const Context& ctx, SpawnOptions opts,
                             std::string_view stdinData = {});

}  // namespace velk::base
