// Completing the options of a setup run before anything is written: the velk home, its
// checks, the agents, the switches, the optional import and the telemetry choice.
#include "app/cli/output.hpp"
#include "app/cli/vault_access.hpp"
#include "app/setupops/screens.hpp"
#include "app/setupops/setup.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"
#include "projectcontext/projectcontext.hpp"
#include "store/bindings.hpp"
#include "telemetry/state.hpp"

namespace velk::app::setupops {
namespace {

// The path expanded, made absolute against the working directory and cleaned.
base::Result<std::string> absoluteHome(std::string_view path, const base::Environment& env) {
  // Expansion has to come before Abs, which knows nothing of "~" and would treat it as an ordinary
  // directory name. With /home/ann as the user's home, "~/v" becomes /home/ann/v, while a plain
  // "v" entered in /work becomes /work/v.
  auto expanded = expandHome(path, env);
  if (!expanded) return base::Fail(expanded.error());
  return env.files.Abs(*expanded);
}

// The system's temporary directory: TMPDIR when set, else /tmp.
std::string systemTempDir(const base::Environment& env) {
  // An unset TMPDIR and an empty one both lead to /tmp. A value of blanks is passed on as it is,
  // so the caller trims it.
  std::string dir = env.processes.Getenv("TMPDIR").value_or("");
  return dir.empty() ? "/tmp" : dir;
}

// Empty and "." parts are dropped, so "/" and "." both give an empty list and "/a/b" gives a, b.
// The leading slash is lost here, which is why withinPath compares absoluteness separately. ".."
// parts are kept for its last test.
std::vector<std::string> pathComponents(std::string_view cleaned) {
  std::vector<std::string> parts;
  for (std::string& part : base::Split(cleaned, "/")) {
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
  }
  return parts;
}

// Marks the choice as set, so later checks of .set leave it alone. The source is replaced too, and
// is empty unless the caller names one.
void decide(setupOptionalBool& choice, bool value, std::string source = "") {
  choice = setupOptionalBool{true, value, std::move(source)};
}

// The convenience-unlock default: no keyring serves on this platform.
constexpr bool kDefaultSetupConvenienceUnlock = false;

// The repository's own .env file, offered as the import path when there is one.
std::string repoEnvFile(std::string_view projectRoot, const base::Environment& env) {
  if (base::TrimSpace(projectRoot).empty()) return {};
  std::string path = base::JoinPath(base::TrimSpace(projectRoot), ".env");
  // A missing .env, or one that is a directory or other special file, gives the empty string, and
  // the path question then has no suggestion.
  auto info = env.files.Stat(path);
  return info && info->isRegular ? path : std::string();
}

}  // namespace

// Only "~" and paths beginning with "~/" are expanded; "~bob/x" comes back unchanged.
base::Result<std::string> expandHome(std::string_view path, const base::Environment& env) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  auto home = env.processes.UserHomeDir();
  if (!home) return base::Fail(home.error());
  if (path == "~") return *home;
  // Dropping both leading characters leaves a relative rest, so "~/.velk" joins ".velk" onto the
  // home directory.
  return base::JoinPath(*home, path.substr(2));
}

// A failed lookup and a blank home directory are treated alike, so this cannot fail, but the
// result is relative in that case.
std::string defaultSetupHome(const base::Environment& env) {
  auto home = env.processes.UserHomeDir();
  if (home && !base::TrimSpace(*home).empty()) return base::JoinPath(*home, ".velk");
  return ".velk";
}

// Decides whether a home stored by an earlier setup may be offered again. The checks run from
// cheap to costly, and a false result makes setupResolveHome use the default instead of failing.
bool setupSavedHomeLooksUsable(std::string_view path, const base::Environment& env) {
  if (base::TrimSpace(path).empty()) return false;
  if (!env.files.Stat(path)) return false;
  const std::string tmp = base::TrimSpace(systemTempDir(env));
  if (tmp.empty()) return true;
  auto absHome = env.files.Abs(path);
  auto absTmp = env.files.Abs(tmp);
  // Without both absolute forms the two paths cannot be compared, so the saved home counts as
  // unusable.
  if (!absHome || !absTmp) return false;
  if (*absHome == *absTmp) return false;
  // The added slash keeps /tmpdata from matching /tmp, while /tmp/x still does. A temporary
  // directory of "/" must not get a second slash, since "//" would match no ordinary absolute
  // path.
  return !absHome->starts_with(*absTmp == "/" ? "/" : *absTmp + "/");
}

