// Git run safely inside repositories we do not trust.
//
// Every git command gets fixed `-c` overrides and a replaced environment so that it never runs a
// hook or a repository-configured program, reads neither the user's nor the system's git
// configuration (configuration queries read the user's), never prompts, never pages, takes no
// optional lock and accepts every directory as safe. git itself is always found by an absolute
// PATH walk that skips empty and relative entries.
//
// The free functions share nothing and are safe to call from several threads; `Cache` guards its
// table with one lock and is safe to share.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/proc.hpp"
#include "base/thread_annotations.hpp"

namespace velk::gitsafe {

// A prepared, not yet started git command bound to a context. Callers may append further
// entries to `spawn.env` or change the standard descriptors before running it.
struct Command {
  base::Context ctx;
  base::SpawnOptions spawn;  // path: absolute git; argv[0] is "git"
  const base::Environment* env = nullptr;  // starts it; the one it was built with

  // Runs it to its end with empty standard input (see base::RunCapture: a non-zero exit is in
  // the result's status, not an error; the end of `ctx` kills git and is an error).
  base::Result<base::RunResult> Run() const;
};

// git with "-c core.hooksPath=/dev/null -c safe.directory=* -c core.fsmonitor=false", then
// the repository of `WithRepository` when `ctx` carries one, then "-C dir" when `dir` is not
// empty, then `args`; environment: PATH, GIT_CEILING_DIRECTORIES (each
// when non-empty), GIT_TERMINAL_PROMPT=0, GIT_PAGER=cat, GIT_OPTIONAL_LOCKS=0,
// GIT_CONFIG_GLOBAL=/dev/null, GIT_CONFIG_SYSTEM=/dev/null, LC_ALL=C. When `args` holds a command
// that produces diffs (diff, log, show), "--no-ext-diff --no-textconv" follow its name. Fails
// only when git cannot be found. The variables passed on, the PATH walk and the start are
// `env`'s.
base::Result<Command> BuildCommand(const base::Context& ctx, std::string_view dir,
                                   const std::vector<std::string>& args,
                                   const base::Environment& env);
// `BuildCommand` plus GIT_INDEX_FILE (last, made absolute against the working directory) when
// `env` has it set to a non-empty value.
base::Result<Command> BuildIndexCommand(const base::Context& ctx, std::string_view dir,
                                        const std::vector<std::string>& args,
                                        const base::Environment& env);

// The object ids the refs of the repository at `url` point at now, as that repository answers
// `git ls-remote` (peeled tags left out). Run outside any repository, so that no repository's
// own configuration takes part, with the user's own (HOME, XDG_CONFIG_HOME and SSH_AUTH_SOCK
// passed on: credential helpers, URL rewrites, SSH keys), no terminal prompt and no "ext::"
// transport, under the caller's deadline or 5 seconds. Fails when the remote cannot be asked.
base::Result<std::vector<std::string>> RemoteRefIDs(const base::Context& ctx,
                                                    std::string_view url,
                                                    const base::Environment& env);

// A repository named by its git directory and, unless it has none, its work tree: absolute
// paths with symbolic links resolved.
struct Repository {
  std::string gitDir;
  std::string workTree;  // empty: none named
};

// The repository git names in GIT_DIR and GIT_WORK_TREE when it runs a hook (a separate git
// directory, as `git --git-dir=... --work-tree=...` sets up), resolved against the working
// directory; nullopt when GIT_DIR is not set. Fails when a named path does not resolve to a
// directory. Every other git call of this package drops both variables.
base::Result<std::optional<Repository>> HookRepository(const base::Environment& env);

// `ctx` carrying `repo`: the commands that `BuildCommand` and `BuildIndexCommand` build under it
// name that repository ("--git-dir=...", "--work-tree=...") instead of finding one from their
// directory. Meant for the scan of the repository a hook runs for, and nothing else.
base::Context WithRepository(const base::Context& ctx, Repository repo);

// The failure of a finished git command: its exit status, then git's own message (the first
// "fatal:" or "error:" line of its standard error, else its first line) when it wrote one:
// "exit status 128: fatal: not a git repository (or any of the parent directories): .git".
base::Error Failure(const base::RunResult& res);

// Raw output of `git rev-parse --show-toplevel` in `dir`, or
// "git rev-parse --show-toplevel: <failure>". Without a deadline in `ctx`, 5 seconds.
base::Result<std::string> RevParseTopLevel(const base::Context& ctx, std::string_view dir,
                                           const base::Environment& env);
// `RevParseTopLevel` trimmed of white space.
base::Result<std::string> TopLevel(const base::Context& ctx, std::string_view dir,
                                   const base::Environment& env);
// The absolute, cleaned git common directory, or "git rev-parse --git-common-dir: <failure>".
base::Result<std::string> CommonDir(const base::Context& ctx, std::string_view dir,
                                    const base::Environment& env);
// The configured `core.hooksPath` (repository and user configuration), trimmed; nullopt when it
// is not set (git exits 1). Other failures: "git config --get core.hooksPath: <failure>".
base::Result<std::optional<std::string>> CoreHooksPath(const base::Context& ctx,
                                                       std::string_view dir,
                                                       const base::Environment& env);

// A table of top-level directories keyed by the cleaned absolute directory asked about. An entry
// answers only while the directory is the same file (device and inode) and the modification
// time of `.git/config` under the cached top level is unchanged. No size limit, no expiry.
class Cache {
 public:
  // The top level of `dir` as `TopLevel` gives it, from the table when the entry still holds.
  // git failures are returned and never cached; failures of the cache's own file-status calls
  // only make the call uncached. The file status and git are `env`'s.
  base::Result<std::string> TopLevel(const base::Context& ctx, std::string_view dir,
                                     const base::Environment& env);

 private:
  struct Entry {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string topLevel;
    struct timespec configMtime {};
  };
  std::optional<std::string> tryHit(const std::string& key, const base::FileInfo& info,
                                    const base::Environment& env);
  void store(const std::string& key, const base::FileInfo& info, const std::string& topLevel,
             const base::Environment& env);
  void evict(const std::string& key);

  base::Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

// The one cache of this process.
Cache& DefaultCache();
// `TopLevel` of `DefaultCache()`.
base::Result<std::string> TopLevelCached(const base::Context& ctx, std::string_view dir,
                                         const base::Environment& env);

}  // namespace velk::gitsafe
