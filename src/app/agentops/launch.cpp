// `velk agent launch` and `velk agent shell`: a command or the user's login shell run inside a
// fresh agent session, with the child registered with the daemon as the session's process.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app/agentops/agent_command.hpp"
#include "app/agentops/session_env.hpp"
#include "app/ttyutil/ttyutil.hpp"
#include "auditlog/auditlog.hpp"
#include "base/fd.hpp"
#include "base/proc.hpp"
#include "base/termination.hpp"
#include "base/text.hpp"
#include "redactor/redactor.hpp"
#include "runner/runner.hpp"
#include "store/errors.hpp"

namespace velk::app::agentops {

namespace {

// The command words as the audit log may hold them: every vault value in them redacted.
std::vector<std::string> redactedWords(store::Handle& handle, const std::vector<std::string>& words,
                                       const base::Environment& env) {
  const std::vector<store::Item> items = handle.ListItems();
  const std::vector<redactor::Secret> secrets = redactor::Secrets(items);
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const std::string& w : words) out.push_back(redactor::Apply(w, secrets, env).Output);
  return out;
}

}  // namespace

base::Error agentLaunchHandler(const base::Context& ctx, const std::vector<std::string>& args,
                               std::istream& in, std::ostream& out, const Deps& deps,
                               std::ostream& err, const base::Environment& machine,
                               bool shellMode) {
  const std::string usage = shellMode ? "usage: velk agent shell <agent-id> [shell args...]"
                                      : "usage: velk agent launch <agent-id> -- <command...>";
  auto [rawID, rest] = splitAgentID(args);
  base::FlagSet flags = newFlagSet(shellMode ? "agent shell" : "agent launch");
  if (base::Error e = flags.Parse(rest)) return e;
  if (base::TrimSpace(rawID).empty()) return base::NewError("{}", usage);
  const std::vector<std::string> leftovers = flags.Args();

  if (!deps.OpenVault) return notConfigured("OpenVault");
  auto handle = deps.OpenVault(ctx);
  if (!handle) return handle.error();
  auto consumer = agentConsumerFor(*handle, rawID, deps);
  if (!consumer) return consumer.error();
  consumer->ProjectRoot = completeProjectRoot(ctx, consumer->ProjectRoot, machine);

  if (!deps.AgentNewStarter) return notConfigured("AgentNewStarter");
  auto starter = deps.AgentNewStarter();
  if (!starter) return starter.error();

  std::vector<std::string> argv;
  if (shellMode) {
    std::string shell = base::TrimSpace(machine.processes.Getenv("SHELL").value_or(""));
    argv = {shell.empty() ? "/bin/sh" : shell, "-l"};
    argv.insert(argv.end(), leftovers.begin(), leftovers.end());
  } else {
    argv = leftovers;
    if (argv.empty()) return base::NewError("{}", usage);
  }

  if (!deps.AgentBuildExecutionEnv) return notConfigured("AgentBuildExecutionEnv");
  auto env =
      deps.AgentBuildExecutionEnv(ctx, *handle, *consumer, *starter, "agent:" + consumer->Name);
  if (!env) return env.error();

  auto cmd = ttyutil::ExecCommand(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()),
                                  machine);
  if (!cmd) return cmd.error();
  cmd->dir = consumer->ProjectRoot;
  base::EnvList childEnv = machine.processes.Environ();
  childEnv.insert(childEnv.end(), env->begin(), env->end());
  cmd->env = base::DedupEnv(childEnv);
  cmd->stdinFd = ttyutil::StdinFile(in).value_or(-1);
  cmd->stdoutFd = ttyutil::WriterFile(out).value_or(-1);
  cmd->stderrFd = ttyutil::WriterFile(err).value_or(-1);
  out.flush();
  err.flush();

  // The child shares this process's terminal and process group: the terminal's interrupt and
  // quit keys reach it directly, and this process waits on, as a shell would. SIGTERM and SIGHUP
  // sent to velk are passed on; the child is killed when it has not ended after the grace
  // period, or at the next one. Taken over before the child starts, so that no key reaches this
  // process alone with its usual effect; one of the two signals taken before the child is known
  // reaches it as soon as it is.
  std::mutex mu;
  std::condition_variable_any ended;
  bool done = false, asked = false;
  int pending = 0;
  std::function<void(int)> signalChild;  // set once the child runs
  std::jthread grace;
  auto pass = [&](int sig) {  // with `mu` held
    if (done || !signalChild) return;
    if (asked) return signalChild(SIGKILL);
    asked = true;
    signalChild(sig);
    grace = std::jthread([&](std::stop_token stop) {
      std::unique_lock lock(mu);
      if (!ended.wait_for(lock, stop, runner::kStopGrace, [&] { return done; }) &&
          !stop.stop_requested()) {
        signalChild(SIGKILL);
      }
    });
  };
  const base::ForwardingInterrupts forwarding([&](int sig) {
    std::lock_guard lock(mu);
    if (sig == SIGINT || sig == SIGQUIT) return;
    if (!signalChild) {
      if (pending == 0) pending = sig;
      return;
    }
    pass(sig);
  });

  auto pid = base::Spawn(*cmd);
  if (!pid) return pid.error();
  const base::SecretString token = sessionTokenOf(*env);
  if (!token.empty() && deps.AgentRegisterProcess) {
    if (base::Error e = deps.AgentRegisterProcess(ctx, *starter, token.view(), *pid)) {
      ::kill(*pid, SIGKILL);
      (void)base::Wait(*pid);
      return e;
    }
  }
  // The child ends with the command: when the context ends it is killed. Signals go through a
  // descriptor of this very process, so they can never reach another process that was given
  // the same id after the child was reaped.
  auto childFd =
      std::make_shared<base::UniqueFd>(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  auto signalByFd = [childFd](int sig) {
    if (childFd->valid()) (void)::syscall(SYS_pidfd_send_signal, childFd->get(), sig, nullptr, 0);
  };
  {
    std::lock_guard lock(mu);
    signalChild = signalByFd;
    if (pending != 0) pass(pending);
  }
  const std::function<bool()> stopKilling = ctx.AfterFunc([signalByFd] { signalByFd(SIGKILL); });
  auto status = base::Wait(*pid);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  ended.notify_all();
  if (grace.joinable()) {
    grace.request_stop();
    grace.join();
  }
  (void)stopKilling();
  if (!status) return status.error();
  if (!status->Success()) {
    return base::NewError("command exited with code {}", status->exited ? status->code : -1);
  }
  auditlog::Append("run", "user",
                   base::Json{{"action", "consumer.agent.launch"},
                              {"consumer_type", "agent"},
                              {"consumer_name", consumer->Name},
                              {"project_root", consumer->ProjectRoot},
                              {"command", redactedWords(*handle, argv, machine)},
                              {"shell_mode", shellMode},
                              {"outcome", "completed"}},
                   machine);
  return {};
}

}  // namespace velk::app::agentops
