// Runs one command for the broker.
//
// The child gets the broker's environment (or one the caller supplies) without the broker's own
// secret variables, plus the authorized values as variables and as private temporary files whose
// paths the variables hold. It runs through pipes or on a pseudo-terminal, optionally as the
// leader of a process group that is killed as a whole on cancellation. The temporary files live
// in a run directory of their own under runtime/inject, locked for the whole run and removed on
// every way out. The runner knows nothing of vaults or grants; callers wrap the output writers
// in redacting writers.
//
// A `Runner` may run on several threads at once and in several processes under the same runtime
// directory. It finds programs, the inherited variables, the time and (without `Input::Paths`)
// the home through the environment it was made with.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "paths/paths.hpp"
#include "redactor/redactor.hpp"

namespace velk::runner {

// Hands the interrupts that this process receives (SIGINT, SIGHUP, SIGQUIT, SIGTERM) to the
// child of a run. While the child runs, the first interrupt reaches it (its process group with
// `ProcessGroup`) as the same signal; the group is killed when it has not ended `kStopGrace`
// later, or at the next interrupt, and what is left of it once the child has ended is killed
// then. While a run waits for what the child left holding its output
// (`Input::WaitForOutputToClose`), interrupts reach what is left of the group the same way.
// While no child runs an interrupt cancels the run. Safe to share between threads.
class Interrupter {
 public:
  explicit Interrupter(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;

  void Interrupt(int sig);

  // For the runner: a child is being started (interrupts taken meanwhile wait for it, as the
  // child may already run before it is attached), the start failed (what waited cancels the
  // run), the child that interrupts go to from now on (it is handed what waited first), and no
  // child any more.
  void Starting();
  void StartFailed();
  void Attach(std::function<void(int sig)> child);
  void Detach();

 private:
  base::Mutex mu_;
  const base::CancelFunc cancel_;
  std::function<void(int)> child_ GUARDED_BY(mu_);
  bool starting_ GUARDED_BY(mu_) = false;
  std::vector<int> waiting_ GUARDED_BY(mu_);
};

// How long an interrupted child has to end before its process group is killed.
inline constexpr base::Duration kStopGrace = std::chrono::seconds(3);

struct Input {
  // The child's working directory when not blank; also the directory the temporary files must
  // stay outside of.
  std::string ProjectRoot;
  // The program (looked up in PATH, absolute entries only, when it holds no "/") and its
  // arguments; must not be empty.
  std::vector<std::string> Command;
  // Variables to add.
  std::map<std::string, base::SecretString> Env;
  // Each entry becomes a private temporary file; the variable holds its path.
  std::map<std::string, base::SecretString> Files;
  // The environment to start from ("NAME=value" entries); when absent, the runner's. An
  // empty list starts the child from nothing inherited.
  std::optional<std::vector<std::string>> ParentEnv;
  // A descriptor the child's input comes from (not closed by the runner); -1: nothing.
  int Stdin = -1;
  // Where the output goes; a stream without a writer is captured into `Result`.
  redactor::Writer* Stdout = nullptr;
  redactor::Writer* Stderr = nullptr;
  // Run on a pseudo-terminal (standard error then arrives with standard output). When `Stdin`
  // is a terminal it is the child's standard input too: what the user types there is relayed
  // into it, read raw meanwhile, so that the child's terminal does the echo, the line editing
  // and the signal keys. Input that is no terminal (a pipe, a file) is the child's standard
  // input unchanged, and the keys typed at `UserTerminal` are relayed the same way for the
  // child's prompts on its terminal.
  bool TTY = false;
  // The user's terminal (not owned), or -1. On a pseudo-terminal, the child's terminal starts
  // with its settings and window size and follows its size on every SIGWINCH. Through pipes,
  // with `TerminalOutput`, the child gets a terminal of its own in place of this one: what it
  // writes there goes to `TerminalOutput`, what the user types here goes to it (read raw
  // meanwhile, and only while this process has it in the foreground), and its standard input
  // is that terminal when `Stdin` is the user's terminal; another terminal stays its input.
  int UserTerminal = -1;
  redactor::Writer* TerminalOutput = nullptr;
  // Run as the leader of a new process group, killed as a whole on cancellation. Through
  // pipes the child always runs in a session of its own, so that it cannot reach the
  // controlling terminal of this process.
  bool ProcessGroup = false;
  // Through pipes, what the child leaves running (a server started in the background) may hold
  // its output streams after it has ended. False: they are waited for `RunSteps::PipeCloseWait`,
  // then closed (the holder's next write there fails), and a run whose child exited with 0
  // fails. True: they are waited for as long as anything holds them, and what it writes there
  // is copied to `Stdout` and `Stderr` meanwhile; the result is the child's exit. The wait
  // still ends on an interrupt (`Interrupts`) or the end of the context: with `ProcessGroup`
  // what is left of the child's group gets the interrupt, and SIGKILL `kStopGrace` later or at
  // the next interrupt (at once when the context ends); then, or at once without a group to
  // reach, the wait goes on at most `PipeCloseWait` as in the bounded case. On a
  // pseudo-terminal the wait stays bounded either way: the terminal is hung up when the child,
  // its session leader, ends.
  bool WaitForOutputToClose = false;
  // Through pipes: a stream whose writer hands every byte unchanged to a descriptor
  // (`redactor::Writer::PassThroughFd`: nothing to redact) that is no terminal gets that
  // descriptor itself in place of a pipe, so that the child writes to the destination as it
  // would without velk and nothing is copied; the writer is never called. What the child leaves
  // running may go on writing there after the run has ended: only piped streams are waited for
  // (`WaitForOutputToClose`). A terminal stays behind a pipe: the child never holds the user's
  // terminal.
  bool DirectOutput = false;
  // The child is killed (SIGKILL) when the thread that runs `Execute` ends, or its process.
  bool DieWithStarter = false;
  // Interrupts of this process to pass on to the child while it runs; none: nothing is passed.
  class Interrupter* Interrupts = nullptr;
  // A keeper's socket on which the child announces its process id (its group's id with
  // `ProcessGroup`) just before its program runs; -1: none (`base::SpawnOptions::announceFd`).
  int AnnounceTo = -1;
  // Called with the child's process id (its group's id with `ProcessGroup`) once it runs.
  std::function<void(int pid)> Started;
  // The velk home whose runtime directory holds the run directories; resolved through the
  // runner's environment when absent.
  std::optional<paths::Paths> Paths;
};

struct Result {
  int ExitCode = 0;    // the exit status, or -1 when the child was ended by a signal
  std::string Stdout;  // captured output of a stream that had no writer
  std::string Stderr;
};

// The clean-up steps and waits of a run; tests replace them. The defaults are the real ones.
struct RunSteps {
  // How long the output streams may stay open after the child has ended (descendants may hold
  // them): through pipes, and on a pseudo-terminal.
  base::Duration PipeCloseWait = std::chrono::seconds(2);
  base::Duration TerminalCloseWait = std::chrono::milliseconds(100);
  // Removes a tree without following symbolic links; a missing path is no error.
  std::function<base::Error(const std::string& path)> RemoveAll;
  // Reports a problem that does not stop the run (a stale run directory that cannot be
  // removed), on standard error by default.
  std::function<void(const base::Error&)> Warn;

