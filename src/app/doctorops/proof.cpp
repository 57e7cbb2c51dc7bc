// `velk proof`: one brokered run that shows a secret reaches a child, without showing it.
#include <sstream>

#include "app/cli/global_flags.hpp"
#include "app/cli/json_output.hpp"
#include "app/cli/stream_write.hpp"
#include "app/cli/terminal_helpers.hpp"
#include "app/doctorops/doctor.hpp"
#include "app/execops/exec.hpp"
#include "base/flags.hpp"
#include "base/quote.hpp"
#include "base/text.hpp"

namespace velk::app::doctorops {
namespace {

constexpr char kProofUsage[] = "usage: velk proof --secret <name|alias> [--project-root <path>]";
constexpr char kProofEnv[] = "VELK_SETUP_PROOF";

// The run found no alias of that name. Only the text tells: the error may have crossed the
// daemon's socket, which keeps nothing but its message.
bool isUnknownReference(const base::Error& err) {
  return err.message().find("reference not found") != std::string::npos;
}

}  // namespace

base::Error proofCommand(const ui::Invocation& call) {
  const base::Environment& env = call.env;
  return proofCommandWithRun(
      call.ctx, call.args, call.out, call.starter,
      [&env](const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err, const cli::starterPtr& st) {
        return execops::executeCommandWithDeps(ctx, args, out, err,
                                               {false, st, execops::defaultExecDeps(env)}, env);
      },
      env);
}

base::Error proofCommandWithRun(const base::Context& ctx, const std::vector<std::string>& args,
                                std::ostream& out, const cli::starterPtr& st,
                                const proofRunFunc& run, const base::Environment& env) {
  base::FlagSet fs("proof");
  std::string* projectRootFlag = fs.String("project-root", ".", "project of the run");
  std::string* secretFlag = fs.String("secret", "", "item name or alias to deliver");
  if (base::Error err = fs.Parse(args)) return err;
  const std::string secret = base::TrimSpace(*secretFlag);
  if (secret.empty() || fs.NArg() > 0) return base::NewError(kProofUsage);
  auto root = cli::expandUserPath(base::TrimSpace(*projectRootFlag), env);
  if (!root) return base::Wrap(root.error(), "--project-root");

  // The run reads a bare reference as an alias and "@NAME" as an item name. A bare word that is
  // no alias is tried again as the item of that name, so both forms the usage names work.
  auto runWith = [&](std::string_view reference) {
    const std::vector<std::string> runArgs = {"--project-root",
                                              *root,
                                              "--env",
                                              fmt::format("{}={}", kProofEnv, reference),
                                              "--grant-project",
                                              "window",
                                              "--grant-secret",
                                              "session",
                                              "--grant-window",
                                              "15m",
                                              "--",
                                              "sh",
                                              "-c",
                                              "test -n \"$VELK_SETUP_PROOF\""};
    // The run's own output is dropped: the proof shows only its verdict.
    std::ostringstream runOut;
    std::ostringstream runErr;
    return run(ctx, runArgs, runOut, runErr, st);
  };
  base::Error runErr = runWith(secret);
  if (runErr && !base::HasPrefix(secret, "@") && isUnknownReference(runErr)) {
    runErr = runWith("@" + secret);
  }
  if (base::Error err = runErr) {
    if (cli::globalFlagsFromContext(ctx).json) return err;
    if (base::Error werr =
            cli::writeString(out, "FAIL: " + *secretFlag + " \u2014 " + err.message() + "\n")) {
      return werr;
    }
    return err;
  }
  base::Json payload = {
      {"ok", true}, {"secret", *secretFlag}, {"env", kProofEnv}, {"audit_appended", true}};
  return cli::renderJSONOrHuman(ctx, out, false, payload, [&](std::ostream& w) {
    return cli::writeString(w, "PASS: brokered run injected " + base::Quote(*secretFlag) +
                              " as VELK_SETUP_PROOF; audit chain appended.\n");
  });
}

}  // namespace velk::app::doctorops
