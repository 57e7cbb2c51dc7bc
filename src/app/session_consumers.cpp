#include "app/session_consumers.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "app/cli/errors.hpp"
#include "app/secretops/secret_cmd.hpp"
#include "app/sessionops/session_command.hpp"
#include "app/ttyutil/ttyutil.hpp"
#include "app/wiring.hpp"
#include "base/fd.hpp"
#include "base/fs.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "brokerstate/sessions.hpp"

namespace velk::app {
namespace {

constexpr std::size_t kAnswerLimit = 4096;

const base::Error& noOperatorTerminal() {
  static const base::Error err =
      base::NewError("plaintext grants require local interactive operator approval");
  return err;
}

base::Error cancelled() { return base::NewError("plaintext grant approval was cancelled"); }

// True when the running executable's base name, trimmed, ends in ".test".
bool runningUnderTest() {
  auto exe = base::EvalSymlinks("/proc/self/exe");
  return exe && base::HasSuffix(base::TrimSpace(base::Base(*exe)), ".test");
}

// One line from the terminal, up to and including its newline; the end of input ends it too.
base::Result<std::string> readAnswerLine(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < kAnswerLimit) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A terminal whose other side hung up reads as its end.
      if (errno == EIO) break;
      return base::Fail(base::Wrap(base::ErrnoError(errno), "read approval"));
    }
    if (n == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

}  // namespace

base::Error confirmPlaintextGrantWithDeps(std::string_view itemName, std::string_view actionWord,
                                          const sessionops::ConfirmPlaintextGrantDeps& deps,
                                          const brokerstate::SessionView& session) {
  std::string project = base::TrimSpace(session.ProjectRoot);
  if (project.empty()) project = "(no project root)";
  const std::string path = deps.TerminalPath.empty() ? "/dev/tty" : deps.TerminalPath;
  const base::UniqueFd terminal(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  const int fd = terminal.get();
  if (fd < 0 || ::isatty(fd) != 1) return noOperatorTerminal();

  const std::string phrase = fmt::format("grant {} {}", actionWord, itemName);
  const std::string prompt =
      fmt::format("Approve one-time {} of {} for {}\nProject: {}\nType {} to approve: ", actionWord,
                  itemName, session.HostLabel, project, base::Quote(phrase));
  if (int e = base::WriteAll(fd, prompt)) {
    return base::Wrap(base::ErrnoError(e), "write approval prompt");
  }
  auto line = readAnswerLine(fd);
  if (!line) return line.error();
  if (base::TrimSpace(*line) != phrase) return cancelled();
  return {};
}

sessionops::ConfirmPlaintextGrantDeps defaultConfirmPlaintextGrantDeps(
    const base::Environment& env) {
  return sessionops::ConfirmPlaintextGrantDeps{
      .GOOS = "linux",
      .Command =
          [&env](std::string_view name, const std::vector<std::string>& args) {
            return ttyutil::ExecCommand(name, args, env);
          },
      .UnderTest = runningUnderTest,
  };
}

sessionops::LocalDeps defaultSessionLocalDeps(const base::Environment& env) {
  auto confirm = [&env](const brokerstate::SessionView& session, std::string_view item,
                        std::string_view actionWord) {
    return confirmPlaintextGrantWithDeps(item, actionWord, defaultConfirmPlaintextGrantDeps(env),
                                         session);
  };
  return sessionops::LocalDeps{
      .Approve =
          [confirm](const brokerstate::SessionView& session, std::string_view item,
                    const store::PlaintextAction& action) {
            return confirm(session, item, action);
          },
      .UseGrant =
          [](store::Handle& handle, std::string_view token, std::string_view item,
             const store::PlaintextAction& action, base::Duration window) {
            return handle.GrantPlaintextUse(token, item, action, "user", store::kScopeOnce, window);
          },
      .ApproveMutation =
          [confirm](const brokerstate::SessionView& session, std::string_view item,
                    const store::SecretMutationAction& action) {
            return confirm(session, item, "secret-" + action);
          },
      .UseMutationGrant =
          [](store::Handle& handle, std::string_view bindingID, std::string_view token,
             std::string_view item, const store::SecretMutationAction& action,
             base::Duration window) {
            return handle.GrantSecretMutation(bindingID, token, item, action, "user",
                                              store::kScopeOnce, window);
          },
      .LocalUser = [&env] { return brokerstate::currentUser(env); },
  };
}

base::Error refuseProtectedCallerWithDeps(const base::Context& ctx, store::Handle& handle,
                                          std::string_view grantKind,
                                          const secretops::PlaintextGateDeps& gate) {
  auto policy = secretops::secretPlaintextPolicyForContext(ctx, handle, gate);
  if (!policy) return policy.error();
  if (!policy->Protected) return {};
  return cli::newAppError(
      cli::E_PERMISSION,
      fmt::format("{} grants require the local operator outside a protected agent process and "
                  "connected-agent repository (protected here by {}); run the command from your "
                  "own terminal",
                  grantKind, policy->Source));
}

base::Error sessionCommand(const ui::Invocation& call) {
  sessionops::Deps deps = defaultSessionDeps(call.env);
  if (call.starter) {
    deps.NewStarter = [st = call.starter]() -> base::Result<sessionops::StarterPtr> { return st; };
  }
  return sessionops::SessionCommand(call.ctx, call.args, nullptr, call.out, deps, discardWriter(),
                                    call.env);
}

}  // namespace velk::app
