// Starting, watching and waiting for the child.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/terminal.hpp"
#include "base/text.hpp"
#include "base/thread_annotations.hpp"
#include "runner/inject_dir.hpp"
#include "runner/runner.hpp"
#include "runner/streams.hpp"
#include "runner/terminal.hpp"

namespace velk::runner {

using namespace std::chrono_literals;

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

// A started child that cancellation may kill and interrupts may reach. Neither ever reaches a
// reaped (and so possibly reused) process id: the child is marked ended while it is still a
// zombie, and its group cannot be taken over while the zombie leads it.
//
// A run that waits for what the child left holding its output (`holding`) leaves the child
// unreaped until that wait is over, and only meanwhile signals what is left of its group. The
// zombie keeps its process id, and so the group's id, from being given to any other process:
// no new group can take that id, and a signal to it reaches only processes the child left in
// its group (or none). Once the leader is reaped, the id is free again as soon as the last
// member of the group has gone, and a signal sent to it after checking that some member is
// left could still reach a stranger's new group; so nothing is signalled after the reaping.
class Child {
 public:
  Child(pid_t pid, bool group, bool holding, Interrupter* interrupts)
      : pid_(pid), group_(group), holding_(holding), interrupts_(interrupts) {
    if (interrupts_ != nullptr) interrupts_->Attach([this](int sig) { Interrupt(sig); });
  }
  ~Child() {
    if (interrupts_ != nullptr) interrupts_->Detach();
    stopGrace();
    bool reap = false;
    {
      base::MutexLock lock(mu_);
      reap = exited_ && !reaped_;
    }
    if (reap) (void)base::Wait(pid_);  // an early way out; the status has been read
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Kill() {
    base::MutexLock lock(mu_);
    kill();
  }

  // Passes `sig` on; the second interrupt, or the end of the grace period, kills.
  void Interrupt(int sig) {
    base::MutexLock lock(mu_);
    if (ended_) return;
    if (interrupted_) {
      kill();
      return;
    }
    interrupted_ = true;
    if (!reachable()) {  // only holders outside a group are left: stop waiting for them
      giveUp();
      return;
    }
    ::kill(target(), sig);
    grace_ = std::jthread([this](std::stop_token stop) {
      base::UniqueLock lock(mu_);
      if (!ended_cv_.wait_for(lock, stop, kStopGrace, [this]() REQUIRES(mu_) { return ended_; }) &&
          !stop.stop_requested()) {
        kill();
      }
    });
  }

  // Waits for the child's end, kills it when `ctx` ends first. Reaps it, unless the run waits
  // for what holds its output (`WaitForHolders` then reaps it).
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
      base::MutexLock lock(mu_);
      // Asked to stop, the child is done: what it leaves running in its group goes with it, and
      // nothing else it left is waited for without limit.
      if (interrupted_ && group_) ::kill(-pid_, SIGKILL);
      if (interrupted_) giveUp();
      exited_ = true;
      if (!holding_) ended_ = true;
    }
    if (!holding_) {
      ended_cv_.notify_all();
      stopGrace();
    }
    stopWatching();
    if (holding_) return statusOf(info);
    return reap();
  }

  // After `Wait`: waits for `copier`'s streams while anything holds them (see `Input::
  // WaitForOutputToClose`), then reaps the child. False when a stream was still held open when
  // the wait gave up.
  bool WaitForHolders(const base::Context& ctx, detail::OutputCopier& copier,
                      base::Duration grace) {
    {
      base::MutexLock lock(mu_);
      copier_ = &copier;
      if (givenUp_) copier.GiveUp();
    }
    auto stopWatching = ctx.AfterFunc([this] { Kill(); });
    const bool drained = copier.WaitForEndUntilGivenUp(grace);
    stopWatching();
    {
      base::MutexLock lock(mu_);
      ended_ = true;
      copier_ = nullptr;
    }
    ended_cv_.notify_all();
    stopGrace();
    (void)reap();  // the exit status was read by `Wait`
    return drained;
  }

 private:
  pid_t target() const { return group_ ? -pid_ : pid_; }

  // Whether signals can reach something: the child while it runs, what is left of its group
  // until it is reaped (see above). After the end nothing is signalled.
  bool reachable() const REQUIRES(mu_) { return !ended_ && (!exited_ || group_); }