  static RunSteps System();
};

class Runner {
 public:
  // `env` must outlive the runner.
  explicit Runner(const base::Environment& env, RunSteps steps = RunSteps::System());

  // Runs the command and blocks until it has ended and its run directory is gone. A non-zero
  // exit is no error (see `ExitCode`); cancelling `ctx` kills the child (its group with
  // `ProcessGroup`). A failed clean-up is reported joined to the run's own error, with the run
  // directory and what became of the command.
  std::pair<Result, base::Error> Execute(const base::Context& ctx, const Input& in) const;

 private:
  const base::Environment& env_;
  RunSteps steps_;
};

// `Runner(env).Execute(ctx, in)`.
std::pair<Result, base::Error> Execute(const base::Context& ctx, const Input& in,
                                       const base::Environment& env);

// Starts the keeper process of the next run's directory ahead of it. The keeper is forked, and
// a fork of a process that has grown large (an opened vault's state) costs time twice: copying
// its page tables, then a fault at the first write of every page it shared. A command that
// runs one child calls this before it opens the vault; a keeper left unused ends with this
// process.
void PrestartKeeper();

// The broker's variables that no child inherits.
inline constexpr const auto& kWithheldVariables = paths::kSecretEnvNames;

// `env` without the entries that set a withheld variable.
std::vector<std::string> WithoutWithheld(const std::vector<std::string>& env);
// The environment's variables without the withheld ones.
std::vector<std::string> InheritedEnv(const base::Environment& env);

}  // namespace velk::runner