// ConfigPath is filled in first, so each successful return carries it. An explicit home option
// then returns at once, without reading VELK_HOME or the saved configuration and without asking,
// even in an interactive run.
base::Result<setupHomeChoice> setupResolveHome(cli::setupPrompter& prompter, bool interactive,
                                               const setupOptions& opts) {
  const base::Environment& env = *prompter.env;
  setupHomeChoice choice;
  auto configPath = paths::ConfigPath(env);
  if (!configPath) return base::Fail(configPath.error());
  choice.ConfigPath = *configPath;
  if (!base::TrimSpace(opts.Home).empty()) {
    auto home = absoluteHome(base::TrimSpace(opts.Home), env);
    if (!home) return base::Fail(home.error());
    choice.Home = *home;
    return choice;
  }

  // Every later command resolves VELK_HOME first, so a set one is the home setup configures.
  std::string candidate;
  const std::string envHome = base::TrimSpace(env.processes.Getenv("VELK_HOME").value_or(""));
  if (!envHome.empty()) {
    // A VELK_HOME that cannot be resolved ends the run with an error; it does not fall through to
    // the saved home, because that would configure a different directory from the one the variable
    // names.
    auto home = absoluteHome(envHome, env);
    if (!home) return base::Fail(home.error());
    candidate = *home;
  } else {
    auto config = paths::LoadConfig(env);
    if (!config) return base::Fail(config.error());
    const std::string saved = base::TrimSpace(config->HomeDir);
    // A saved home that has vanished or lies under the temporary directory is passed over for the
    // default.
    candidate = setupSavedHomeLooksUsable(saved, env) ? saved : defaultSetupHome(env);
  }
  if (!interactive) {
    choice.Home = candidate;
    return choice;
  }

  if (base::Error err = setupWriteStage(*prompter.out, "Machine setup",
                                        {"Stores the encrypted vault, audit log, and runtime "
                                         "files outside your repo.",
                                         "Recommended default: ~/.velk"})) {
    return base::Fail(err);
  }
  // The candidate is handed over twice: the real path as the value, and its display form for the
  // screen only.
  auto answer = cli::promptStringWithDisplayDefault(
      prompter, "Local VELK data directory", candidate, cli::setupDisplayPath(candidate, env));
  if (!answer) return base::Fail(answer.error());
  const std::string chosen = base::TrimSpace(*answer);
  // A blank answer means the candidate. Either way the path goes through absoluteHome, so a typed
  // "~/v" or a relative path is stored in absolute form.
  auto home = absoluteHome(chosen.empty() ? candidate : chosen, env);
  if (!home) return base::Fail(home.error());
  choice.Home = *home;
  return choice;
}

// Lstat is used because Stat would follow a link and report its target, and the symlink test could
// then never fire. A home that does not exist yet passes these checks, but still has to lie
// outside the project.
base::Error setupValidateHomePath(std::string_view home, std::string_view projectRoot,
                                  const base::Environment& env) {
  auto info = env.files.Lstat(home);
  if (info) {
    if (info->isSymlink) return base::NewError("VELK home cannot be a symlink: {}", home);
    if (!info->isDir) return base::NewError("VELK home must be a directory path: {}", home);
    // The mask covers the group and other permission bits: 0700 & 0077 is 0, while 0750 & 0077 is
    // 0050 and is refused.
    if ((info->mode & 0077) != 0) {
      return base::NewError("VELK home must not be group or world accessible: {}", home);
    }
  } else if (!base::Is(info.error(), base::ErrNotExist)) {
    // Any failure other than a missing path means the checks could not be made, so it is reported
    // and not taken as a pass.
    return info.error();
  }
  if (withinPath(home, projectRoot)) {
    return base::NewError("VELK home cannot live inside the project directory");
  }
  return {};
}

// Compares whole path components and never touches the disk, so symbolic links are not resolved. A
// relative path and an absolute one have no lexical relation, and the answer is then false.
bool withinPath(std::string_view path, std::string_view base) {
  const std::string p = base::Clean(path);
  const std::string b = base::Clean(base.empty() ? "." : base);
  if (base::IsAbs(p) != base::IsAbs(b)) return false;
  const std::vector<std::string> pp = pathComponents(p);
  const std::vector<std::string> bp = pathComponents(b);
  // Counts the leading components both paths share. For /a/b/c against /a/b the count is 2, the
  // whole base, so the path is inside; for /a/bc it is 1, so it is outside although the text
  // begins the same way.
  size_t common = 0;
  while (common < pp.size() && common < bp.size() && pp[common] == bp[common]) ++common;
  // Any part of the base left over means the path climbs out of it (or the base climbs
  // through "..", which leaves no lexical relation).
  if (common < bp.size()) return false;
  // Equal paths stop at the first test, which also keeps the index in range. The second matters
  // for a base of ".", which has no components: "../x" shares 0 parts and starts with "..", so it
  // is outside.
  return common == pp.size() || pp[common] != "..";
}

