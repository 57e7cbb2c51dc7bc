// The `run` and `inject` commands: one command run with brokered secrets.
//
// Values named by references in the project's binding reach the child only as environment
// variables and private temporary files; the child's output comes back through redacting
// writers. Both commands share one body (`executeCommandWithDeps`); `inject` differs only in
// requiring a file mapping and in the word its plan and warnings show. The body does the
// command-line work around brokered execution: flags, mappings and manifest targets, grant
// flags, the --explain/--dry-run plan, the daemon session, the vault and the binding, drift
// warnings, redacted output, the "redact" and "run" audit events, the review record and the
// exit status.
//
// `execDeps` holds the replaceable operations of the commands that deliver or scan secrets.
// Everything runs on the calling thread (the runner copies the child's output on its own).
#pragma once

#include <functional>
#include <initializer_list>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/starter.hpp"
#include "app/secretops/plaintext_gate.hpp"
#include "app/ui/invocation.hpp"
#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/flags.hpp"
#include "base/json.hpp"
#include "brokerops/authorize.hpp"
#include "brokerops/execute.hpp"
#include "brokerops/session.hpp"
#include "redactor/redactor.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"

namespace velk::app::execops {

// The repeatable NAME=REFERENCE value of --env and --file: each occurrence is cut at its first
// "=", both sides trimmed and required ("expected NAME=REFERENCE"); a repeated name keeps the
// last reference. Owned by one flag set.
class mappingFlag : public base::FlagValue {
 public:
  base::Error Set(std::string_view text) override;
  // The pairs NAME=REFERENCE joined by ",".
  std::string String() const override;
  // A refused mapping may be a value typed without its name.
  bool QuotedInErrors() const override { return false; }
  const std::map<std::string, std::string>& Values() const { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

// The replaceable operations of run, inject, write-env and check-repo.
struct execDeps {
  // Makes sure the daemon holds a session for the project (unset: `brokerops::EnsureSession`).
  brokerops::EnsureSessionStep EnsureSession;
  // Starts the child (`runner::Execute` in production).
  brokerops::RunnerExecuteFunc RunnerExecute;
  // What the plaintext gate of agent-protected contexts reaches outside the vault (write-env
  // puts values where they can be read, so it passes the gate as a reveal does).
  secretops::PlaintextGateDeps PlaintextGate;
  // The descriptor the child reads its input from (-1: none).
  int RunnerStdin = 0;
  // Whether `RunnerExecute` is the runner itself, whose keeper is then started early (a
  // replacement in a test starts no child to clean up after).
  bool RealRunner = false;
};

// The production operations, in `env` (which outlives the record).
execDeps defaultExecDeps(const base::Environment& env);
// `deps.EnsureSession`, or `brokerops::EnsureSession` when that is unset.
base::Result<brokerops::BrokerSession> ensureSession(const execDeps& deps, const base::Context& ctx,
                                                     brokerops::Connector& connector,
                                                     std::string_view projectRoot,
                                                     std::string_view sessionToken,
                                                     std::string_view hostLabel,
                                                     const base::Environment& env);

struct executeCommandOptions {
  bool Inject = false;
  cli::starterPtr Starter;
  execDeps Deps;
};

// The root handlers of "run" and "inject".
base::Error runCommand(const ui::Invocation& call);
base::Error injectCommand(const ui::Invocation& call);

// The shared body of run and inject.
base::Error executeCommandWithDeps(const base::Context& ctx, const std::vector<std::string>& args,
                                   std::ostream& out, std::ostream& err,
                                   const executeCommandOptions& opts, const base::Environment& env);

// Prints on `err` that the expanded target changed since its review, or has never been
// reviewed here; nothing without a target. Gives only the drift lookup's error.
base::Error warnTargetDrift(std::ostream& err, const store::Handle& handle,
                            std::string_view projectRoot,
                            const store::ManifestTargetExpansion& target);

// The error to report for an error of the reference authorizer: a refused grant as
// E_GRANT_DENIED with its hint, reference errors as E_USER_INPUT with a hint, anything else
// unchanged.
base::Error wrapAuthorizeReferenceError(const base::Error& err);

// Adds "target", "manifest_hash", "target_refs", "target_destinations" and "target_root" (when
// not blank) for an expanded target; nothing without one.
void addTargetAuditFields(base::Json& details, const store::ManifestTargetExpansion& target);

// The writer a redacting stream writes one of a command's streams to: its descriptor when the
// stream is one, else the stream itself.
std::unique_ptr<redactor::Writer> commandOutputWriter(std::ostream& out);

// This process's controlling terminal, opened for a child's terminal of its own to relay
// (`runner::Input::UserTerminal`), when there is one; else none. Also in the background of its
// shell: the relay then reads and sets it only once this process has it in the foreground
// (`fg`), and the child meanwhile waits on its own terminal instead of reading the shell's keys.
base::UniqueFd controllingTerminal();
// A writer onto the descriptor `fd` (not owned).
std::unique_ptr<redactor::Writer> descriptorWriter(int fd);

// Runs `body` while SIGINT, SIGHUP, SIGQUIT and SIGTERM go to the interrupter it is given: to
// the child of a run that `body` hands it (`Input::Interrupts`), or, while no child runs, to
// `cancel` (so that a run under a context that `cancel` ends stops before its child starts).
// SIGPIPE is ignored meanwhile; the previous dispositions come back afterwards. One at a time
// per process.
void runInterruptible(base::CancelFunc cancel,
                      const std::function<void(runner::Interrupter&)>& body);

// Flushes the given writers in order (none where a pointer is null) and gives the first error.
// Called inside `runInterruptible`, where SIGPIPE is ignored: a reader that has gone (`velk run
// … | head`) makes the flush fail with an error, as it made the copy fail, instead of killing
// this process.
base::Error flushOutputs(std::initializer_list<redactor::StreamingWriter*> writers);

// The union of two name lists, sorted, each name once.
std::vector<std::string> mergeRedactedItems(const std::vector<std::string>& a,
                                            const std::vector<std::string>& b);

}  // namespace velk::app::execops
