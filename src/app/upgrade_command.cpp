/*
 * Checks an upgrade request, asks for confirmation and hands the install to the operations in the
 * dependency record. The command requires a version, embedded signing keys, an accepted step from
 * the current version and a known path of the running binary before it prompts or calls `Upgrade`.
 * The plan, the question and the progress go to the error stream, so the output stream carries
 * just the result. One resolved path is shown in the plan, used as the install target and reported
 * afterwards.
 */
#include "app/upgrade_command.hpp"

#include "app/cli/global_flags.hpp"
#include "app/cli/json_output.hpp"
#include "app/cli/prompter.hpp"
#include "app/cli/stream_write.hpp"
#include "app/secretops/plaintext_gate.hpp"
#include "app/ui/settings.hpp"
#include "base/flags.hpp"
#include "base/fs.hpp"
#include "base/termination.hpp"
#include "base/text.hpp"
#include "daemonclient/version.hpp"
#include "release/artifacts.hpp"
#include "release/semver.hpp"

namespace velk::app {
namespace {

std::string releasePage(const release::BuildSettings& settings) {
  std::string page = base::TrimSpace(settings.ReleasePage);
  return page.empty() ? "the project's release page" : page;
}

}  // namespace

// The closures hold `env` by reference, so the record must not outlive it.
upgradeDeps defaultUpgradeDeps(const base::Environment& env) {
  upgradeDeps deps;
  // Resolving the link gives the real path of the running binary, so the upgrade targets that file
  // and not the /proc entry.
  deps.Executable = [&env] { return env.files.EvalSymlinks("/proc/self/exe"); };
  deps.Upgrade = [&env](const base::Context& ctx, release::UpgradeOptions opts) {
    return release::Upgrade(ctx, std::move(opts), env);
  };
  deps.StderrIsTerminal = [&env] { return secretops::defaultStderrIsTerminal(env); };
  return deps;
}

base::Result<bool> confirmUpgrade(std::istream* in, std::ostream& out, const std::string& current,
                                  const std::string& target, const std::string& executable,
                                  std::string_view baseURL) {
  if (in == nullptr) return false;
  // The source address adds its own "v", so one in the target is dropped: "v1.4.0" and "1.4.0"
  // both end in "/v1.4.0/".
  std::string_view bare = target;
  if (!bare.empty() && bare.front() == 'v') bare.remove_prefix(1);
  std::string plan = fmt::format(
      "velk upgrade plan:\n  from:    {}\n  to:      {}\n  binary:  {}\n  source:  {}/v{}/\n",
      current, target, executable, baseURL, bare);
  plan +=
      "\nThe new tarball is fetched over HTTPS, its KEYS file is verified\nagainst the embedded "
      "trust roots, and the tarball signature is\nchecked against that KEYS file before the "
      "binary is replaced.\n\nProceed? [y/N] ";
  // Lets a repeated question leave out the plan: the first call writes all of it, later calls
  // write just the question.
  bool planShown = false;
  return cli::askYesNo(
      [&]() -> base::Result<cli::yesNoReply> {
        (void)cli::writeString(out, planShown ? "Proceed? [y/N] " : plan);
        planShown = true;
        std::string line;
        const base::AwaitingInput waiting;
        // A last line without a line break still counts as an answer: "y" followed by the end of
        // the input gives false here. So does a bare Enter, since `getline` then succeeds. This
        // has to be worked out before `line` is moved into the reply.
        const bool ended = !std::getline(*in, line) && line.empty();
        return cli::yesNoReply{std::move(line), ended};
      },
      &out, false);
}

base::Error upgradeCommandWithDeps(const ui::Invocation& call, const upgradeDeps& deps) {
  const base::Context& ctx = call.ctx;
  std::ostream& out = call.out;
  std::ostream& err = call.err;
  const release::BuildSettings& settings = call.settings.release;
  base::FlagSet fs("upgrade");
  std::string* versionFlag = fs.String("version", "", "the release to install (vX.Y.Z)");
  bool* yesFlag = fs.Bool("yes", false, "skip the confirmation");
  bool* jsonFlag = fs.Bool("json", false, "print JSON");
  if (base::Error e = fs.Parse(call.args)) return e;
  if (fs.NArg() > 0)
    return base::Error::New("usage: velk upgrade --version vX.Y.Z [--yes] [--json]");
  const std::string version = base::TrimSpace(*versionFlag);
  if (version.empty()) {
    return base::NewError("velk upgrade: --version is required (find releases at {})",
                          releasePage(settings));
  }
  std::vector<base::Bytes> keys = release::PinnedPublicKeys(settings);
  if (keys.empty()) {
    return base::Error::New(
        "velk upgrade: this build has no embedded release-signing keys; rebuild from a signed "
        "release to enable self-upgrade");
  }
  const std::string current = daemonclient::VersionString(call.env);
  if (base::Error e = release::CheckUpgrade(current, version)) return e;
  auto exe = deps.Executable();
  if (!exe) return base::Errorf(exe.error(), "locate running binary: {}", exe.error());

  const cli::globalFlags global = cli::globalFlagsFromContext(ctx);
  // Either switch skips the question, the command's own or the global one, and then the terminal
  // test is not made at all.
  if (!*yesFlag && !global.yes) {
    if (!deps.StderrIsTerminal()) {
      return base::Error::New(
          "velk upgrade: refusing to upgrade non-interactively without --yes; pass --yes to skip "
          "confirmation, or run from a terminal");
    }
    auto confirmed = confirmUpgrade(&call.in, err, current, version, *exe, settings.BaseURL);
    if (!confirmed) return confirmed.error();
    if (!*confirmed) {
      return base::Error::New("velk upgrade: aborted by user");
    }
  }

  release::UpgradeOptions opts;
  opts.Build = settings;
  opts.CurrentVersion = current;
  opts.TargetVersion = version;
  // A copy, because the report below still needs the path after `opts` has been moved away.
  opts.TargetPath = *exe;
  opts.PublicKeys = std::move(keys);
  const bool json = *jsonFlag || global.json;
  // JSON mode, asked for here or globally, runs without progress output.
  opts.Progress = json ? nullptr : &err;
  auto result = deps.Upgrade(ctx, std::move(opts));
  if (!result) return result.error();

  base::OrderedJson payload = base::OrderedJson::object();
  payload["from_version"] = result->FromVersion;
  payload["to_version"] = result->ToVersion;
  payload["signer_key"] = result->SignerKey;
  payload["installed_at"] = *exe;
  // The human line shortens the signer key to 16 characters (`substr` gives a shorter key whole);
  // the JSON payload carries it in full.
  return cli::renderJSONOrHuman(ctx, out, *jsonFlag, payload, [&](std::ostream& w) {
    return cli::writeLine(w,
                     fmt::format("Upgraded {} \u2192 {} (signed by {}\u2026)", result->FromVersion,
                                 result->ToVersion, result->SignerKey.substr(0, 16)));
  });
}

}  // namespace velk::app