  void kill() REQUIRES(mu_) {
    // A group that no longer exists counts as already finished.
    if (reachable()) ::kill(target(), SIGKILL);
    giveUp();
  }

  // Nothing is waited for without limit any more.
  void giveUp() REQUIRES(mu_) {
    givenUp_ = true;
    if (copier_ != nullptr) copier_->GiveUp();
  }

  void stopGrace() {
    if (grace_.joinable()) {
      grace_.request_stop();
      grace_.join();
    }
  }

  base::Result<base::ExitStatus> reap() {
    auto st = base::Wait(pid_);
    base::MutexLock lock(mu_);
    reaped_ = true;
    return st;
  }

  // The end that `waitid` reported, with the child still unreaped.
  static base::ExitStatus statusOf(const siginfo_t& info) {
    base::ExitStatus st;
    if (info.si_code == CLD_EXITED) {
      st.exited = true;
      st.code = info.si_status;
    } else {
      st.signaled = true;
      st.signal = info.si_status;
      st.coreDumped = info.si_code == CLD_DUMPED;
    }
    return st;
  }

  pid_t pid_;
  bool group_;
  bool holding_;
  Interrupter* interrupts_;
  base::Mutex mu_;
  std::condition_variable_any ended_cv_;  // waits on a base::UniqueLock, with a stop token
  // The child has exited (it may still be unreaped); nothing is signalled any more; it has
  // been reaped.
  bool exited_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
  bool reaped_ GUARDED_BY(mu_) = false;
  bool interrupted_ GUARDED_BY(mu_) = false;
  // What holds the output is no longer waited for without limit; the copier that waits.
  bool givenUp_ GUARDED_BY(mu_) = false;
  detail::OutputCopier* copier_ GUARDED_BY(mu_) = nullptr;
  // Started under `mu_` while the child has not ended; joined after the end has been marked.
  std::jthread grace_;
};

int exitCodeOf(const base::ExitStatus& st) { return st.exited ? st.code : -1; }

// A pipe for one of the child's output streams.
base::Result<base::Pipe> outputPipe() {
  auto p = base::OpenPipe();
  // Best effort: above the system's limit the pipe keeps its default size.
  if (p) (void)::fcntl(p->read.get(), F_SETPIPE_SZ, static_cast<int>(detail::kPipeCapacity));
  return p;
}

// The end of a child's run on pipes: its exit, the state of its output streams and the
// copier's error as the run's outcome.
std::pair<Result, Error> pipeOutcome(const base::Result<base::ExitStatus>& status, bool drained,
                                     base::Duration waited, Error copyErr, Result res,
                                     Outcome& outcome) {
  if (!status) return {{}, status.error()};
  outcome.stage = Outcome::Stage::ended;
  outcome.exitCode = exitCodeOf(*status);
  if (status->Success()) {
    if (!drained) {
      return {{},
              base::NewError("command exited but its output streams stayed open for {}",
                             base::FormatDuration(waited))};
    }
    if (copyErr) return {{}, copyErr};
  }
  res.ExitCode = outcome.exitCode;
  return {std::move(res), {}};
}

// The destination descriptor that the child gets for the stream written to `w` (see
// `Input::DirectOutput`), or -1 when the stream goes through a pipe.
int directDescriptor(const Input& in, redactor::Writer* w) {
  if (!in.DirectOutput || w == nullptr) return -1;
  const int fd = w->PassThroughFd();
  // A descriptor that takes no writes (closed, or open for reading only) fails the writer's
  // writes, which report it as they always do; the child's start must not fail on it instead.
  const int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return -1;
  return ::isatty(fd) != 1 ? fd : -1;
}

