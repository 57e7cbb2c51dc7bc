// Starting, watching and waiting for the child.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "runner/inject_dir.hpp"
#include "runner/runner.hpp"
#include "runner/streams.hpp"

namespace velk::runner {

using namespace std::chrono_literals;

base::Duration PipeCloseWait = 2s;
base::Duration TerminalCloseWait = 100ms;

namespace {

using base::Error;
using base::Errorf;

// What became of the command, for the clean-up report.
struct Outcome {
  enum class Stage { notStarted, running, ended } stage = Stage::notStarted;
  int exitCode = 0;

  std::string Describe() const {
    switch (stage) {
      case Stage::notStarted:
        return "command did not start";
      case Stage::ended:
        return fmt::format("command ended with exit code {}", exitCode);
      case Stage::running:
        break;
    }
    return "command started; outcome is unknown";
  }
};

// A started child that cancellation may kill. The kill never reaches a reaped (and so possibly
// reused) process id: the child is marked ended while it is still a zombie.
class Child {
 public:
  Child(pid_t pid, bool group) : pid_(pid), group_(group) {}

  void Kill() {
    std::lock_guard lock(mu_);
    if (ended_) return;
    // A group that no longer exists counts as already finished.
    ::kill(group_ ? -pid_ : pid_, SIGKILL);
  }

  // Waits for the child's end, kills it when `ctx` ends first, and reaps it.
  base::Result<base::ExitStatus> Wait(const base::Context& ctx) {
    auto stopWatching = ctx.AfterFunc([this] { Kill(); });
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      Error err = base::SyscallError("waitid", errno);
      stopWatching();
      return base::Fail(err);
    }
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    stopWatching();
    return base::Wait(pid_);
  }

 private:
  pid_t pid_;
  bool group_;
  std::mutex mu_;
  bool ended_ = false;
};

int exitCodeOf(const base::ExitStatus& st) { return st.exited ? st.code : -1; }

// A pipe for one of the child's output streams.
base::Result<base::Pipe> outputPipe() {
  auto p = base::OpenPipe();
  // Best effort: above the system's limit the pipe keeps its default size.
  if (p) (void)::fcntl(p->read.get(), F_SETPIPE_SZ, static_cast<int>(detail::kPipeCapacity));
  return p;
}

std::pair<Result, Error> runPipes(const base::Context& ctx, const Input& in,
                                  base::SpawnOptions opts, Outcome& outcome) {
  auto out = outputPipe();
  if (!out) return {{}, out.error()};
  auto err = outputPipe();
  if (!err) return {{}, err.error()};
  opts.stdinFd = in.Stdin;
  opts.stdoutFd = out->write.get();
  opts.stderrFd = err->write.get();
  opts.newProcessGroup = in.ProcessGroup;
  auto pid = base::Spawn(opts);
  out->write.reset();
  err->write.reset();
  if (!pid) return {{}, pid.error()};
  outcome.stage = Outcome::Stage::running;
  if (in.Started) in.Started(*pid);

  Result res;
  // The copier closes the reading ends.
  detail::OutputCopier copier({{out->read.release(), in.Stdout, &res.Stdout},
                               {err->read.release(), in.Stderr, &res.Stderr}},
                              detail::kPipeReadSize);
  Child child(*pid, in.ProcessGroup);
  auto status = child.Wait(ctx);
  // Descendants may still hold the streams: wait for them a little, then stop reading. What the
  // child left in a stream nobody holds any more is copied to its end, however slow the writer.
  const bool drained = copier.WaitForEnd(PipeCloseWait);
  copier.Stop();
  if (!status) return {{}, status.error()};
  outcome.stage = Outcome::Stage::ended;
  outcome.exitCode = exitCodeOf(*status);
  if (status->Success()) {
    if (!drained) {
      return {{},
              base::NewError("command exited but its output streams stayed open for {}",
                             base::FormatDuration(PipeCloseWait))};
    }
    if (Error e = copier.Err()) return {{}, e};
  }
  res.ExitCode = outcome.exitCode;
  return {std::move(res), {}};
}

// The primary side of a new pseudo-terminal and the path of its secondary side.
base::Result<std::pair<base::UniqueFd, std::string>> openTerminal() {
  base::UniqueFd primary(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!primary.valid()) return base::Fail(base::PathError("open", "/dev/ptmx", errno));
  char name[256];
  if (::grantpt(primary.get()) != 0 || ::unlockpt(primary.get()) != 0 ||
      ::ptsname_r(primary.get(), name, sizeof name) != 0) {
    return base::Fail(base::SyscallError("ptsname", errno));
  }
  return std::pair{std::move(primary), std::string(name)};
}

// Turns off the terminal's conversion of a written LF into CR LF on the child's side, so that
// the output reaches the redacting writers as the child wrote it: a value holding a line break
// is found there as it is through pipes. The user's own terminal still converts on display.
Error keepLineEnds(int fd) {
  struct termios t {};
  if (::tcgetattr(fd, &t) != 0) return base::SyscallError("tcgetattr", errno);
  t.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return base::SyscallError("tcsetattr", errno);
  return {};
}

std::pair<Result, Error> runTerminal(const base::Context& ctx, const Input& in,
                                     base::SpawnOptions opts, Outcome& outcome) {
  auto term = openTerminal();
  if (!term) return {{}, term.error()};
  base::UniqueFd primaryFd = std::move(term->first);
  const int primary = primaryFd.get();
  base::UniqueFd secondary(::open(term->second.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!secondary.valid()) return {{}, base::PathError("open", term->second, errno)};
  if (Error e = keepLineEnds(secondary.get())) return {{}, e};
  opts.stdinFd = opts.stdoutFd = opts.stderrFd = secondary.get();
  opts.newSession = true;
  opts.ctty = 0;
  auto pid = base::Spawn(opts);
  secondary.reset();
  if (!pid) return {{}, pid.error()};
  outcome.stage = Outcome::Stage::running;
  if (in.Started) in.Started(*pid);
  // Both copying threads wait in poll, so neither may block on the terminal itself.
  ::fcntl(primary, F_SETFL, ::fcntl(primary, F_GETFL) | O_NONBLOCK);

  Result res;
  // The copier closes its descriptor, so it gets its own.
  detail::OutputCopier copier({{::fcntl(primary, F_DUPFD_CLOEXEC, 0), in.Stdout, &res.Stdout}},
                              detail::kTerminalReadSize);
  std::optional<detail::InputPump> pump;
  if (in.Stdin >= 0) pump.emplace(in.Stdin, primary);
  // The child leads a session of its own, and so a process group: with `ProcessGroup` the
  // whole group is killed on cancellation.
  Child child(*pid, in.ProcessGroup);
  auto status = child.Wait(ctx);
  copier.WaitForEnd(TerminalCloseWait);
  copier.Stop();
  if (pump) pump->Stop();
  primaryFd.reset();
  if (!status) return {std::move(res), status.error()};
  outcome.stage = Outcome::Stage::ended;
  outcome.exitCode = exitCodeOf(*status);
  res.ExitCode = outcome.exitCode;
  if (status->Success()) {
    if (Error e = copier.Err()) return {std::move(res), e};
  }
  return {std::move(res), {}};
}

base::SecretString envEntry(std::string_view name, std::string_view value) {
  base::SecretString kv;
  kv.reserve(name.size() + 1 + value.size());
  kv.append(name).append("=").append(value);
  return kv;
}

// The child's environment: the parent's without withheld variables, then the values.
std::vector<base::SecretString> baseEnv(const Input& in) {
  const std::vector<std::string> parent =
      WithoutWithheld(in.ParentEnv ? *in.ParentEnv : base::Environ());
  std::vector<base::SecretString> env(parent.begin(), parent.end());
  for (const auto& [name, value] : in.Env) env.push_back(envEntry(name, value.view()));
  return env;
}

std::pair<Result, Error> runIn(const base::Context& ctx, const Input& in, const std::string& runDir,
                               Outcome& outcome) {
  std::vector<base::SecretString> env = baseEnv(in);
  for (const auto& [name, data] : in.Files) {
    auto path = detail::writeInjectedFile(runDir, in.ProjectRoot, data.view());
    if (!path) return {{}, path.error()};
    env.push_back(envEntry(name, *path));
  }

  const bool hasDir = !base::TrimSpace(in.ProjectRoot).empty();
  std::string program = in.Command[0];
  // A relative path with a slash names a file in the child's working directory.
  if (hasDir && program.find('/') != std::string::npos && !base::IsAbs(program)) {
    program = base::JoinPath(in.ProjectRoot, program);
  }
  auto path = base::LookPath(program);
  if (!path) return {{}, path.error()};

  base::SpawnOptions opts;
  opts.path = *path;
  opts.argv = in.Command;
  opts.env = std::move(env);
  if (hasDir) opts.dir = in.ProjectRoot;
  if (in.DieWithStarter) opts.parentDeathSignal = SIGKILL;
  if (Error err = ctx.Err()) return {{}, err};
  return in.TTY ? runTerminal(ctx, in, std::move(opts), outcome)
                : runPipes(ctx, in, std::move(opts), outcome);
}

}  // namespace

std::vector<std::string> WithoutWithheld(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& kv : env) {
    if (!paths::SetsSecretEnv(kv)) out.push_back(kv);
  }
  return out;
}