base::Result<std::string> setupOfferCurrentRepository(const base::Context& ctx,
                                                      cli::setupPrompter& prompter,
                                                      std::string_view home) {
  // Only a working tree counts; any failure to tell just means nothing is offered.
  auto root = store::CanonicalProjectRoot(ctx, ".", *prompter.env);
  // The withinPath test avoids offering a repository that setupValidateHomePath would then reject
  // for containing the home.
  if (!root || !projectcontext::pathLooksLikeGitRepo(*root, *prompter.env) ||
      withinPath(home, *root)) {
    // An empty string is a success meaning no repository; errors are kept for failed writes and
    // prompts.
    return std::string();
  }
  if (base::Error err = setupWriteStage(
          *prompter.out, "Current repository",
          {"You are inside a git repository: " + cli::setupDisplayPath(*root, *prompter.env),
           "Protecting it binds it to the vault and installs its git guardrails, so secrets "
           "imported for it are caught before a commit."})) {
    return base::Fail(err);
  }
  auto answer = cli::promptBool(prompter, "Protect this repository now", true);
  if (!answer) return base::Fail(answer.error());
  return *answer ? *root : std::string();
}

base::Result<std::vector<setupAgentSpec>> setupResolveAgents(cli::setupPrompter& prompter,
                                                             bool interactive,
                                                             const setupOptions& opts) {
  const std::vector<setupAgentSpec> table = agentconfig::setupSupportedAgents(*prompter.env);
  // Ids given as options skip detection and the menu, but pass through the same selectSetupAgents
  // call as the menu's answer.
  if (!opts.Agents.empty()) return agentconfig::selectSetupAgents(table, opts.Agents);
  if (!interactive) return std::vector<setupAgentSpec>{};

  std::vector<std::string> marks;
  for (const setupAgentSpec& spec : agentconfig::detectSetupAgents(table, *prompter.env)) {
    marks.push_back(spec.ID);
  }
  if (marks.empty()) marks.push_back("codex-cli");
  if (base::Error err = setupWriteAgentMenu(*prompter.out, table, marks)) return base::Fail(err);
  // The marks are only hints: the default answer skips agent setup.
  const std::string defaultAnswer = setupDefaultAgentSelection(table, {});
  auto answer = cli::promptString(prompter, "Select agents to configure (numbers separated by commas)",
                             defaultAnswer);
  if (!answer) return base::Fail(answer.error());
  // The menu, the default answer and this parser must all use the same table, since a number is
  // only a position in it. An answer that does not parse ends the step with an error; the question
  // is not repeated here.
  auto ids = parseSetupAgentMenuSelection(table, *answer);
  if (!ids) return base::Fail(ids.error());
  return agentconfig::selectSetupAgents(table, *ids);
}