std::pair<Result, Error> runPipes(const base::Context& ctx, const Input& in, const RunSteps& steps,
                                  base::SpawnOptions opts, Outcome& outcome) {
  Result res;
  // Per stream: the descriptor the child writes to, and the copy of what it writes into a pipe.
  struct output {
    redactor::Writer* writer;
    std::string* capture;
    int direct;
    std::optional<base::Pipe> pipe;
  };
  std::array<output, 2> outputs = {output{in.Stdout, &res.Stdout, directDescriptor(in, in.Stdout)},
                                   output{in.Stderr, &res.Stderr, directDescriptor(in, in.Stderr)}};
  for (output& o : outputs) {
    if (o.direct >= 0) continue;
    auto p = outputPipe();
    if (!p) return {{}, p.error()};
    o.pipe = std::move(*p);
  }
  const auto childEnd = [](const output& o) { return o.pipe ? o.pipe->write.get() : o.direct; };
  opts.stdinFd = in.Stdin;
  opts.stdoutFd = childEnd(outputs[0]);
  opts.stderrFd = childEnd(outputs[1]);
  // A session of its own: the child cannot reach this process's controlling terminal, whose
  // output nobody redacts. Where there is one, it gets a terminal of its own instead.
  opts.newSession = true;
  std::optional<detail::ChildTerminal> term;
  if (in.UserTerminal >= 0 && in.TerminalOutput != nullptr) {
    auto t = detail::openChildTerminal(in.UserTerminal);
    if (!t) return {{}, t.error()};
    term = std::move(*t);
    opts.cttyPath = term->path;
    // Never the user's terminal itself, also while this process runs in the background of its
    // shell: the child is in a session of its own, where no job control would stop it from
    // reading there, so it would race the shell (and whatever the shell runs in the
    // foreground) for every key. It reads its own terminal instead, which gets the user's keys
    // only while this process has the user's terminal in the foreground, as a job's reads
    // would without velk. Another terminal is its input unchanged, as a file would be.
    if (detail::sameTerminal(in.Stdin, in.UserTerminal)) opts.stdinFd = term->secondary.get();
  } else if (detail::controlsThisProcess(in.Stdin)) {
    // Without a terminal of its own to read instead (none was asked for, or none could be
    // made), the child gets no input rather than the shell's keys.
    opts.stdinFd = -1;
  }
  if (in.Interrupts != nullptr) in.Interrupts->Starting();
  auto pid = base::Spawn(opts);
  for (output& o : outputs) {
    if (o.pipe) o.pipe->write.reset();
  }
  if (!pid) {
    if (in.Interrupts != nullptr) in.Interrupts->StartFailed();
    return {{}, pid.error()};
  }
  outcome.stage = Outcome::Stage::running;
  if (in.Started) in.Started(*pid);

  std::vector<detail::OutputCopier::Stream> piped;
  for (output& o : outputs) {
    // The copier closes the reading ends.
    if (o.pipe) piped.push_back({o.pipe->read.release(), o.writer, o.capture});
  }
  // Interrupts reach the child, and keys typed at the user's terminal its own terminal, before
  // any of its output shows: whoever answers a prompt of the child answers the child.
  const bool holding = in.WaitForOutputToClose && !piped.empty();
  Child child(*pid, in.ProcessGroup, holding, in.Interrupts);
  std::optional<base::RawInput> raw;
  const std::optional<termios> settings =
      term ? detail::terminalSettings(in.UserTerminal) : std::nullopt;
  if (term) raw.emplace(in.UserTerminal);
  std::optional<detail::OutputCopier> copier;
  if (!piped.empty()) copier.emplace(std::move(piped), detail::kPipeReadSize);
  std::optional<detail::OutputCopier> termCopier;
  std::optional<detail::TerminalRelay> relay;
  if (term) {
    termCopier.emplace(
        std::vector<detail::OutputCopier::Stream>{
            {::fcntl(term->primary.get(), F_DUPFD_CLOEXEC, 0), in.TerminalOutput, nullptr}},
        detail::kTerminalReadSize);
    relay.emplace(in.UserTerminal, term->primary.get(), in.UserTerminal, &*raw, settings);
  }
  auto status = child.Wait(ctx);
  // The child's terminal ends with it, its session leader: the user's terminal is given back
  // before what the child left running is waited for, so that its interrupt key reaches this
  // process (and so, through `Interrupts`, what is left of the child's group) again.
  if (term) {
    relay->Stop();
    term->secondary.reset();  // held open so far for a child that opens its terminal late
    termCopier->WaitForEnd(steps.TerminalCloseWait);
    termCopier->Stop();
    raw.reset();
  }
  // Descendants may still hold the streams: wait for them a little (or as long as they hold
  // them), then stop reading. What the child left in a stream nobody holds any more is copied
  // to its end, however slow the writer.
  bool drained = true;
  Error copyErr;
  if (copier) {
    drained = holding && status ? child.WaitForHolders(ctx, *copier, steps.PipeCloseWait)
                                : copier->WaitForEnd(steps.PipeCloseWait);
    copier->Stop();
    copyErr = copier->Err();
  }
  return pipeOutcome(status, drained, steps.PipeCloseWait, copyErr, std::move(res), outcome);
}