std::vector<std::string> InheritedEnv() { return WithoutWithheld(base::Environ()); }

RunSteps RunSteps::System() {
  RunSteps steps;
  steps.RemoveAll = detail::removeAll;
  steps.Warn = [](const base::Error& err) {
    std::cerr << "[velk] warning: " << err.message() << '\n';
  };
  return steps;
}

std::pair<Result, Error> Execute(const base::Context& ctx, const Input& in) {
  return ExecuteWith(ctx, in, RunSteps::System());
}

std::pair<Result, Error> ExecuteWith(const base::Context& ctx, const Input& in,
                                     const RunSteps& steps) {
  if (in.Command.empty()) return {{}, Error::New("command is required")};
  auto p = in.Paths ? base::Result<paths::Paths>(*in.Paths) : paths::Resolve();
  if (!p) return {{}, p.error()};
  const std::string injectDir = base::JoinPath(p->RuntimeDir, "inject");
  if (Error err = detail::ensureInjectionDir(injectDir, p->HomeDir)) return {{}, err};
  if (Error err = detail::cleanupStaleInjectedFiles(injectDir, steps)) return {{}, err};
  auto run = detail::RunDir::Prepare(injectDir, steps.RemoveAll);
  if (!run) return {{}, run.error()};

  Outcome outcome;
  auto [res, err] = runIn(ctx, in, run->path(), outcome);
  if (Error cleanup = run->Cleanup()) {
    Error report = Errorf(cleanup,
                          "temporary credential cleanup failed at {}: {}; {}. Inspect the "
                          "remaining files and command effects before retrying",
                          run->path(), cleanup, outcome.Describe());
    err = err ? Error::Join({err, report}) : report;
  }
  return {std::move(res), err};
}

}  // namespace velk::runner
