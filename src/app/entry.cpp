// The entry of every role of the velk executable, shared by the executable and the test
// programs built from it: they differ only in the environment and settings they pass.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/termination.hpp"
#include "broker/job_keeper.hpp"

namespace velk::app {
namespace {

using base::CancelFunc;
using base::Context;

// Gives each of the standard descriptors 0, 1 and 2 that the starter left closed /dev/null, so
// that no file this process opens later takes that number: a vault or log file on descriptor 1
// or 2 would receive a child's output or an error message. False when /dev/null cannot be
// opened in place of a closed one.
bool fillClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken, and every smaller standard one is open by now. Not
    // close-on-exec: children inherit the standard descriptors.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) return false;
    if (opened != fd) {
      const int moved = ::dup2(opened, fd);
      ::close(opened);
      if (moved != fd) return false;
    }
  }
  return true;
}

// True when the process can be signalled (or exists but belongs to someone else).
bool processExists(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// A cancellable child of `ctx`. Under VELK_TEST_DAEMON_PARENT_PID (a test aid) the child is
// also cancelled once that process is gone, checked every 100 ms.
std::pair<Context, CancelFunc> contextWithTestDaemonParent(const Context& ctx,
                                                           const base::Environment& env) {
  auto [child, cancel] = base::WithCancel(ctx);
  std::string text = env.processes.Getenv("VELK_TEST_DAEMON_PARENT_PID").value_or("");
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  long long pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (text.empty() || ec != std::errc() || end != digits.data() + digits.size() || pid <= 0 ||
      pid > INT32_MAX) {
    return {child, cancel};
  }
  std::thread([child = child, cancel = cancel, pid = static_cast<pid_t>(pid)] {
    while (!child.WaitFor(std::chrono::milliseconds(100))) {
      if (!processExists(pid)) {
        cancel();
        return;
      }
    }
  }).detach();
  return {child, cancel};
}

// A child of `ctx` cancelled when the process receives SIGTERM. SIGTERM is blocked in every
// thread and taken by one waiting thread, so it no longer ends the process by itself, except
// while a prompt waits for input (then it ends the process with status 143); other signals keep
// their default effect. Children get a clean signal mask when they are started.
std::pair<Context, CancelFunc> contextCancelledOnSIGTERM(const Context& ctx) {
  auto [child, cancel] = base::WithCancel(ctx);
  base::HandleSIGTERM(cancel);
  return {child, cancel};
}

// Runs the command line and gives the exit status; a failed command's error goes to `err`.
int run(const Context& ctx, const base::Environment& env, const ui::Settings& settings,
        const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err) {
  base::Error failure = Run(ctx, env, settings, args, in, out, err);
  if (!failure) return 0;
  out.flush();
  WriteCLIError(&err, failure, ArgsRequestJSON(args));
  return AppErrorExitCode(failure);
}

}  // namespace

void Main(int argc, char** argv, const base::Environment& env, const ui::Settings& settings) {
  // Started as the daemon's keeper of background jobs, this image is that keeper and nothing else.
  broker::jobGroupKeeper::RunIfAsked(argc, argv);
  // Before anything opens a file.
  if (!fillClosedStandardDescriptors()) std::_Exit(1);
  // No other process of this user may read this one's memory or environment (the master
  // password, decrypted values) through /proc or ptrace, and no core dump may hold them. Set
  // before anything is read; programs this process starts are dumpable again after their exec.
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  int status = 1;
  try {
    // Block SIGTERM before any other thread exists, so that every thread inherits the mask.
    auto [root, cancelRoot] = contextCancelledOnSIGTERM(Context::Background());
    auto [ctx, cancel] = contextWithTestDaemonParent(root, env);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    status = run(ctx, env, settings, args, std::cin, std::cout, std::cerr);
    cancel();
    cancelRoot();
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "internal error: " << e.what() << "\n";
    status = 1;
  }
  std::cout.flush();
  base::EndByDeferredSignal();
  std::exit(status);
}

}  // namespace velk::app