// `fd` when it is a terminal this process can read from, else -1.
int readableTerminal(int fd) {
  if (fd < 0 || ::isatty(fd) != 1) return -1;
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_WRONLY ? fd : -1;
}

std::pair<Result, Error> runTerminal(const base::Context& ctx, const Input& in,
                                     const RunSteps& steps, base::SpawnOptions opts,
                                     Outcome& outcome) {
  const bool typed = in.Stdin >= 0 && ::isatty(in.Stdin) == 1;
  const int userTerminal = in.UserTerminal >= 0 ? in.UserTerminal : in.Stdin;
  auto term = detail::openChildTerminal(userTerminal);
  if (!term) return {{}, term.error()};
  const int primary = term->primary.get();
  opts.stdinFd = opts.stdoutFd = opts.stderrFd = term->secondary.get();
  // Input that is no terminal (a pipe or a file) is the child's own standard input, as it would
  // be without velk: through the terminal's line discipline long lines would be cut, control
  // bytes taken for keys (an interrupt, an erase, an end of input) and carriage returns
  // turned into line feeds. The terminal then takes what the user types, for prompts that read
  // it (a password asked on /dev/tty).
  if (!typed && in.Stdin >= 0) opts.stdinFd = in.Stdin;
  const int keys = typed ? in.Stdin : readableTerminal(userTerminal);
  opts.newSession = true;
  opts.ctty = 1;  // standard output, which is the terminal in any case
  if (in.Interrupts != nullptr) in.Interrupts->Starting();
  auto pid = base::Spawn(opts);
  term->secondary.reset();
  if (!pid) {
    if (in.Interrupts != nullptr) in.Interrupts->StartFailed();
    return {{}, pid.error()};
  }
  outcome.stage = Outcome::Stage::running;
  if (in.Started) in.Started(*pid);

  // The child leads a session of its own, and so a process group: with `ProcessGroup` the
  // whole group is killed on cancellation. Interrupts reach it, and typed keys its terminal,
  // before any of its output shows.
  // What the child leaves running is not waited for here, whatever `WaitForOutputToClose`
  // says: when the child, the terminal's session leader, ends, the system hangs its
  // foreground group up (SIGHUP), as it does for any terminal whose session ends, so that a
  // holder of the terminal has already been told to go; one that stays (ignoring the hang-up)
  // is like a job left on a closed terminal window and gets the same short wait as before.
  Child child(*pid, in.ProcessGroup, false, in.Interrupts);
  std::optional<base::RawInput> raw;
  const std::optional<termios> settings = detail::terminalSettings(keys);
  if (keys >= 0) raw.emplace(keys);
  Result res;
  // The copier closes its descriptor, so it gets its own.
  detail::OutputCopier copier({{::fcntl(primary, F_DUPFD_CLOEXEC, 0), in.Stdout, &res.Stdout}},
                              detail::kTerminalReadSize);
  // Keys are read only from a terminal held raw: in the background, or unchanged, it is the
  // user's shell's (and its signal keys still reach this process).
  detail::TerminalRelay relay(typed || (raw && raw->active()) ? keys : -1, primary, userTerminal,
                              raw ? &*raw : nullptr, settings);
  auto status = child.Wait(ctx);
  copier.WaitForEnd(steps.TerminalCloseWait);
  copier.Stop();
  relay.Stop();
  raw.reset();
  term->primary.reset();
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
std::vector<base::SecretString> baseEnv(const Input& in, const base::Environment& env) {
  const std::vector<std::string> parent =
      WithoutWithheld(in.ParentEnv ? *in.ParentEnv : env.processes.Environ());
  std::vector<base::SecretString> vars(parent.begin(), parent.end());
  for (const auto& [name, value] : in.Env) vars.push_back(envEntry(name, value.view()));
  return vars;
}

std::pair<Result, Error> runIn(const base::Context& ctx, const Input& in, const std::string& runDir,
                               const base::Environment& env, const RunSteps& steps,
                               Outcome& outcome) {
  std::vector<base::SecretString> vars = baseEnv(in, env);
  for (const auto& [name, data] : in.Files) {
    auto path = detail::writeInjectedFile(runDir, in.ProjectRoot, data.view(), env);
    if (!path) return {{}, path.error()};
    vars.push_back(envEntry(name, *path));
  }

  const bool hasDir = !base::TrimSpace(in.ProjectRoot).empty();
  std::string program = in.Command[0];
  // A relative path with a slash names a file in the child's working directory.
  if (hasDir && program.find('/') != std::string::npos && !base::IsAbs(program)) {
    program = base::JoinPath(in.ProjectRoot, program);
  }
  auto path = env.processes.LookPath(program);
  if (!path) return {{}, path.error()};

  base::SpawnOptions opts;
  opts.path = *path;
  opts.argv = in.Command;
  opts.env = std::move(vars);
  if (hasDir) opts.dir = in.ProjectRoot;
  if (in.DieWithStarter) opts.parentDeathSignal = SIGKILL;
  opts.announceFd = in.AnnounceTo;
  if (Error err = ctx.Err()) return {{}, err};
  return in.TTY ? runTerminal(ctx, in, steps, std::move(opts), outcome)
                : runPipes(ctx, in, steps, std::move(opts), outcome);
}

}  // namespace

