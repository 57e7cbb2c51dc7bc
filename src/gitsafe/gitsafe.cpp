/*
 * Assembles git command lines with fixed overrides and a replaced environment, runs them, and
 * turns their output into facts about a repository. Both kinds of command, safe and config, go
 * through build, which finds git, orders the arguments and fills the environment. The query
 * functions wrap building and running in withFallbackTimeout, so one deadline covers the whole
 * query. Cache sits on top of TopLevel and uses file status calls to decide whether an earlier
 * answer still holds. A Command keeps a pointer to the Environment it was built with, so that
 * object must outlive it.
 */
#include "gitsafe/gitsafe.hpp"

#include <any>
#include <array>
#include <chrono>

#include "base/environment.hpp"
#include "base/text.hpp"
#include "base/thread_annotations.hpp"

namespace velk::gitsafe {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr std::chrono::seconds kFallbackTimeout{5};

// Overrides that keep a repository's own configuration from running anything: no hooks, no
// file-system monitor, and every directory accepted whoever owns it.
const std::vector<std::string> kSafeOverrides = {
    "-c", "core.hooksPath=/dev/null", "-c", "safe.directory=*", "-c", "core.fsmonitor=false"};
// Leaves out the core.hooksPath override because CoreHooksPath asks for that very key: a value
// given with -c wins, and the query would answer /dev/null.
const std::vector<std::string> kConfigOverrides = {"-c", "safe.directory=*", "-c",
                                                   "core.fsmonitor=false"};

// Commands whose output can run a configured external diff driver or text conversion filter.
constexpr std::array<std::string_view, 8> kDiffCommands = {
    "diff", "diff-files", "diff-index", "diff-tree", "format-patch", "log", "show", "whatchanged"};
constexpr std::array<std::string_view, 2> kDiffSafety = {"--no-ext-diff", "--no-textconv"};
// git's global options that take their value as the next word.
constexpr std::array<std::string_view, 7> kGlobalOptionsWithValue = {
    "-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env", "--super-prefix"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view word) {
  for (std::string_view s : set) {
    if (s == word) return true;
  }
  return false;
}

// The caller's arguments with the diff safety switches put right after the command word when
// the command produces diffs and does not already carry them.
std::vector<std::string> withDiffSafety(const std::vector<std::string>& args) {
  // Steps over global options to reach the command word. For {"-C", "/r", "log"} i goes from 0 to
  // 2 and lands on log, whereas --git-dir=/x is a single word and moves it by 1.
  size_t i = 0;
  while (i < args.size() && base::HasPrefix(args[i], "-")) {
    if (args[i] == "--") return args;
    i += contains(kGlobalOptionsWithValue, args[i]) ? 2 : 1;
  }
  // The index can pass the end when an option that takes a value is the last word, so the bound is
  // tested before args[i] is read.
  if (i >= args.size() || !contains(kDiffCommands, args[i])) return args;
  std::vector<std::string> out(args.begin(), args.begin() + i + 1);
  // Only the missing switches are added, and ahead of the caller's words so that they come before
  // any "--" that starts the paths. {"log", "--no-textconv", "-1"} becomes log --no-ext-diff
  // --no-textconv -1.
  for (std::string_view flag : kDiffSafety) {
    if (std::find(args.begin() + i + 1, args.end(), flag) == args.end()) {
      out.emplace_back(flag);
    }
  }
  out.insert(out.end(), args.begin() + i + 1, args.end());
  return out;
}

// Treats an empty variable like an unset one: nothing is added.
template <typename Vars>
void appendIfSet(Vars& out, std::string_view name, const base::Environment& env) {
  std::optional<std::string> value = env.processes.Getenv(name);
  if (value && !value->empty()) out.push_back(std::string(name) + "=" + *value);
}

// Decides whether git sees the user's own configuration: safe points the global file at /dev/null,
// while config passes on the variables git needs to find it.
enum class EnvKind { safe, config };

// Starts from an empty list, so a variable not named here, such as GIT_DIR, does not reach git
// unless a caller appends it to the finished command, as BuildIndexCommand does with
// GIT_INDEX_FILE.
std::vector<std::string> buildEnv(EnvKind kind, const base::Environment& from) {
  std::vector<std::string> env;
  appendIfSet(env, "PATH", from);
  if (kind == EnvKind::config) {
    for (std::string_view name : {"HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "USERPROFILE"}) {
      appendIfSet(env, name, from);
    }
  }
  appendIfSet(env, "GIT_CEILING_DIRECTORIES", from);
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  env.emplace_back("GIT_PAGER=cat");
  env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  if (kind == EnvKind::safe) env.emplace_back("GIT_CONFIG_GLOBAL=/dev/null");
  env.emplace_back("GIT_CONFIG_SYSTEM=/dev/null");
  env.emplace_back("LC_ALL=C");
  return env;
}

// WithRepository stores under this key and build reads it back. The value must be a Repository,
// since the any_cast in build throws for another type.
constexpr std::string_view kRepositoryKey = "gitsafe.repository";

Result<Command> build(const Context& ctx, std::string_view dir,
                      const std::vector<std::string>& overrides,
                      const std::vector<std::string>& args, EnvKind envKind,
                      const base::Environment& from) {
  Result<std::string> git = from.processes.LookPath("git");
  if (!git) return Fail(git.error());
  Command cmd{ctx, {}, &from};
  cmd.spawn.path = *git;
  cmd.spawn.argv.emplace_back("git");
  cmd.spawn.argv.insert(cmd.spawn.argv.end(), overrides.begin(), overrides.end());
  // Only safe commands honour the repository carried by the context; configuration queries ignore
  // it. git reads a relative --git-dir or --work-tree against the -C directory added below, so
  // both paths have to be absolute.
  if (const std::any* v = envKind == EnvKind::safe ? ctx.Value(kRepositoryKey) : nullptr) {
    const Repository& repo = std::any_cast<const Repository&>(*v);
    cmd.spawn.argv.push_back("--git-dir=" + repo.gitDir);
    if (!repo.workTree.empty()) cmd.spawn.argv.push_back("--work-tree=" + repo.workTree);
  }
  if (!dir.empty()) {
    cmd.spawn.argv.emplace_back("-C");
    cmd.spawn.argv.emplace_back(dir);
  }
  // The caller's words come last because git accepts its global options only before the command
  // word. They may begin with global options of their own, as those of RemoteRefIDs do.
  std::vector<std::string> rest = withDiffSafety(args);
  cmd.spawn.argv.insert(cmd.spawn.argv.end(), rest.begin(), rest.end());
  const std::vector<std::string> env = buildEnv(envKind, from);
  cmd.spawn.env.assign(env.begin(), env.end());
  return cmd;
}

Result<Command> buildConfigCommand(const Context& ctx, std::string_view dir,
                                   const std::vector<std::string>& args,
                                   const base::Environment& env) {
  return build(ctx, dir, kConfigOverrides, args, EnvKind::config, env);
}

// Runs `f` under the caller's deadline, or under a 5-second one when the caller has none.
template <typename F>
auto withFallbackTimeout(const Context& ctx, F&& f) {
  // A caller's deadline is used as it is, even when it is longer than the fallback.
  if (ctx.Deadline()) return f(ctx);
  auto [bounded, cancel] = base::WithTimeout(ctx, kFallbackTimeout);
  auto result = f(bounded);
  // The bounded context ends here, so f must finish its work before returning and must not hand
  // back anything that still needs the context.
  cancel();
  return result;
}

// Runs a built command; a failure to start and a non-zero exit are errors.
Result<base::RunResult> runQuery(const Result<Command>& cmd) {
  // Takes the builder's Result directly, so a failed search for git comes out as the query's own
  // error.
  if (!cmd) return Fail(cmd.error());
  Result<base::RunResult> res = cmd->Run();
  if (!res) return res;
  if (!res->status.Success()) return Fail(Failure(*res));
  return res;
}

// An absolute directory with symbolic links resolved.
Result<std::string> resolvedDir(std::string_view name, std::string_view path,
                                const base::Environment& env) {
  Result<std::string> abs = env.files.Abs(path);
  if (!abs) return Fail(base::Errorf(abs.error(), "{}: {}", name, abs.error()));
  Result<std::string> real = env.files.EvalSymlinks(base::Clean(*abs));
  if (!real) return Fail(base::Errorf(real.error(), "{}: {}", name, real.error()));
  Result<base::FileInfo> info = env.files.Stat(*real);
  if (!info) return Fail(base::Errorf(info.error(), "{}: {}", name, info.error()));
  // A path can resolve and still be a plain file, as .git is in a linked work tree; the error then
  // reads "GIT_DIR: /r/.git is not a directory".
  if (!info->isDir) return Fail(base::NewError("{}: {} is not a directory", name, *real));
  return real;
}

}  // namespace

Result<base::RunResult> Command::Run() const { return env->processes.Run(ctx, spawn, {}); }

Error Failure(const base::RunResult& res) {
  std::string message;
  for (const std::string& raw : base::Split(res.err, "\n")) {
    const std::string line = base::TrimSpace(raw);
    if (line.empty()) continue;
    if (base::HasPrefix(line, "fatal:") || base::HasPrefix(line, "error:")) {
      message = line;
      break;
    }
    // Remembers the first non-blank line but keeps looking. "warning: a" followed by "fatal: b"
    // reports "fatal: b"; without a fatal or error line, "warning: a" is reported.
    if (message.empty()) message = line;
  }
  if (message.empty()) return Error::New(res.status.String());
  return base::NewError("{}: {}", res.status.String(), message);
}

Result<std::optional<Repository>> HookRepository(const base::Environment& env) {
  std::optional<std::string> gitDir = env.processes.Getenv("GIT_DIR");
  // GIT_WORK_TREE counts only together with GIT_DIR; set alone, it still gives nullopt.
  if (!gitDir || gitDir->empty()) return std::nullopt;
  Repository repo;
  Result<std::string> dir = resolvedDir("GIT_DIR", *gitDir, env);
  if (!dir) return Fail(dir.error());
  repo.gitDir = std::move(*dir);
  if (std::optional<std::string> tree = env.processes.Getenv("GIT_WORK_TREE");
      tree && !tree->empty()) {
    Result<std::string> resolved = resolvedDir("GIT_WORK_TREE", *tree, env);
    if (!resolved) return Fail(resolved.error());
    repo.workTree = std::move(*resolved);
  }
  return repo;
}

Context WithRepository(const Context& ctx, Repository repo) {
  return base::WithValue(ctx, std::string(kRepositoryKey), std::move(repo));
}

Result<Command> BuildCommand(const Context& ctx, std::string_view dir,
                             const std::vector<std::string>& args, const base::Environment& env) {
  return build(ctx, dir, kSafeOverrides, args, EnvKind::safe, env);
}

Result<Command> BuildIndexCommand(const Context& ctx, std::string_view dir,
                                  const std::vector<std::string>& args,
                                  const base::Environment& env) {
  Result<Command> cmd = BuildCommand(ctx, dir, args, env);
  if (!cmd) return cmd;
  // git names a relative index against the hook's working directory, not against `dir`.
  std::optional<std::string> index = env.processes.Getenv("GIT_INDEX_FILE");
  // Some commits, such as one limited to given paths, run their hooks with a temporary index.
  // Without this variable git would read the repository's default index and see different staged
  // content.
  if (index && !index->empty()) {
    Result<std::string> abs = env.files.Abs(*index);
    if (!abs) return Fail(abs.error());
    cmd->spawn.env.push_back("GIT_INDEX_FILE=" + *abs);
  }
  return cmd;
}

Result<std::vector<std::string>> RemoteRefIDs(const Context& ctx, std::string_view url,
                                              const base::Environment& env) {
  return withFallbackTimeout(ctx, [&](const Context& c) -> Result<std::vector<std::string>> {
    // The extra -c stands before ls-remote because it is a global option, and "--" keeps a url
    // that starts with a dash from being read as an option.
    Result<Command> cmd = buildConfigCommand(
        c, "/", {"-c", "protocol.ext.allow=never", "ls-remote", "--refs", "--", std::string(url)},
        env);
    if (cmd) appendIfSet(cmd->spawn.env, "SSH_AUTH_SOCK", env);
    Result<base::RunResult> run = runQuery(cmd);
    if (!run) return Fail(run.error());
    std::vector<std::string> ids;
    for (std::string_view line : base::Split(run->out, "\n")) {
      // A line is an id, a tab and a ref name. The empty piece after the last newline has no tab
      // and is skipped. Two refs at one commit give the same id twice, and a remote without refs
      // gives an empty list.
      const size_t tab = line.find('\t');
      if (tab != std::string_view::npos) ids.emplace_back(line.substr(0, tab));
    }
    return ids;
  });
}

Result<std::string> RevParseTopLevel(const Context& ctx, std::string_view dir,
                                     const base::Environment& env) {
  return withFallbackTimeout(ctx, [&](const Context& c) -> Result<std::string> {
    Result<base::RunResult> res =
        runQuery(BuildCommand(c, dir, {"rev-parse", "--show-toplevel"}, env));
    if (!res) return Fail(base::Wrap(res.error(), "git rev-parse --show-toplevel"));
    // The line break that git prints is still in this text; TopLevel strips it.
    return std::move(res->out);
  });
}

Result<std::string> TopLevel(const Context& ctx, std::string_view dir,
                             const base::Environment& env) {
  Result<std::string> out = RevParseTopLevel(ctx, dir, env);
  if (!out) return out;
  return base::TrimSpace(*out);
}

Result<std::string> CommonDir(const Context& ctx, std::string_view dir,
                              const base::Environment& env) {
  return withFallbackTimeout(ctx, [&](const Context& c) -> Result<std::string> {
    // Without --path-format=absolute git may answer with a path relative to dir, such as .git,
    // which would mean nothing to the caller.
    Result<base::RunResult> res = runQuery(
        BuildCommand(c, dir, {"rev-parse", "--path-format=absolute", "--git-common-dir"}, env));
    if (!res) return Fail(base::Wrap(res.error(), "git rev-parse --git-common-dir"));
    return base::Clean(base::TrimSpace(res->out));
  });
}

Result<std::optional<std::string>> CoreHooksPath(const Context& ctx, std::string_view dir,
                                                 const base::Environment& env) {
  return withFallbackTimeout(ctx, [&](const Context& c) -> Result<std::optional<std::string>> {
    Result<Command> cmd =
        buildConfigCommand(c, dir, {"config", "--path", "--get", "core.hooksPath"}, env);
    // Calls Run directly because runQuery would turn exit status 1 into an error, and here that
    // status means the key is not set. It therefore has to be tested before the general failure
    // check. A key set to an empty value is different: it gives an empty string, not nullopt.
    Result<base::RunResult> res = cmd ? cmd->Run() : Result<base::RunResult>(Fail(cmd.error()));
    if (res && res->status.exited && res->status.code == 1) return std::nullopt;
    if (res && !res->status.Success()) res = Fail(Failure(*res));
    if (!res) return Fail(base::Wrap(res.error(), "git config --get core.hooksPath"));
    return base::TrimSpace(res->out);
  });
}

namespace {

std::string configPathOf(std::string_view topLevel) {
  return base::JoinPath({topLevel, ".git", "config"});
}

bool sameInstant(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

std::optional<std::string> Cache::tryHit(const std::string& key, const base::FileInfo& info,
                                         const base::Environment& env) {
  Entry entry;
  {
    base::MutexLock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // Copied so that the lock is released before the file status call below, which may be slow.
    entry = it->second;
  }
  // A directory deleted and made anew under the same path normally has another inode, so the old
  // answer is not reused for it.
  if (entry.dev == info.dev && entry.ino == info.ino) {
    Result<base::FileInfo> config = env.files.Stat(configPathOf(entry.topLevel));
    if (config && sameInstant(config->mtime, entry.configMtime)) return entry.topLevel;
  }
  // Reached on a mismatch and also when the config file's status cannot be read. Dropping the
  // entry costs no more than another git run.
  evict(key);
  return std::nullopt;
}

void Cache::store(const std::string& key, const base::FileInfo& info, const std::string& topLevel,
                  const base::Environment& env) {
  Result<base::FileInfo> config = env.files.Stat(configPathOf(topLevel));
  // Without a modification time the entry could never be checked, so nothing is stored. This is
  // the case in a linked work tree, where .git is a file and .git/config cannot be reached.
  if (!config) return;
  base::MutexLock lock(mu_);
  entries_[key] = Entry{info.dev, info.ino, topLevel, config->mtime};
}

void Cache::evict(const std::string& key) {
  base::MutexLock lock(mu_);
  entries_.erase(key);
}

Result<std::string> Cache::TopLevel(const Context& ctx, std::string_view dir,
                                    const base::Environment& env) {
  // key and info are set together, so info holds a value whenever key does. If either file call
  // fails, both stay empty and the table is neither read nor written.
  std::optional<std::string> key;
  std::optional<base::FileInfo> info;
  if (Result<std::string> abs = env.files.Abs(dir)) {
    if (Result<base::FileInfo> st = env.files.Stat(base::Clean(*abs))) {
      key = base::Clean(*abs);
      info = *st;
    }
  }
  if (key) {
    if (std::optional<std::string> hit = tryHit(*key, *info, env)) return *hit;
  }
  // The qualifier is needed: plain TopLevel would name this member function instead of the free
  // one that runs git.
  Result<std::string> top = gitsafe::TopLevel(ctx, dir, env);
  if (!top) return top;
  if (key) store(*key, *info, *top, env);
  return top;
}

Cache& DefaultCache() {
  // Built on the first call, and the language makes that safe when several threads arrive at once.
  static Cache cache;
  return cache;
}

Result<std::string> TopLevelCached(const Context& ctx, std::string_view dir,
                                   const base::Environment& env) {
  return DefaultCache().TopLevel(ctx, dir, env);
}

}  // namespace velk::gitsafe