// Works on opts in place, and the order matters: the hooks question is worded by the auto-protect
// decision, and the binding question depends on the import path. A switch already set is neither
// asked about nor changed. After an error, the decisions made so far remain in opts.
base::Error setupResolveBoolOptions(cli::setupPrompter& prompter, bool interactive, setupOptions& opts,
                                    const std::vector<setupAgentSpec>& agents) {
  if (!opts.AutoProtectRepos.set) {
    bool value = true;
    if (interactive) {
      if (base::Error err = setupWriteStage(
              *prompter.out, "Repo coverage",
              {"VELK can automatically protect projects the first time you use it in them.",
               "Repo scope still stays local and project-specific under the hood."})) {
        return err;
      }
      auto answer = cli::promptBool(prompter, "Automatically protect projects on first use", true);
      if (!answer) return answer.error();
      value = *answer;
    }
    decide(opts.AutoProtectRepos, value);
  }

  if (!opts.InstallHooks.set) {
    // Without a person to ask, both this switch and auto-protect end up on, the same value an
    // interactive run suggests.
    bool value = true;
    if (interactive) {
      auto answer =
          cli::promptBool(prompter,
                     opts.AutoProtectRepos.value
                         ? "Install repo guardrails automatically for new repos"
                         : "Install repo guardrails automatically if you later enable auto-protect",
                     true);
      if (!answer) return answer.error();
      value = *answer;
    }
    decide(opts.InstallHooks, value);
  }

  // Not asked: no OS keyring serves convenience unlock here, so the answer could not matter.
  if (!opts.EnableConvenienceUnlock.set) {
    decide(opts.EnableConvenienceUnlock, kDefaultSetupConvenienceUnlock, "default");
  }

  // An import path that was already given skips this stage, yet the binding question below still
  // applies to it.
  if (interactive && base::TrimSpace(opts.ImportPath).empty()) {
    if (base::Error err = setupWriteStage(*prompter.out, "Optional import",
                                          {"You can import a local .env or JSON secret file now, "
                                           "or skip this and use `velk import` later."})) {
      return err;
    }
    auto wanted = cli::promptBool(prompter, "Import a local secret file now", false);
    if (!wanted) return wanted.error();
    if (*wanted) {
      auto path = cli::promptString(prompter, "Path to .env or JSON secret file",
                                    repoEnvFile(opts.ProjectRoot, *prompter.env));
      if (!path) return path.error();
      // A blank path counts as no import, so the binding question is then left out as well.
      opts.ImportPath = base::TrimSpace(*path);
    }
  }

  // Asked only when there is something to import and a project to bind it to. A non-interactive
  // run keeps BindImports as it was given.
  if (interactive && !base::TrimSpace(opts.ImportPath).empty() && !opts.BindImports &&
      !base::TrimSpace(opts.ProjectRoot).empty()) {
    auto answer = cli::promptBool(prompter, "Bind imported secrets to this repository now", true);
    if (!answer) return answer.error();
    opts.BindImports = *answer;
  }

  // The agents' files are looked at only while the choice is open. If none exist, the choice stays
  // unset, so later code must not read unset as a refusal.
  if (!opts.OverwriteExistingConfig.set &&
      agentconfig::setupAnyExistingAgentConfig(agents, *prompter.env)) {
    // Nobody can approve changes to existing files here, so the run stops and asks for an explicit
    // choice.
    if (!interactive) {
      return base::NewError(
          "non-interactive setup requires --overwrite-existing-config=always|never when agent "
          "config files already exist");
    }
    auto answer = cli::promptBool(
        prompter, "Allow VELK to update existing agent config files and create backups", true);
    if (!answer) return answer.error();
    // Declining is recorded as a decided false and is not an error.
    decide(opts.OverwriteExistingConfig, *answer);
  }
  return {};
}

base::Error setupResolveTelemetryOption(cli::setupPrompter& prompter, bool interactive,
                                        setupOptions& opts) {
  // An explicit choice is kept even when the environment blocks telemetry, because this test comes
  // first.
  if (opts.Telemetry.set) return {};
  // Blocked by the environment, the answer could not matter.
  if (!interactive || telemetry::DisabledByEnv(*prompter.env)) {
    // No question means no consent, so the undecided switch is turned off.
    decide(opts.Telemetry, false);
    return {};
  }
  if (base::Error err = setupWriteStage(
          *prompter.out, "Telemetry",
          {"VELK CLI telemetry is optional and disabled by default.",
           "It sends daily aggregate command and reliability counters only.",
           "It never sends secrets, secret names, aliases, refs, paths, repo names, command args, "
           "stdout/stderr, raw errors, or audit logs.",
           "Set VELK_TELEMETRY_DISABLED=1 to block telemetry at runtime."})) {
    return err;
  }
  auto answer = cli::promptBool(prompter, "Allow optional VELK CLI telemetry", false);
  if (!answer) return answer.error();
  decide(opts.Telemetry, *answer);
  return {};
}

// A blank project root counts as none. The switch for binding imports, the items to bind and the
// aliases each act on a project, so any one of them is enough to fail.
base::Error validateProjectScopedSetupOptions(const setupOptions& opts) {
  if (!base::TrimSpace(opts.ProjectRoot).empty()) return {};
  if (opts.BindImports || !opts.BindItems.empty() || !opts.Aliases.empty()) {
    return base::NewError("project-scoped setup options require --project-root");
  }
  return {};
}

// Call this before validateSetupNonInteractive, which looks only at opts and not at the
// environment. An explicit source wins, and a blank variable is ignored. Only the variable's name
// is stored, so the password itself does not enter opts.
void setupDefaultPasswordSource(setupOptions& opts, const base::Environment& env) {
  if (!base::TrimSpace(opts.MasterPasswordEnv).empty() || opts.MasterPasswordStdin) return;
  if (base::TrimSpaceView(cli::secretVariable(env, "VELK_MASTER_PASSWORD").view()).empty()) return;
  opts.MasterPasswordEnv = "VELK_MASTER_PASSWORD";
}

// Checks that a source is named, not that it yields a usable password.
base::Error validateSetupNonInteractive(const setupOptions& opts) {
  if (base::TrimSpace(opts.MasterPasswordEnv).empty() && !opts.MasterPasswordStdin) {
    return base::NewError(
        "non-interactive setup requires a master password; set VELK_MASTER_PASSWORD or run "
        "without --non-interactive");
  }
  return {};
}

}  // namespace velk::app::setupops
