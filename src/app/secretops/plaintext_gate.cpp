/*
 * Decides whether a command may show or copy a secret's plaintext, and does the copying to the
 * clipboard. `secretPlaintextPolicyForContext` works out whether the caller runs under agent
 * protection, and the enforce functions act on its answer: plaintext needs a grant tied to the
 * session, which is used up on success, while classification changes are refused outright. The
 * interactive form can create such a grant after a yes at the terminal. Refusals and used grants
 * go to the audit hook when there is one.
 */
#include "app/secretops/plaintext_gate.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "app/cli/errors.hpp"
#include "app/cli/prompter.hpp"
#include "app/cli/vault_access.hpp"
#include "app/ttyutil/ttyutil.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/quote.hpp"
#include "base/termination.hpp"
#include "base/text.hpp"

namespace velk::app::secretops {

namespace {

std::string envTrimmed(std::string_view name, const base::Environment& env) {
  return std::string(base::TrimSpace(env.processes.Getenv(name).value_or("")));
}

// A blank name gives an empty list, not a list holding one empty name.
std::vector<std::string> consumerList(std::string_view name) {
  std::string trimmed(base::TrimSpace(name));
  if (trimmed.empty()) return {};
  return {trimmed};
}

// The policy of a session that the daemon resolved, when it is agent-safe.
std::optional<secretPlaintextPolicy> sessionPolicy(const secretSessionLookup& found,
                                                   std::string_view source) {
  // No value here means that this source does not settle the matter, not that the caller is
  // unprotected; the policy lookup goes on to its next source.
  if (!found.Found || !found.AgentSafe) return std::nullopt;
  return secretPlaintextPolicy{true, std::string(source), found.SessionToken, found.ProjectRoot,
                               consumerList(found.ConsumerName)};
}

// The hook is optional: without it nothing is recorded, and the decision itself stays the same.
void appendAudit(const PlaintextGateDeps& deps, std::string_view type, const base::Json& details) {
  if (deps.AppendAuditCLI) deps.AppendAuditCLI(type, details);
}

std::string actorLabel(const PlaintextGateDeps& deps) {
  return deps.ActorLabel ? deps.ActorLabel() : std::string();
}

// The fields shared by the refusal and the grant-used entries. They name the item and the policy's
// origin but carry neither the secret's value nor the session token.
base::Json plaintextDetails(std::string_view action, const PlaintextGateDeps& deps,
                            std::string_view itemName, std::string_view plaintextAction,
                            const secretPlaintextPolicy& policy) {
  return base::Json{{"action", action},
                    {"surface", "cli"},
                    {"actor_label", actorLabel(deps)},
                    {"item_name", itemName},
                    {"plaintext_action", plaintextAction},
                    {"policy_source", policy.Source},
                    {"project_root", policy.ProjectRoot},
                    {"agent_consumers", policy.AgentConsumers}};
}

}  // namespace

// Trims and ignores case, so " YES " counts as true. Unset, empty and other words, such as "0" or
// "2", count as false.
bool envTruthy(std::string_view name, const base::Environment& env) {
  std::string v = base::ToLower(base::TrimSpace(env.processes.Getenv(name).value_or("")));
  return v == "1" || v == "y" || v == "on" || v == "yes" || v == "true";
}

base::Result<store::PlaintextAction> parsePlaintextAction(std::string_view word) {
  // Returns the normalised word, so " Reveal " becomes "reveal" and can be compared with a grant's
  // action. The error quotes the word as it was typed.
  std::string w = base::ToLower(base::TrimSpace(word));
  if (w == "copy" || w == "reveal") return w;
  return base::Fail(base::NewError("unsupported plaintext action {}", base::Quote(word)));
}

base::Result<std::string> parseSecretMutationAction(std::string_view word) {
  std::string w = base::ToLower(base::TrimSpace(word));
  if (w == "hide" || w == "delete" || w == "expose") return w;
  return base::Fail(base::NewError("unsupported secret mutation action {}", base::Quote(word)));
}

// Asks the sources in a fixed order, and the first that shows protection wins: the process tree,
// the session from the environment, the variables themselves, then the agents connected to the
// current repository. A lookup that fails returns its error instead of counting as unprotected, so
// callers must not go on without a policy.
base::Result<secretPlaintextPolicy> secretPlaintextPolicyForContext(const base::Context& ctx,
                                                                    store::Handle& handle,
                                                                    const PlaintextGateDeps& deps) {
  // Whether the daemon could not be asked: the variables then only add protection.
  bool unconfirmed = false;
  if (deps.SessionFromProcessTree) {
    auto found = deps.SessionFromProcessTree(ctx);
    if (!found) return base::Fail(found.error());
    if (auto p = sessionPolicy(*found, "process_tree")) return *p;
    unconfirmed = found->Unreachable;
  }
  const base::Environment& env = handle.store().env();
  const base::SecretString token(
      base::TrimSpaceView(cli::secretVariable(env, "VELK_SESSION_TOKEN").view()));
  // Builds a policy from the environment alone. The token may be empty here, and a policy without
  // one can be protected but can never match a grant.
  const auto envPolicy = [&](std::string_view source) {
    return secretPlaintextPolicy{true, std::string(source), token,
                                 envTrimmed("VELK_AGENT_PROJECT_ROOT", env),
                                 consumerList(envTrimmed("VELK_AGENT_CONSUMER", env))};
  };
  if (deps.SessionFromEnv) {
    auto found = deps.SessionFromEnv(ctx);
    if (!found) return base::Fail(found.error());
    if (auto p = sessionPolicy(*found, "session")) return *p;
    unconfirmed = unconfirmed || found->Unreachable;
  }
  // When the daemon could be asked and did not confirm an agent-safe session, the token alone
  // proves nothing and is passed over. When it could not be reached, having a token is enough for
  // protection.
  if (unconfirmed && !token.empty()) return envPolicy("session");
  // With the daemon reachable the variable has to be truthy, so "0" does not protect. With it
  // unreachable any non-blank value does, even "0", since doubt is settled towards protection.
  if (envTruthy("VELK_AGENT_SAFE_MODE", env) ||
      (unconfirmed && !envTrimmed("VELK_AGENT_SAFE_MODE", env).empty())) {
    return envPolicy("env");
  }
  if (!deps.SecretProjectContext) return secretPlaintextPolicy{};
  auto project = deps.SecretProjectContext(ctx, "");
  if (!project) return base::Fail(project.error());
  if (!project->LooksLikeGitRepo) return secretPlaintextPolicy{};
  std::vector<std::string> kept;
  for (const store::AgentConsumer& c : handle.ListAgentConsumers()) {
    // Only agents connected to this very root count. An agent connected to another project leaves
    // this repository unprotected.
    if (c.ProjectRoot == project->Root) kept.push_back(c.Name);
  }
  if (kept.empty()) return secretPlaintextPolicy{};
  return secretPlaintextPolicy{true, "connected_agent_repo", "", project->Root, std::move(kept)};
}

// An empty error means the caller may show the value. For a protected caller that holds only after
// a matching grant was found and consumed, so each successful call uses up a grant; call it once
// per disclosure.
base::Error enforceSecretPlaintextPolicy(const base::Context& ctx, store::Handle& handle,
                                         std::string_view itemName,
                                         const store::PlaintextAction& action,
                                         const PlaintextGateDeps& deps) {
  auto policy = secretPlaintextPolicyForContext(ctx, handle, deps);
  if (!policy) return policy.error();
  if (!policy->Protected) return {};
  // The token is tested first: a policy without one, as from a connected repository, is refused
  // without asking for a grant.
  bool active = !policy->SessionToken.empty() &&
                handle.PlaintextGrantActive(policy->SessionToken.view(), itemName, action);
  if (!active) {
    appendAudit(deps, "deny",
                plaintextDetails("secret.get.plaintext_blocked", deps, itemName, action, *policy));
    // A refusal of this process's right to see the value: a permission failure.
    if (!policy->SessionToken.empty()) {
      return cli::newAppError(
          cli::E_PERMISSION,
          fmt::format("plaintext secret access is blocked in agent-safe mode; ask the local "
                      "operator to grant one-time access with velk session grant-plaintext --item "
                      "{} --action {} for the current protected session",
                      itemName, action));
    }
    return cli::newAppError(
        cli::E_PERMISSION,
        "plaintext secret access is blocked in agent-safe mode; launch the agent through 'velk "
        "agent launch' or 'velk agent shell' so VELK can attach a broker-held approval grant");
  }
  // Consumed before the audit entry and before returning, so an error here blocks the plaintext
  // even though the grant looked active a moment ago.
  if (base::Error e = handle.ConsumePlaintextGrant(policy->SessionToken.view(), itemName, action)) {
    return e;
  }
  appendAudit(deps, "override",
              plaintextDetails("secret.get.plaintext_grant_used", deps, itemName, action, *policy));
  return {};
}

base::Error enforceSecretPlaintextPolicyInteractive(const base::Context& ctx, store::Handle& handle,
                                                    std::string_view itemName,
                                                    const store::PlaintextAction& action,
                                                    std::istream& in, std::ostream& out,
                                                    const PlaintextConfirmFunc& confirm,
                                                    const PlaintextGateDeps& deps) {
  // This first attempt already audits a "deny" when it refuses. A refusal followed by a yes
  // therefore leaves two entries, "deny" and then "override".
  base::Error blocked = enforceSecretPlaintextPolicy(ctx, handle, itemName, action, deps);
  if (!blocked) return {};
  auto policy = secretPlaintextPolicyForContext(ctx, handle, deps);
  // A grant is tied to a session token, so without one there is nothing to ask for. The original
  // refusal is returned, as it is for a no or a failed question.
  if (!policy || !policy->Protected || policy->SessionToken.empty() || !confirm) return blocked;
  auto yes =
      confirm(out, in, fmt::format("Grant 60s plaintext {} for {}? [y/N] ", action, itemName));
  if (!yes || !*yes) return blocked;
  auto granted = handle.GrantPlaintextUse(policy->SessionToken.view(), itemName, action, "user",
                                          store::kScopeOnce, std::chrono::seconds(60));
  if (!granted) return granted.error();
  // The new grant is not taken as permission by itself: the normal check runs again, consumes it
  // and writes the audit entry.
  return enforceSecretPlaintextPolicy(ctx, handle, itemName, action, deps);
}

base::Result<bool> defaultPlaintextTTYConfirmWithDeps(std::ostream& out, std::istream& in,
                                                      std::string_view question,
                                                      const std::function<bool()>& isTerminal) {
  // Without a terminal, or without a way to test for one, the answer is no and nothing is printed
  // or read.
  if (!isTerminal || !isTerminal()) return false;
  return cli::askYesNo(
      [&]() -> base::Result<cli::yesNoReply> {
        out << question;
        out.flush();
        if (!out) {
          return base::Fail(base::NewError("write plaintext question: output stream failed"));
        }
        std::string line;
        {
          // Limited to this block so that it covers only the blocking read.
          const base::AwaitingInput waiting;
          std::getline(in, line);
        }
        if (line.empty() && in.fail() && !in.eof()) {
          return base::Fail(base::NewError("read plaintext answer: input stream failed"));
        }
        // End of input with no text is an error, whereas a bare Enter gives an empty line that
        // goes on to `askYesNo`. A last line without a newline, such as "y", still counts as an
        // answer.
        if (line.empty() && in.eof()) return base::Fail(base::NewError("EOF"));
        return cli::yesNoReply{std::move(line), false};
      },
      &out, false);
}

bool defaultStderrIsTerminal(const base::Environment& env) {
  return ttyutil::IsCharDevice(STDERR_FILENO, env);
}

base::Error enforceClassificationChange(const base::Context& ctx, store::Handle& handle,
                                        std::string_view itemName, const PlaintextGateDeps& deps) {
  auto policy = secretPlaintextPolicyForContext(ctx, handle, deps);
  if (!policy) return policy.error();
  if (!policy->Protected) return {};
  // Grants are not looked at on this path, so protection from any source refuses the change.
  appendAudit(deps, "deny",
              base::Json{{"action", "item.classification.blocked"},
                         {"item_name", itemName},
                         {"policy_source", policy->Source}});
  return base::NewError(
      "classification changes require the local operator outside a protected agent process and "
      "connected-agent repository; a plaintext grant does not authorize classification changes");
}

namespace {

// Writes the value into the pipe with SIGPIPE blocked, so a program that exits without reading
// gives EPIPE instead of killing us; a SIGPIPE this write raised is swallowed.
void writeValue(int fd, base::ByteView value) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  const bool broken =
      base::WriteAll(
          fd, std::string_view(reinterpret_cast<const char*>(value.data()), value.size())) == EPIPE;
  if (broken) {
    struct timespec zero {};
    // Takes the pending signal off without waiting. It has to happen before the old mask returns,
    // or the signal would be delivered at that moment.
    sigtimedwait(&block, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// One clipboard program run with the value on standard input and its output discarded (the
// programs that keep serving the selection in the background must not hold a pipe of ours).
base::Error runClipboardProgram(const std::vector<std::string>& argv, base::ByteView value,
                                const base::Environment& env) {
  auto path = env.processes.LookPath(argv[0]);
  if (!path) return path.error();
  int fds[2];
  // Close-on-exec keeps the write end out of the child. If the child held a copy, it would never
  // see the end of its own input.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::NewError("pipe: {}", std::strerror(errno));
  base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  base::SpawnOptions opts;
  opts.path = *path;
  opts.argv = argv;
  const std::vector<std::string> vars = env.processes.Environ();
  opts.env.assign(vars.begin(), vars.end());
  opts.stdinFd = readEnd.get();
  auto pid = base::Spawn(opts);
  // The parent gives up its read end before writing. Otherwise a child that exits early would not
  // cause EPIPE, and a value larger than the pipe's buffer would block forever.
  readEnd.reset();
  if (!pid) return pid.error();
  writeValue(writeEnd.get(), value);
  // Closing the write end is what tells the program that the value is complete. Waiting first
  // would deadlock with a program that reads to the end.
  writeEnd.reset();
  auto status = base::Wait(*pid);
  if (!status) return status.error();
  if (!status->Success()) return base::NewError("{}: {}", argv[0], status->String());
  return {};
}

}  // namespace

base::Error copySecretToClipboard(base::ByteView value, const base::Environment& env) {
  static const std::vector<std::vector<std::string>> programs = {
      {"wl-copy"}, {"xclip", "-selection", "clipboard"}, {"xsel", "--clipboard", "--input"}};
  base::Error last;
  bool noneInstalled = true;
  for (const auto& argv : programs) {
    // Any failure moves on to the next program, not just a missing one, so an installed tool that
    // cannot reach its display does not end the search.
    last = runClipboardProgram(argv, value, env);
    if (!last) return base::Error();
    // Stays true only while each program failed with `ErrNotFound`. One that was found but failed
    // clears it, and the advice to install a tool is then not given.
    noneInstalled = noneInstalled && base::Is(last, base::ErrNotFound);
  }
  if (noneInstalled) {
    return base::Wrap(last, "no clipboard tool found (install wl-copy, xclip or xsel)");
  }
  return last;
}

}  // namespace velk::app::secretops
