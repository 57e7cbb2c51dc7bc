/*
 * Runs a command for a saved app with its vault items delivered as variables, files or one dotenv
 * file, and redacts their values from the output. executeAppConsumer checks the mappings, lets
 * deliver authorize and place the items, runs the command through redacting writers, flushes them
 * and logs the run. Items and bindings are matched by position from authorization to delivery, so
 * neither list may be reordered or filtered alone. executeAppConsumer does not consult
 * refuseProtectedAppCommand; a caller that needs that refusal has to ask for it first.
 */
#include "app/app_consumers.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "app/appops/appops.hpp"
#include "app/cli/errors.hpp"
#include "app/execops/write_env.hpp"
#include "app/wiring.hpp"
#include "auditlog/auditlog.hpp"
#include "base/fd.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"
#include "brokerops/session.hpp"
#include "projectcontext/projectcontext.hpp"
#include "redactor/redactor.hpp"

namespace velk::app {
namespace {

using base::Error;

constexpr base::Duration kAppGrantWindow = std::chrono::minutes(15);

// Takes its own copy of the words to sort and move from. No words give an empty array, not null,
// so the logged fields keep their type.
base::Json sortedList(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  base::Json list = base::Json::array();
  for (std::string& w : words) list.push_back(std::move(w));
  return list;
}

template <class Map>
std::vector<std::string> keysOf(const Map& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

// "@" and the item name of every binding, sorted; a secret bound twice appears twice.
std::vector<std::string> appConsumerSecretRefs(const store::AppConsumer& app) {
  std::vector<std::string> refs;
  if (app.Bindings) {
    for (const store::AppBinding& b : *app.Bindings) refs.push_back("@" + b.SecretName);
  }
  return refs;
}

// The stored bindings checked against the vault before a session is opened or a grant minted,
// so that a run they refuse writes nothing: a deleted item (the vault's item-not-found error),
// an unknown delivery, a dotenv value with a line break.
Error checkBindingsBeforeAuthorizing(store::Handle& handle,
                                     const std::vector<store::AppBinding>& bindings) {
  for (const store::AppBinding& b : bindings) {
    // These names must match the branches in deliver. One added only here would pass this check
    // and be refused there, after the session and grants already exist.
    if (b.Delivery != "env" && b.Delivery != "temp_file" && b.Delivery != "temp_dotenv") {
      return base::NewError("unsupported app delivery {}", base::Quote(b.Delivery));
    }
    auto item = handle.GetItem(b.SecretName);
    if (!item) return item.error();
    // Only the dotenv form is made of lines, so values for variables and files may contain line
    // breaks.
    if (b.Delivery != "temp_dotenv") continue;
    // An item without a value counts as an empty string, here and in deliver.
    const std::string_view value = item->Value ? item->Value->view() : std::string_view();
    if (Error e = execops::rejectLineDeliveryNewline(b.Target, value)) return e;
  }
  return {};
}

// What the run hands to the runner, and the items whose values are redacted.
struct appDelivery {
  runner::Input input;
  std::vector<store::Item> items;
};

// The items of the app's bindings, values included, in the order of the bindings: authorized
// as `velk run` authorizes them, as one batch of named references in the app's project (a
// 15-minute window lease and session grants minted where missing). An app without a project has
// nothing exposed to it, so it may deliver no item at all. Refusals read as they do for `velk run`.
base::Result<std::vector<store::Item>> authorizedAppItems(const base::Context& ctx,
                                                          store::Handle& handle,
                                                          const store::AppConsumer& app,
                                                          const cli::starterPtr& st,
                                                          const execops::execDeps& deps) {
  // The static list gives the reference something lasting to point at when the app has no
  // bindings.
  static const std::vector<store::AppBinding> kNone;
  const std::vector<store::AppBinding>& bindings = app.Bindings ? *app.Bindings : kNone;
  // Without a project no session is opened. The first binding decides the refusal: if its item is
  // gone the error is the lookup's, otherwise it says the reference is not exposed.
  if (base::TrimSpace(app.ProjectRoot).empty()) {
    if (bindings.empty()) return std::vector<store::Item>{};
    const std::string& name = bindings.front().SecretName;
    auto item = handle.GetItem(name);
    if (!item) return base::Fail(item.error());
    return base::Fail(execops::wrapAuthorizeReferenceError(
        store::ReferenceNotExposedError{store::NamedReference(name), name}.AsError()));
  }
  if (Error e = checkBindingsBeforeAuthorizing(handle, bindings)) return base::Fail(e);
  cli::starterConnector connector(st);
  // The session is requested under the app's name with an "app:" prefix, so an app named "web"
  // asks as "app:web".
  auto session = execops::ensureSession(deps, ctx, connector, app.ProjectRoot, "",
                                        "app:" + app.Name, handle.store().env());
  if (!session) return base::Fail(session.error());
  auto bound = projectcontext::Ensure(ctx, handle, app.ProjectRoot,
                                      projectcontext::commandLineDeps(handle.store().env()));
  if (!bound) return base::Fail(bound.error());
  // The binding is checked against the app's root before its ID is used to authorize anything.
  if (Error e = projectcontext::requireProjectBinding(bound->Binding, app.ProjectRoot)) {
    return base::Fail(e);
  }
  // An app with a project but no bindings still gets its session and project binding; only the
  // authorization is skipped.
  if (bindings.empty()) return std::vector<store::Item>{};
  std::vector<brokerops::ReferenceAccess> accesses;
  accesses.reserve(bindings.size());
  for (const store::AppBinding& b : bindings) {
    // A file delivery asks for the inject operation, while a variable or a dotenv line asks for
    // run. One secret bound in both ways therefore makes two entries with different operations.
    accesses.push_back({store::NamedReference(b.SecretName),
                        std::string(b.Delivery == "temp_file" ? store::kOperationInject
                                                              : store::kOperationRun)});
  }
  auto items = brokerops::AuthorizeReferences(
      ctx, handle, bound->Binding.ID, app.ProjectRoot, session->Token.view(), accesses,
      std::string(store::kScopeWindow), std::string(store::kScopeSession), kAppGrantWindow);
  if (!items) return base::Fail(execops::wrapAuthorizeReferenceError(items.error()));
  // deliver uses an item's position to find its binding, so a shorter or longer list could put a
  // value under the wrong target or read past the end. A secret bound twice must come back twice.
  if (items->size() != bindings.size()) {
    return base::Fail(base::Error::New("authorization returned an incomplete reference set"));
  }
  return items;
}

base::Result<appDelivery> deliver(const base::Context& ctx, store::Handle& handle,
                                  const store::AppConsumer& app, const cli::starterPtr& st,
                                  const execops::execDeps& deps) {
  appDelivery d;
  // Literals go in first, so a vault binding with the same target would replace the literal.
  for (const auto& [name, value] : app.LiteralEnv) d.input.Env[name] = value;
  auto items = authorizedAppItems(ctx, handle, app, st, deps);
  if (!items) return base::Fail(items.error());
  base::SecretString dotenv;
  for (size_t i = 0; i < items->size(); ++i) {
    // Bindings is set whenever this loop runs: without it the item list is empty, and otherwise
    // both lists have the same length.
    const store::AppBinding& b = (*app.Bindings)[i];
    store::Item& item = (*items)[i];
    const std::string_view value = item.Value ? item.Value->view() : std::string_view();
    if (b.Delivery == "env") {
      d.input.Env[b.Target] = base::SecretString(value);
    } else if (b.Delivery == "temp_file") {
      d.input.Files[b.Target] = base::SecretString(value);
    } else if (b.Delivery == "temp_dotenv") {
      // This is the value that authorization returned, not the one read by the earlier check, so
      // the line-break rule is applied to it as well.
      if (Error e = execops::rejectLineDeliveryNewline(b.Target, value)) return base::Fail(e);
      // Targets A and B with values 1 and 2 build "A=1", a line break, "B=2", a line break. Values
      // are written without quoting, so a break inside one would start a new entry.
      dotenv.append(b.Target).append("=").append(value).append("\n");
    } else {
      return base::Fail(base::NewError("unsupported app delivery {}", base::Quote(b.Delivery)));
    }
    // The item is moved last because `value` is a view into it and must be copied out before that.
    d.items.push_back(std::move(item));
  }
  // All dotenv bindings share a single file, stored under the app's DotenvEnv name; with no such
  // binding no file entry is made.
  if (!dotenv.empty()) d.input.Files[app.DotenvEnv] = std::move(dotenv);
  return d;
}

void appendAppRunEvent(const store::AppConsumer& app, std::string_view mode,
                       const std::vector<std::string>& args, const runner::Input& input,
                       const std::vector<store::Item>& items, int exitCode,
                       const base::Environment& env) {
  // A value typed on the command line never lands in the log in clear.
  const std::vector<redactor::Secret> secrets = redactor::Secrets(items);
  base::Json command = base::Json::array();
  for (const std::string& word : args)
    command.push_back(redactor::Apply(word, secrets, env).Output);
  base::Json details = base::Json::object();
  details["action"] = fmt::format("consumer.app.{}", mode);
  details["consumer_type"] = "app";
  details["consumer_name"] = app.Name;
  details["project_root"] = app.ProjectRoot;
  details["command"] = std::move(command);
  // Only the names of variables and files are logged, never the values held in the two maps.
  details["env_names"] = sortedList(keysOf(input.Env));
  details["file_env_names"] = sortedList(keysOf(input.Files));
  details["secret_refs"] = sortedList(appConsumerSecretRefs(app));
  details["exit_code"] = exitCode;
  // Exit code 3 gives the outcome "exit_3", just as mode "run" gives the action
  // "consumer.app.run".
  details["outcome"] = fmt::format("exit_{}", exitCode);
  auditlog::Append("run", "user", details, env);
}

}  // namespace

base::Result<runner::Result> executeAppConsumer(const base::Context& ctx, store::Handle& handle,
                                                const store::AppConsumer& app,
                                                const std::vector<std::string>& args,
                                                std::ostream& out, std::ostream& err,
                                                const cli::starterPtr& st, std::string_view mode,
                                                const execops::execDeps& deps) {
  // Runs before deliver, so a bad mapping is refused before a session is opened or an item is
  // read.
  if (Error e = appops::validateAppMappings(app)) return base::Fail(e);
  auto delivery = deliver(ctx, handle, app, st, deps);
  if (!delivery) return base::Fail(delivery.error());
  runner::Input& input = delivery->input;
  input.ProjectRoot = app.ProjectRoot;
  input.Command = args;

  // A shell whose standard input is not a terminal is treated like an ordinary run: it gets no
  // input descriptor and no TTY.
  const bool interactiveShell = mode == "shell" && ::isatty(STDIN_FILENO) == 1;
  input.Stdin = interactiveShell ? STDIN_FILENO : -1;
  input.TTY = interactiveShell;
  input.ProcessGroup = true;
  // What the command starts in the background keeps its output for as long as it runs; the
  // user's interrupt ends the wait.
  input.WaitForOutputToClose = true;
  // Escape-aware whatever the destination: a piped program may colour its output too.
  const auto writerMode = redactor::StreamingWriter::Mode::ansiAware;
  // Declared before the redacting writers built on them, so they are destroyed after those
  // writers.
  std::unique_ptr<redactor::Writer> outDst = execops::commandOutputWriter(out);
  std::unique_ptr<redactor::Writer> errDst = execops::commandOutputWriter(err);
  const std::vector<redactor::Secret> secrets = redactor::Secrets(delivery->items);
  redactor::StreamingWriter outWriter(*outDst, secrets, writerMode);
  redactor::StreamingWriter errWriter(*errDst, secrets, writerMode);
  input.Stdout = &outWriter;
  input.Stderr = &errWriter;
  // Through pipes, what the child writes to a terminal of its own reaches this one redacted.
  base::UniqueFd tty;
  std::unique_ptr<redactor::Writer> ttyDst;
  std::optional<redactor::StreamingWriter> ttyWriter;
  // The terminal is opened only for runs that are not interactive. If there is none, both terminal
  // fields keep their defaults and ttyWriter stays empty.
  if (!interactiveShell && (tty = execops::controllingTerminal()).valid()) {
    ttyDst = execops::descriptorWriter(tty.get());
    ttyWriter.emplace(*ttyDst, secrets, writerMode);
    input.UserTerminal = tty.get();
    input.TerminalOutput = &*ttyWriter;
  }

  // A child context lets an interrupt cancel this run without cancelling the caller's context.
  auto [runCtx, cancelRun] = base::Context::WithCancel(ctx);
  std::pair<runner::Result, Error> ran;
  if (interactiveShell) input.UserTerminal = STDIN_FILENO;
  Error flushErr;
  execops::runInterruptible(cancelRun, [&](runner::Interrupter& interrupts) {
    // The interrupter is lent for the length of this callback, so the pointer is cleared again
    // before input is used for the log.
    input.Interrupts = &interrupts;
    ran = deps.RunnerExecute(runCtx, input);
    input.Interrupts = nullptr;
    // The writers are flushed even when the run failed, so output they still hold is not lost. The
    // last slot is null when there is no terminal writer.
    flushErr = execops::flushOutputs({&outWriter, &errWriter, ttyWriter ? &*ttyWriter : nullptr});
  });
  cancelRun();
  // When both the run and the flush failed, the caller gets the run's error. Either error returns
  // before the log call, so only a completed run with flushed output is recorded.
  if (ran.second) return base::Fail(ran.second);
  if (flushErr) return base::Fail(flushErr);
  appendAppRunEvent(app, mode, args, input, delivery->items, ran.first.ExitCode,
                    handle.store().env());
  return std::move(ran.first);
}

Error refuseProtectedAppCommand(const base::Context& ctx, store::Handle& handle,
                                const secretops::PlaintextGateDeps& gate) {
  // When the policy cannot be determined, its error is returned and the command is refused, not
  // let through.
  auto policy = secretops::secretPlaintextPolicyForContext(ctx, handle, gate);
  if (!policy) return policy.error();
  if (!policy->Protected) return {};
  return cli::newAppError(
      cli::E_PERMISSION,
      fmt::format("app connect, install, run and shell are refused in an agent-protected context "
                  "(protected here by {}): an agent must not wire itself a way to vault items; "
                  "run the command from your own terminal",
                  policy->Source));
}

// The dependencies are built anew from this invocation's environment and starter, so nothing
// carries over between calls.
Error appConsumerCommand(const ui::Invocation& call) {
  appops::Deps deps = defaultAppDeps(call.env, call.starter);
  return appops::AppCommand(call.ctx, call.args, call.in, call.out, deps, call.err, call.env);
}

}  // namespace velk::app