void Interrupter::Interrupt(int sig) {
  base::MutexLock lock(mu_);
  if (child_) {
    child_(sig);
  } else if (starting_) {
    waiting_.push_back(sig);
  } else if (cancel_) {
    cancel_();
  }
}

void Interrupter::Starting() {
  base::MutexLock lock(mu_);
  starting_ = true;
}

void Interrupter::StartFailed() {
  base::MutexLock lock(mu_);
  starting_ = false;
  const bool interrupted = !waiting_.empty();
  waiting_.clear();
  if (interrupted && cancel_) cancel_();
}

void Interrupter::Attach(std::function<void(int)> child) {
  base::MutexLock lock(mu_);
  child_ = std::move(child);
  starting_ = false;
  for (int sig : waiting_) child_(sig);
  waiting_.clear();
}

void Interrupter::Detach() {
  base::MutexLock lock(mu_);
  child_ = nullptr;
}

std::vector<std::string> WithoutWithheld(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& kv : env) {
    if (!paths::SetsSecretEnv(kv)) out.push_back(kv);
  }
  return out;
}

std::vector<std::string> InheritedEnv(const base::Environment& env) {
  return WithoutWithheld(env.processes.Environ());
}

RunSteps RunSteps::System() {
  RunSteps steps;
  steps.RemoveAll = detail::removeAll;
  steps.Warn = [](const base::Error& err) {
    std::cerr << "[velk] warning: " << err.message() << '\n';
  };
  return steps;
}

Runner::Runner(const base::Environment& env, RunSteps steps)
    : env_(env), steps_(std::move(steps)) {}

std::pair<Result, Error> Execute(const base::Context& ctx, const Input& in,
                                 const base::Environment& env) {
  return Runner(env).Execute(ctx, in);
}

std::pair<Result, Error> Runner::Execute(const base::Context& ctx, const Input& in) const {
  const RunSteps& steps = steps_;
  if (in.Command.empty()) return {{}, Error::New("command is required")};
  auto p = in.Paths ? base::Result<paths::Paths>(*in.Paths) : paths::Resolve(env_);
  if (!p) return {{}, p.error()};
  const std::string injectDir = base::JoinPath(p->RuntimeDir, "inject");
  if (Error err = detail::ensureInjectionDir(injectDir, p->HomeDir, env_)) return {{}, err};
  if (Error err = detail::cleanupStaleInjectedFiles(injectDir, steps, env_)) {
    return {{}, err};
  }
  auto run = detail::RunDir::Prepare(injectDir, steps.RemoveAll, env_);
  if (!run) return {{}, run.error()};

  Outcome outcome;
  auto [res, err] = runIn(ctx, in, run->path(), env_, steps, outcome);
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
